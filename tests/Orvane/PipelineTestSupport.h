#pragma once

#include "DecoderTestSupport.h"

#include "Orvane/Core/Orvane.h"
#include "Orvane/Utilities/WhisperError.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The two scripts the pipeline tests decode: A for windows whose loudest
// sample is below 0.5, B for the others.
inline std::vector<std::int64_t> scriptA()
{
    return script({"<|en|>", "<|transcribe|>", "<|0.00|>", " Hello world.", "<|2.50|>", "<|2.50|>", " How are you?", "<|30.00|>",
                   "<|endoftext|>"});
}

inline std::vector<std::int64_t> scriptB(const std::string &language = "<|en|>")
{
    return script({language, "<|transcribe|>", "<|0.00|>", " Fine, thanks.", "<|3.00|>", "<|endoftext|>"});
}

// A complete speech model folder of the tiny sizes with the real-width
// vocabulary, decoding scripts A and B.
inline void writePipelineModel(const std::filesystem::path &folder, Width width = Width::multilingual,
                               std::vector<std::vector<std::int64_t>> scripts = {})
{
    OrvaneFixtureSize size = OrvaneFixtureSize::tiny();
    size.vocabularySize = width == Width::multilingual ? 51865 : 51864;
    OrvaneFixture::writeSpeechModelFolder(folder, size, scripts.empty() ? std::vector{scriptA(), scriptB()} : scripts,
                                          FixtureTokenizerSize::realWidth);
}

// The configuration the application's adapter builds for a model folder.
inline OrvaneConfig adapterConfig(const std::filesystem::path &folder)
{
    OrvaneConfig config;
    config.modelFolder = ModelFolder::open(folder);
    config.verbose = false;
    config.logLevel = Logging::LogLevel::error;
    config.download = true;
    return config;
}

// `seconds` of samples, silent but for one sample per 30-second window: 0.25
// before `split` seconds (script A), 0.75 from it on (script B).
inline std::vector<float> windowSamples(double seconds, double split = 30.0)
{
    std::vector<float> audio(std::size_t(seconds * 16000), 0.0f);
    for (std::size_t at = 100; at < audio.size(); at += 480'000)
        audio[at] = double(at) / 16000 < split ? 0.25f : 0.75f;
    if (split < seconds && std::size_t(split * 16000) + 100 < audio.size())
        audio[std::size_t(split * 16000) + 100] = 0.75f;
    return audio;
}

// The engine's message for what `action` throws; "other error: ..." for any
// other exception, "no error" when it throws nothing.
inline std::string errorMessage(const std::function<void()> &action)
{
    try {
        action();
    } catch (const WhisperError &error) {
        return error.message();
    } catch (const std::exception &error) {
        return std::string("other error: ") + error.what();
    }
    return "no error";
}
