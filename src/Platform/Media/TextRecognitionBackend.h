#pragma once

// The text recognizer's interface between the program and the module that
// holds Tesseract and Leptonica. Only the recognition workers use them; the
// module loads on the first recognition, so the application's own process
// never loads their libraries.

#include "Platform/Media/TextRecognizer.h"

class TextRecognitionBackend
{
public:
    // What TextRecognizer::recognize documents.
    virtual std::optional<std::vector<TextObservation>> recognize(const Image &image, TextRecognizer::Level level,
                                                                  bool languageCorrection) const = 0;

protected:
    ~TextRecognitionBackend() = default;
};

// The module's one export: a function that returns its backend, which lives
// as long as the process.
using TextRecognitionBackendEntry = const TextRecognitionBackend *(*)();
inline constexpr const char *textRecognitionBackendEntryName = "lumoraTextRecognitionBackend";
