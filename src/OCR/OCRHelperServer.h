#pragma once

#include "OCR/OCRHelperProtocol.h"
#include "Platform/Media/Image.h"

#include <optional>
#include <vector>

// The whole program of a text-recognition worker: the application's executable
// started with "--ocr-helper". It answers requests from its standard input on a
// private copy of its standard output and ends with its input or its parent.
namespace OCRHelperServer {

// The environment variable through which the application tells its worker who its
// parent is, so that a worker whose parent is already gone ends at once.
constexpr const char *parentProcessVariable = "LUMORA_OCR_HELPER_PARENT";

// Test-only behaviour of a worker: "hang" reads a request and never answers,
// "fail" answers every request as a failed recognition.
constexpr const char *testModeVariable = "LUMORA_OCR_HELPER_TEST_MODE";

[[noreturn]] void run();

// Serves requests until one cannot be read or answered.
void serve(int input, int output);

// The worker's recognition; nothing when it failed.
std::optional<std::vector<OCRHelperProtocol::Line>> recognize(const Image &image, bool accurate,
                                                              bool languageCorrection);

} // namespace OCRHelperServer
