#include "Platform/TextRecognizer.h"

#include "Platform/Console.h"
#include "Platform/ML/SharedLibrary.h"
#include "Platform/TextRecognition/TextRecognitionBackend.h"

#include <string>

namespace TextRecognizer {
namespace {

// The engines' module of this build (the program runs from its build tree),
// opened by the first recognition; nothing when it cannot be opened, which is
// said once and not retried on every frame.
const TextRecognitionBackend *openBackend()
{
    try {
        static const SharedLibrary library(LUMORA_TEXT_RECOGNITION_MODULE);
        const auto entry =
            reinterpret_cast<TextRecognitionBackendEntry>(library.symbol(textRecognitionBackendEntryName));
        if (entry)
            return entry();
        Console::log("TextRecognizer", std::string("cannot load the text recognizer: ") + LUMORA_TEXT_RECOGNITION_MODULE +
                                           " has no " + textRecognitionBackendEntryName);
    } catch (const SharedLibraryError &failure) {
        Console::log("TextRecognizer", std::string("cannot load the text recognizer: ") + failure.what());
    }
    return nullptr;
}

} // namespace

std::optional<std::vector<TextObservation>> recognize(const Image &image, Level level, bool languageCorrection)
{
    static const TextRecognitionBackend *const backend = openBackend();
    if (!backend)
        return std::nullopt;
    return backend->recognize(image, level, languageCorrection);
}

} // namespace TextRecognizer
