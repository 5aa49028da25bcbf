#include "Platform/Media/AudioFileInfo.h"
#include "Platform/Media/VideoEncoder.h"
#include "Platform/Media/VideoError.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Taken before main runs: whether the program brought FFmpeg with it.
const bool codecsMappedAtStart = libraryIsMapped("libavcodec");

} // namespace

// Each test runs in a process of its own, so this one starts before anything
// has used a media class.
TEST(MediaBackendModuleTest, TheCodecsLoadWithTheFirstMediaObjectAndTheirErrorsKeepTheirTypes)
{
    EXPECT_FALSE(codecsMappedAtStart);
    // A query that fails still opens the module, and fails as before.
    EXPECT_EQ(AudioFileInfo::duration("/nonexistent/track.m4a"), std::nullopt);
    EXPECT_TRUE(libraryIsMapped("libavcodec"));
    // An error thrown inside the module reaches the caller as the class's own type.
    try {
        VideoEncoder::Settings settings;
        settings.width = 3;
        settings.height = 2;
        VideoEncoder encoder(settings);
        ADD_FAILURE() << "an odd width was accepted";
    } catch (const VideoError &error) {
        EXPECT_EQ(std::string(error.what()), "Invalid video size 3x2");
    }
}
