#include "Platform/Services/MicrophoneAccess.h"
#include "Support/PulseAudioServer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using Answer = MicrophoneAccess::Answer;

// The test says whose refusal it was: a server without a source answers and
// refuses, while a socket nobody listens on, or one whose server has died, is
// no server at all.
TEST(MicrophoneAccess, OpensTheDefaultSourceOnlyWhereAServerHasOne)
{
    {
        PulseAudioServer server;
        if (!server.isRunning())
            GTEST_SKIP() << server.error();
        EXPECT_EQ(MicrophoneAccess::testDefaultSource(), Answer::opened);
        EXPECT_TRUE(MicrophoneAccess::canOpenDefaultSource());

        // Its socket is still named, and still on disk, after the server is gone.
        server.kill();
        EXPECT_EQ(MicrophoneAccess::testDefaultSource(), Answer::noSoundServer);
        EXPECT_FALSE(MicrophoneAccess::canOpenDefaultSource());
    }
    {
        // A server without sinks has no source to record from.
        PulseAudioServer empty(PulseAudioServer::Options{});
        ASSERT_TRUE(empty.isRunning()) << empty.error();
        EXPECT_EQ(MicrophoneAccess::testDefaultSource(), Answer::refused);
        EXPECT_FALSE(MicrophoneAccess::canOpenDefaultSource());
    }
    const ScopedEnvironment environment("PULSE_SERVER", "unix:/nonexistent/lumora/native");
    EXPECT_EQ(MicrophoneAccess::testDefaultSource(), Answer::noSoundServer);
    EXPECT_FALSE(MicrophoneAccess::canOpenDefaultSource());
}

} // namespace
