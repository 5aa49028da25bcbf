#include "Platform/Image.h"
#include "Platform/KeyringPasswords.h"
#include "Platform/LanguageRecognizer.h"
#include "Platform/LocalSocketChannel.h"
#include "Platform/PulseAudio/PulseConnection.h"
#include "Platform/TimeStretcher.h"
#include "Platform/Url.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

// A library that only some paths need, and a first use of one of them. The
// test executable links libpulse-simple itself, so for the sound server the
// layer's own module stands for its library.
struct Case
{
    std::string library;
    std::function<void()> firstUse;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        {"libcurl", [] { Url::parse("http://127.0.0.1:9/"); }},
        {"libsecret", [] { KeyringPasswords::lookup("com.lumora.tests.unknown", "nobody"); }},
        {"libcld2", [] { LanguageRecognizer::dominantLanguage("a few words of plain English text"); }},
        {"libSoundTouch", [] { TimeStretcher stretch(16000, 1); }},
        {"libturbojpeg", [] { ImageIO::encodeJpeg(Image::filled(16, 16), 80); }},
        {"libQt6Network", [] { LocalSocketChannel::send("/nonexistent/lumora-tests.socket", "line\n", 0); }},
        {"libLumoraPulseLibrary",
         [] {
             PulseConnection::Options options;
             options.serverAddress = "unix:/nonexistent/lumora-tests/native";
             options.timeout = std::chrono::milliseconds(200);
             PulseConnection::open(options);
         }},
    };
    return all;
}

// Taken before main runs: what the process mapped with the layer.
const std::vector<bool> mappedAtStart = [] {
    std::vector<bool> mapped;
    for (const Case &c : cases())
        mapped.push_back(libraryIsMapped(c.library));
    return mapped;
}();

} // namespace

// Each test runs in a process of its own, so this one starts before anything
// has used any of these paths.
TEST(BackendModuleTest, EachLibraryIsMappedByTheFirstUseOfItsPathAndNotBefore)
{
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case &c = cases()[i];
        EXPECT_FALSE(mappedAtStart[i]) << c.library << " was mapped at start";
        c.firstUse();
        EXPECT_TRUE(libraryIsMapped(c.library)) << c.library << " was not mapped by its first use";
    }
}
