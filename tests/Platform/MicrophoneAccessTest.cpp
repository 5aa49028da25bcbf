#include "Platform/Services/MicrophoneAccess.h"
#include "Support/PulseAudioServer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(MicrophoneAccess, OpensTheDefaultSourceOnlyWhereAServerHasOne)
{
    {
        PulseAudioServer server;
        if (!server.isRunning())
            GTEST_SKIP() << server.error();
        EXPECT_TRUE(MicrophoneAccess::canOpenDefaultSource());
    }
    {
        // A server without sinks has no source to record from.
        PulseAudioServer empty(PulseAudioServer::Options{});
        ASSERT_TRUE(empty.isRunning()) << empty.error();
        EXPECT_FALSE(MicrophoneAccess::canOpenDefaultSource());
    }
    const ScopedEnvironment environment("PULSE_SERVER", "unix:/nonexistent/lumora/native");
    EXPECT_FALSE(MicrophoneAccess::canOpenDefaultSource());
}

} // namespace
