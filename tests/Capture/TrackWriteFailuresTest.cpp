#include "Capture/TrackWriteFailures.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(TrackWriteFailures, PrintsTheFirstOfEachKindAndCountsTheRepeatsUntilTheKindChangesOrTheTrackEnds)
{
    ConsoleCapture console;
    TrackWriteFailures failures("Error writing: ");
    failures.attempt([] {}); // a write that succeeds prints nothing
    failures.repeat(); // nor does a dropped write before any failure
    for (const char *failure : {"disk full", "disk full", "encoder", "disk full", "disk full"})
        failures.attempt([&] { throw VideoError(failure); });
    failures.repeat(); // a write dropped for the last failure counts with it
    failures.finish();
    failures.finish(); // nothing left to tell
    failures.record("disk full"); // the next track starts afresh
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Error writing: disk full",
                                                         "Error writing: disk full (1 more time)",
                                                         "Error writing: encoder",
                                                         "Error writing: disk full",
                                                         "Error writing: disk full (2 more times)",
                                                         "Error writing: disk full"}));
}

} // namespace
