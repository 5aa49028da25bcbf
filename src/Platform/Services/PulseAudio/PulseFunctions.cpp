#include "Platform/Services/PulseAudio/PulseFunctions.h"

#include "Platform/Core/BackendModule.h"

#include <stdexcept>

namespace PulseLibrary {

namespace {

template<class Failure>
const PulseFunctions *open(Failure *failure)
{
    return openModuleBackend<PulseFunctions>(LUMORA_PULSE_MODULE, pulseFunctionsEntryName, "the sound server library",
                                             failure);
}

} // namespace

const PulseFunctions *load(std::string *failure)
{
    return open(failure);
}

} // namespace PulseLibrary

const PulseFunctions &libpulse()
{
    BackendModule::Failure failure;
    if (const PulseFunctions *functions = PulseLibrary::open(&failure))
        return *functions;
    throwModuleFailure<std::runtime_error>(failure);
}
