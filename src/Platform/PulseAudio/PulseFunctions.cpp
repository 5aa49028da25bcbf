#include "Platform/PulseAudio/PulseFunctions.h"

#include "Platform/BackendModule.h"

#include <stdexcept>

namespace PulseLibrary {

const PulseFunctions *load(std::string *failure)
{
    // The build tree's module; the program runs from its build tree.
    try {
        static const BackendModule<PulseFunctions> module(LUMORA_PULSE_MODULE, pulseFunctionsEntryName);
        return &module.backend();
    } catch (const SharedLibraryError &error) {
        if (failure)
            *failure = std::string("cannot load the sound server library: ") + error.what();
        return nullptr;
    }
}

} // namespace PulseLibrary

const PulseFunctions &libpulse()
{
    std::string failure;
    if (const PulseFunctions *functions = PulseLibrary::load(&failure))
        return *functions;
    throw std::runtime_error(failure);
}
