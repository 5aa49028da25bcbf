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
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A sound server that goes away at the worst moment of a client's handshake:
// a relay in front of a real server that passes the client's first packets
// and the server's answer to them, then hands the client the server's offer
// of a shared ring buffer and hangs up before the client can answer it.
class HandshakeCut
{
public:
    explicit HandshakeCut(const PulseAudioServer &server)
        : m_serverSocket(server.address().substr(std::string("unix:").size()))
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = socketAddress(m_folder.path() / "native");
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0
            || ::listen(m_listener, 4) < 0)
            return;
        m_relay = std::thread([this] { relay(); });
    }
    ~HandshakeCut()
    {
        for (int fd : {m_listener, m_client, m_upstream})
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        if (m_relay.joinable())
            m_relay.join();
        if (m_upward.joinable())
            m_upward.join();
        for (int fd : {m_listener, m_client, m_upstream})
            if (fd >= 0)
                ::close(fd);
    }

    std::string address() const { return "unix:" + (m_folder.path() / "native").string(); }
    // The client was handed the offer and the line was cut.
    bool hasCut() const { return m_cut; }

private:
    // One frame of the sound server's wire format: a header of five
    // big-endian words (the payload's length first, then the channel, which
    // is all ones for a command), the payload, and the descriptors sent with it.
    struct Frame
    {
        std::array<std::uint32_t, 5> header{};
        std::vector<char> payload;
        std::vector<int> fds;
        bool isCommand() const { return ntohl(header[1]) == 0xffffffffu; }
        // A command's number: the payload starts with a tagged 32-bit word.
        std::uint32_t command() const
        {
            std::uint32_t value = 0;
            if (!isCommand() || payload.size() < 5 || payload[0] != 'L')
                return ~0u;
            std::memcpy(&value, payload.data() + 1, 4);
            return ntohl(value);
        }
    };

    static sockaddr_un socketAddress(const std::filesystem::path &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

    // Reads exactly `size` bytes, keeping any descriptors that come with them.
    static bool readExactly(int fd, char *data, std::size_t size, std::vector<int> &fds)
    {
        while (size > 0) {
            // Room for the credentials the server's socket adds as well as the descriptors.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int))];
            iovec part{data, size};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
            if (got <= 0)
                return false;
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                    for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i)
                        fds.push_back(reinterpret_cast<const int *>(CMSG_DATA(c))[i]);
            data += got;
            size -= std::size_t(got);
        }
        return true;
    }

    static std::optional<Frame> readFrame(int fd)
    {
        Frame frame;
        if (!readExactly(fd, reinterpret_cast<char *>(frame.header.data()), sizeof frame.header, frame.fds))
            return std::nullopt;
        frame.payload.resize(ntohl(frame.header[0]));
        if (!readExactly(fd, frame.payload.data(), frame.payload.size(), frame.fds))
            return std::nullopt;
        return frame;
    }

    // Sends the frame, its descriptors with its first byte, and closes our copies of them.
    static bool writeFrame(int fd, Frame &frame)
    {
        std::vector<char> bytes(reinterpret_cast<const char *>(frame.header.data()),
                                reinterpret_cast<const char *>(frame.header.data()) + sizeof frame.header);
        bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
        alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
        iovec whole{bytes.data(), bytes.size()};
        msghdr message{};
        message.msg_iov = &whole;
        message.msg_iovlen = 1;
        if (!frame.fds.empty()) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(frame.fds.size() * sizeof(int));
            cmsghdr *c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(frame.fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(c), frame.fds.data(), frame.fds.size() * sizeof(int));
        }
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        for (int descriptor : frame.fds)
            ::close(descriptor);
        frame.fds.clear();
        return sent == ssize_t(bytes.size());
    }

    void relay()
    {
        m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        m_upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The server shares memory only with a client whose credentials it
        // sees: ours go with every write.
        const int on = 1;
        ::setsockopt(m_upstream, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        const sockaddr_un server = socketAddress(m_serverSocket);
        if (m_client < 0 || ::connect(m_upstream, reinterpret_cast<const sockaddr *>(&server), sizeof server) < 0)
            return;
        m_upward = std::thread([this] { relayUpward(); });

        // The server's answer to the client's first command goes through; what
        // follows waits until the client has named itself and so has nothing
        // more to send, and up to the memory block that carries the ring buffer.
        std::vector<Frame> held;
        bool answered = false;
        while (std::optional<Frame> frame = readFrame(m_upstream)) {
            if (!answered) {
                answered = true;
                if (!writeFrame(m_client, *frame))
                    return;
                continue;
            }
            const bool ringBuffer = !frame->isCommand();
            held.push_back(std::move(*frame));
            if (!ringBuffer)
                continue;
            std::unique_lock guard(m_lock);
            if (!m_named.wait_for(guard, timeForLiveProgram(std::chrono::seconds(10)), [&] { return m_clientNamed; }))
                return;
            guard.unlock();
            // The client's answer to the offer must not get through: its
            // writes fail from here on, while the offer still reaches it.
            ::shutdown(m_client, SHUT_RD);
            for (Frame &kept : held)
                if (!writeFrame(m_client, kept))
                    return;
            m_cut = true;
            ::shutdown(m_client, SHUT_RDWR);
            ::shutdown(m_upstream, SHUT_RDWR);
            return;
        }
    }

    void relayUpward()
    {
        constexpr std::uint32_t setClientName = 9;
        while (std::optional<Frame> frame = readFrame(m_client)) {
            const bool naming = frame->command() == setClientName;
            if (!writeFrame(m_upstream, *frame))
                return;
            if (naming) {
                std::lock_guard guard(m_lock);
                m_clientNamed = true;
                m_named.notify_all();
            }
        }
    }

    TemporaryDirectory m_folder;
    std::filesystem::path m_serverSocket;
    int m_listener = -1;
    int m_client = -1;
    int m_upstream = -1;
    std::mutex m_lock; // guards m_clientNamed
    std::condition_variable m_named;
    bool m_clientNamed = false;
    std::atomic<bool> m_cut{false};
    std::thread m_relay;
    std::thread m_upward;
};

// A server that goes in the middle of the handshake leaves the sound
// library's loop hanging for good with its lock held; opening the connection
// still comes back, with nothing, within its limits, and the next one finds
// what is there.
TEST(PulseConnection, AServerGoneMidHandshakeIsNoServer)
{
    PulseAudioServer server;
    REQUIRE_SERVER(server);
    HandshakeCut cut(server);
    PulseConnection::Options options;
    options.serverAddress = cut.address();
    options.timeout = std::chrono::seconds(2);
    std::promise<bool> opened;
    std::future<bool> answer = opened.get_future();
    std::thread opening([&] { opened.set_value(PulseConnection::open(options) != nullptr); });
    const bool cameBack = answer.wait_for(timeForLiveProgram(std::chrono::seconds(10))) == std::future_status::ready;
    if (!cameBack) {
        // The opening thread is stuck in the sound library and can never be
        // joined: the test program cannot go on.
        ADD_FAILURE() << "opening a connection to a server gone mid-handshake never came back";
        std::fflush(stdout);
        server.kill();
        std::_Exit(1);
    }
    opening.join();
    EXPECT_TRUE(cut.hasCut());
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(PulseConnection::open(server.connectionOptions()));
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

// An address refused before any handshake is said in the sound library's
// words for the refusal, not as a timeout: a socket path that does not exist,
// a loopback port just closed, and no address at all.
TEST(PulseConnection, AnAddressRefusedAtOnceIsSaidAsRefused)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof loopback;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&loopback), &length), 0);
    ::close(listener);
    struct Case { std::string address; std::string failure; };
    const Case cases[] = {
        {"unix:/nonexistent/lumora/native", "Connection refused"},
        {"tcp:127.0.0.1:" + std::to_string(ntohs(loopback.sin_port)), "Connection refused"},
        {"", "Invalid argument"},
    };
    for (const Case &c : cases) {
        PulseConnection::Options nowhere;
        nowhere.serverAddress = c.address;
        nowhere.timeout = std::chrono::seconds(30);
        std::string failure;
        EXPECT_FALSE(PulseConnection::open(nowhere, &failure));
        EXPECT_EQ(failure, c.failure) << "'" << c.address << "'";
    }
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
