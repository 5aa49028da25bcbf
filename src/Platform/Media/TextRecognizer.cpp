#include "Platform/Media/TextRecognizer.h"

#include "Platform/Core/BackendModule.h"
#include "Platform/Media/TextRecognitionBackend.h"

namespace TextRecognizer {

std::optional<std::vector<TextObservation>> recognize(const Image &image, Level level, bool languageCorrection)
{
    // The engines' module, opened by the first recognition; nothing when it
    // cannot be opened, which is said once, not on every frame.
    const TextRecognitionBackend *backend = openModuleBackendOrLog<TextRecognitionBackend>(
        LUMORA_TEXT_RECOGNITION_MODULE, textRecognitionBackendEntryName, "the text recognizer", "TextRecognizer");
    if (!backend)
        return std::nullopt;
    return backend->recognize(image, level, languageCorrection);
}

} // namespace TextRecognizer
