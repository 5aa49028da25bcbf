#pragma once

#include "OCR/RecognizedLine.h"
#include "Platform/Media/Image.h"
#include "Platform/Media/TextRecognizer.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The front door to text recognition. Each owner (the frame processor, the backfill)
// holds one recogniser bound to its channel. A request goes to the channel's worker
// process when the worker clients are configured; otherwise it runs inside the
// application, at most two at a time, and is abandoned after 30 seconds.
class OCRManager
{
public:
    enum class Channel { live, backfill };

    explicit OCRManager(Channel channel);

    Channel channel() const { return m_channel; }
    const std::vector<std::string> &recognitionLanguages() const { return m_recognitionLanguages; }

    // The lines of the image; an empty list when it holds no text; nothing when the
    // request was refused, timed out or failed. Blocks its caller; any number of
    // threads may call it at once.
    RecognitionResult recognize(const Image &image, bool accurate, bool languageCorrection) const;

    // The in-process engine: the image, the level and the correction switch give the
    // recognised lines. It throws std::exception on failure and may never return.
    using Engine = std::function<std::vector<TextObservation>(const Image &, bool accurate, bool languageCorrection)>;
    // Replaces the engine and the abandon delay of in-process requests (tests).
    static void setInProcessEngine(Engine engine);
    static void setInProcessTimeout(std::chrono::steady_clock::duration timeout);

private:
    RecognitionResult recognizeInProcess(const Image &image, bool accurate, bool languageCorrection) const;

    const Channel m_channel;
    const std::vector<std::string> m_recognitionLanguages{"en-US"};
};
