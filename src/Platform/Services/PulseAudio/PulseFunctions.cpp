#include "Platform/Services/PulseAudio/PulseFunctions.h"

#include "Platform/Core/BackendModule.h"

#include <stdexcept>

namespace PulseLibrary {

const PulseFunctions *load(std::string *failure)
{
    return openModuleBackend<PulseFunctions>(LUMORA_PULSE_MODULE, pulseFunctionsEntryName, "the sound server library",
                                       failure);
}

} // namespace PulseLibrary

const PulseFunctions &libpulse()
{
    std::string failure;
    if (const PulseFunctions *functions = PulseLibrary::load(&failure))
        return *functions;
    throwModuleFailure<std::runtime_error>(failure);
}
