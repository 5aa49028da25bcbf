#include "Platform/Core/Clock.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Platform/Services/PulseAudio/PulsePlaybackStream.h"
#include "Platform/Services/PulseAudio/PulseRecordStream.h"
#include "Platform/Services/PulseAudio/PulseReconnector.h"
#include "Platform/Services/PulseAudio/PulseSubscription.h"
#include "Support/CoreApplication.h"
#include "Support/PulseAudioServer.h"
#include "Support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <span>
#include <stdexcept>
#include <thread>

namespace {

#define REQUIRE_SERVER(server)                                                                                         \
    if (!(server).isRunning())                                                                                         \
    GTEST_SKIP() << (server).error()

const PulseSink *findSink(const std::vector<PulseSink> &sinks, const std::string &name)
{
    auto found = std::find_if(sinks.begin(), sinks.end(), [&](const PulseSink &sink) { return sink.name == name; });
    return found == sinks.end() ? nullptr : &*found;
}

TEST(PulseConnection, QueriesTheServerNamedByTheTestServer)
{
    PulseAudioServer server;
    REQUIRE_SERVER(server);
    // No address given: the session's server, which the fixture's variable names.
    auto connection = PulseConnection::open();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->isConnected());

    const auto info = connection->serverInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->defaultSinkName, "meeting_sink");
    EXPECT_EQ(info->defaultSourceName, "mic_sink.monitor");

    const auto sinks = connection->sinks();
    ASSERT_EQ(sinks.size(), 2u);
    const PulseSink *mic = findSink(sinks, "mic_sink");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->property("device.description"), "MicSink");
    EXPECT_EQ(mic->monitorSourceName, "mic_sink.monitor");

    const auto source = connection->defaultSource();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->monitorOfSink, mic->index);
    const auto sink = connection->defaultSink();
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->description, "MeetingSink");
    EXPECT_FALSE(connection->sink("no_such_sink"));
}

TEST(PulseConnection, SinkPropertiesAndDefaultsFollowTheServer)
{
    PulseAudioServer server;
    REQUIRE_SERVER(server);
    auto connection = PulseConnection::open(server.connectionOptions());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(server.addNullSink({"dac", "USB Audio DAC", {{"device.bus", "usb"}}}));
    ASSERT_TRUE(server.setDefaultSink("dac"));

    const auto sink = connection->defaultSink();
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->name, "dac");
    EXPECT_EQ(sink->property("device.description"), "USB Audio DAC");
    EXPECT_EQ(sink->property("device.bus"), "usb");
    EXPECT_FALSE(sink->property("device.form_factor"));
}

TEST(PulseConnection, ServerWithoutSinksHasNoDefaultSink)
{
    PulseAudioServer server(PulseAudioServer::Options{});
    REQUIRE_SERVER(server);
    auto connection = PulseConnection::open(server.connectionOptions());
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->sinks().empty());
    EXPECT_FALSE(connection->defaultSink());
}

TEST(PulseConnection, UnreachableOrLostServerAnswersNothing)
{
    PulseConnection::Options nowhere;
    nowhere.serverAddress = "unix:/nonexistent/lumora/native";
    nowhere.timeout = std::chrono::milliseconds(500);
    EXPECT_FALSE(PulseConnection::open(nowhere));

    std::shared_ptr<PulseConnection> connection;
    {
        PulseAudioServer server;
        REQUIRE_SERVER(server);
        connection = PulseConnection::open(server.connectionOptions());
        ASSERT_TRUE(connection);
    }
    ASSERT_TRUE(waitUntil([&] { return !connection->isConnected(); }, 5000));
    EXPECT_TRUE(connection->sinks().empty());
    EXPECT_FALSE(connection->serverInfo());
}

TEST(PulseSubscription, DeliversServerEventsOnTheMainThreadUntilItGoes)
{
    const auto application = makeCoreApplication();
    PulseAudioServer server;
    REQUIRE_SERVER(server);
    auto connection = PulseConnection::open(server.connectionOptions());
    ASSERT_TRUE(connection);

    std::vector<PulseSubscription::Event> events;
    bool offMainThread = false;
    PulseSubscription subscription(connection, PulseSubscription::Server | PulseSubscription::Sinks,
                                   [&](const PulseSubscription::Event &event) {
                                       offMainThread |= QThread::currentThread() != application->thread();
                                       events.push_back(event);
                                   });
    int gone = 0;
    auto leaving = std::make_unique<PulseSubscription>(connection, PulseSubscription::Server,
                                                       [&](const PulseSubscription::Event &) { ++gone; });
    ASSERT_TRUE(subscription.isActive());
    ASSERT_TRUE(leaving->isActive());
    leaving.reset();

    ASSERT_TRUE(server.addNullSink({"headset", "Headset", {}}));
    ASSERT_TRUE(server.setDefaultSink("headset"));
    auto has = [&](PulseSubscription::Facility facility, PulseSubscription::Change change) {
        return std::any_of(events.begin(), events.end(), [&](const PulseSubscription::Event &event) {
            return event.facility == facility && event.change == change;
        });
    };
    ASSERT_TRUE(waitUntil([&] { return has(PulseSubscription::Server, PulseSubscription::Change::Changed); }));
    EXPECT_TRUE(has(PulseSubscription::Sinks, PulseSubscription::Change::New));
    EXPECT_FALSE(offMainThread);
    EXPECT_EQ(gone, 0);
    // A query from inside the main thread's handling works while events flow.
    EXPECT_EQ(connection->serverInfo()->defaultSinkName, "headset");
}

// A crashed server is the same as one that ends: the subscription hears that
// its connection is lost, once, on the main thread.
TEST(PulseSubscription, TellsOnceThatTheConnectionIsLost)
{
    const auto application = makeCoreApplication();
    PulseAudioServer server;
    REQUIRE_SERVER(server);
    auto connection = PulseConnection::open(server.connectionOptions());
    ASSERT_TRUE(connection);
    int lost = 0;
    bool offMainThread = false;
    PulseSubscription subscription(connection, PulseSubscription::Server, [](const PulseSubscription::Event &) {}, [&] {
        offMainThread |= QThread::currentThread() != application->thread();
        ++lost;
    });
    ASSERT_TRUE(subscription.isActive());

    server.kill();
    ASSERT_TRUE(waitUntil([&] { return lost > 0; }, 5000));
    ASSERT_TRUE(server.restart());
    QCoreApplication::processEvents();
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(offMainThread);
    EXPECT_FALSE(connection->isConnected());
}

// While the server is down every try gets no connection, at growing
// intervals; once it is back a try gets a new, working one and the trying ends.
TEST(PulseReconnector, TriesWithBackOffUntilTheServerIsBack)
{
    const auto application = makeCoreApplication();
    PulseAudioServer server;
    REQUIRE_SERVER(server);
    server.kill();

    ManualClock clock;
    PulseReconnector::Options options{server.connectionOptions(), &clock};
    options.server.timeout = std::chrono::milliseconds(500);
    PulseReconnector reconnector(options);
    std::vector<std::chrono::milliseconds> waited;
    std::vector<bool> connected;
    auto last = clock.steadyNow();
    std::shared_ptr<PulseConnection> connection;
    reconnector.start([&](std::shared_ptr<PulseConnection> offered) {
        waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - last));
        last = clock.steadyNow();
        connected.push_back(offered != nullptr);
        if (waited.size() == 5) {
            EXPECT_TRUE(server.restart());
        }
        connection = std::move(offered);
        return connection != nullptr;
    });
    EXPECT_TRUE(reconnector.isTrying());
    ASSERT_TRUE(waitUntil([&] { return !reconnector.isTrying(); }));

    using std::chrono::milliseconds;
    EXPECT_EQ(waited, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                                  milliseconds(2000), milliseconds(2000), milliseconds(2000)}));
    EXPECT_EQ(connected, (std::vector<bool>{false, false, false, false, false, true}));
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(reconnector.attempts(), 6);

    // A stop during the wait: no try comes.
    reconnector.start([&](std::shared_ptr<PulseConnection>) {
        ADD_FAILURE() << "a try after the stop";
        return true;
    });
    reconnector.stop();
    EXPECT_FALSE(reconnector.isTrying());
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(reconnector.attempts(), 0);
}

// A hung server accepts connections and answers nothing. Ending what waits on
// it, a reconnector in the middle of connecting and a subscription, takes
// moments, not the connection's five-second timeout.
TEST(PulseReconnector, EndsAtOnceWhileAHungServerIsConnectedTo)
{
    const auto application = makeCoreApplication();
    PulseAudioServer server;
    REQUIRE_SERVER(server);
    auto connection = PulseConnection::open(server.connectionOptions());
    ASSERT_TRUE(connection);
    auto subscription =
        std::make_unique<PulseSubscription>(connection, PulseSubscription::Sinks, [](const PulseSubscription::Event &) {});
    ASSERT_TRUE(subscription->isActive());
    server.suspend();

    ManualClock clock;
    PulseReconnector::Options options{server.connectionOptions(), &clock};
    ASSERT_EQ(options.server.timeout, std::chrono::seconds(5));
    std::atomic<bool> connecting = false;
    options.connecting = [&] { connecting = true; };
    auto reconnector = std::make_unique<PulseReconnector>(options);
    bool tried = false;
    reconnector->start([&](std::shared_ptr<PulseConnection>) {
        tried = true;
        return true;
    });
    // The clock skips the first delay: the try begins to connect at once.
    ASSERT_TRUE(waitUntil([&] { return connecting.load(); }, timeForLiveProgram(std::chrono::seconds(5))));

    const auto ending = std::chrono::steady_clock::now();
    reconnector.reset();
    subscription.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(1));
    QCoreApplication::processEvents();
    EXPECT_FALSE(tried);
    server.resume();
}

// The sound server's loop runs the streams' handlers: a buffer whose handler
// fails, or a stretch whose render fails, is lost alone, its reason said, and
// the stream goes on. In processes of their own, which a failure that
// escapes would end.
TEST(PulseStreams, AHandlerThatThrowsLosesItsBufferAndTheStreamGoesOn)
{
    const auto throwInTurn = [](int call) {
        switch (call) {
        case 1:
            throw std::bad_alloc();
        case 2:
            throw std::runtime_error("the track cannot be written");
        case 3:
            throw 42;
        }
    };
    const std::vector<std::string> reasons{
        "PulseAudio: a task failed: it needed more memory than the process could have",
        "PulseAudio: a task failed: the track cannot be written",
        "PulseAudio: a task failed: unknown error",
    };
    const auto limit = timeForLiveProgram(std::chrono::seconds(10));

    runInOwnProcess([&] {
        PulseAudioServer server;
        REQUIRE_SERVER(server);
        LoggedLines logged;
        std::atomic<int> buffers = 0;
        PulseRecordStream::Options options;
        options.framesPerBuffer = 480;
        const auto stream = PulseRecordStream::open(PulseConnection::open(server.connectionOptions()), options,
                                                    [&](const PCMBuffer &) { throwInTurn(++buffers); });
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(waitUntil([&] { return buffers >= 5; }, limit));
        EXPECT_FALSE(stream->hasFailed());
        EXPECT_EQ(logged.linesStartingWith("PulseAudio:"), reasons);
    });

    runInOwnProcess([&] {
        PulseAudioServer server;
        REQUIRE_SERVER(server);
        LoggedLines logged;
        std::atomic<int> renders = 0;
        PulsePlaybackStream::Options options;
        options.connection = server.connectionOptions();
        PulsePlaybackStream output(options);
        output.start([&](std::span<float> samples) -> std::size_t {
            throwInTurn(++renders);
            std::fill(samples.begin(), samples.end(), 0.0f);
            return samples.size() / 2;
        });
        output.resume();
        EXPECT_TRUE(waitUntil([&] { return renders >= 5; }, limit));
        EXPECT_TRUE(output.isRunning());
        output.stop();
        EXPECT_EQ(logged.linesStartingWith("PulseAudio:"), reasons);
    });
}

} // namespace
