#include "Platform/Services/PulseAudio/PulseConnection.h"

#include "Platform/Core/CaughtTask.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileDescriptor.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Services/PulseAudio/PulseFunctions.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <unistd.h>

struct PulseConnection::Subscriber
{
    int id = 0;
    std::uint32_t mask = 0;
    std::function<void(std::uint32_t event, std::uint32_t index)> deliver;
    std::function<void()> lost;
};

// The sound library's loop can hang for good, spinning with its lock held,
// when the server goes between offering its shared ring buffer and the
// client's switch to it, that is in the middle of the handshake. So while
// the connection is being made nobody takes the loop lock: the loop reports
// the context's state here, under a lock of our own, and a handshake that
// fails is ended by the loop itself, woken through a pipe that needs no lock.
// A loop that hangs keeps this (and its context) for good; the waiter gives
// up on it at its deadline.
struct PulseConnection::Handshake
{
    pa_context *context = nullptr;
    FileDescriptor wakeRead;
    FileDescriptor wakeWrite;
    pa_io_event *wake = nullptr;        // touched with the loop lock held, or before the loop starts
    PulseConnection *owner = nullptr;   // set once ready, with the loop lock held
    std::mutex lock;                    // guards the fields below
    std::condition_variable changed;
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    int error = PA_OK;
    bool loopEnded = false;
    // The loop's thread, once it has run: one left behind spins, and is
    // given only the time nothing else wants.
    pid_t loopThread = 0;
};

namespace {

struct OperationUnref
{
    void operator()(pa_operation *operation) const { libpulse().operation_unref(operation); }
};
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

std::string text(const char *value)
{
    return value ? std::string(value) : std::string();
}

std::map<std::string, std::string> textProperties(const pa_proplist *list)
{
    std::map<std::string, std::string> properties;
    if (!list)
        return properties;
    void *state = nullptr;
    while (const char *key = libpulse().proplist_iterate(list, &state)) {
        // Properties that hold bytes rather than text have no text form.
        if (const char *value = libpulse().proplist_gets(list, key))
            properties.emplace(key, value);
    }
    return properties;
}

template <typename Info>
PulseDevice commonDevice(const Info &info)
{
    PulseDevice device;
    device.index = info.index;
    device.name = text(info.name);
    device.description = text(info.description);
    device.properties = textProperties(info.proplist);
    device.sampleRate = info.sample_spec.rate;
    device.channels = info.sample_spec.channels;
    for (std::uint32_t i = 0; info.ports && i < info.n_ports; ++i)
        device.ports.push_back(PulsePort{text(info.ports[i]->name), text(info.ports[i]->description)});
    if (info.active_port)
        device.activePort = PulsePort{text(info.active_port->name), text(info.active_port->description)};
    return device;
}

PulseSink convert(const pa_sink_info &info)
{
    PulseSink sink = commonDevice(info);
    sink.monitorSourceName = text(info.monitor_source_name);
    return sink;
}

PulseSource convert(const pa_source_info &info)
{
    PulseSource source = commonDevice(info);
    if (info.monitor_of_sink != PA_INVALID_INDEX)
        source.monitorOfSink = info.monitor_of_sink;
    return source;
}

PulseSinkInput convert(const pa_sink_input_info &info)
{
    PulseSinkInput input;
    input.index = info.index;
    input.sinkIndex = info.sink;
    input.name = text(info.name);
    input.properties = textProperties(info.proplist);
    input.isCorked = info.corked != 0;
    if (auto found = input.properties.find(PA_PROP_APPLICATION_PROCESS_ID); found != input.properties.end()) {
        char *end = nullptr;
        const long long pid = std::strtoll(found->second.c_str(), &end, 10);
        if (end != found->second.c_str() && *end == '\0' && pid > 0)
            input.processId = pid;
    }
    return input;
}

// What a list query collects: the server calls back once per item, then once with `eol` set.
// Callbacks run inside the sound library's loop, which nothing may unwind into:
// an item that cannot be kept is said and left out.
template <typename Item>
struct Collected
{
    const PulseConnection *connection = nullptr;
    std::vector<Item> items;
};

template <typename Info, typename Item>
void collect(pa_context *, const Info *info, int eol, void *userdata)
{
    auto *collected = static_cast<Collected<Item> *>(userdata);
    if (!eol && info)
        runCaught("PulseAudio", [&] { collected->items.push_back(convert(*info)); });
    collected->connection->signal();
}

void signalLoop(pa_threaded_mainloop *loop)
{
    libpulse().threaded_mainloop_signal(loop, 0);
}

} // namespace

void PulseConnection::LoopDelete::operator()(pa_threaded_mainloop *loop) const
{
    libpulse().threaded_mainloop_stop(loop);
    libpulse().threaded_mainloop_free(loop);
}

void PulseConnection::ContextDelete::operator()(pa_context *context) const
{
    libpulse().context_unref(context);
}

PulseConnection::Lock::Lock(const PulseConnection &connection)
    : m_loop(connection.mainloop())
{
    libpulse().threaded_mainloop_lock(m_loop);
}

PulseConnection::Lock::~Lock()
{
    libpulse().threaded_mainloop_unlock(m_loop);
}

PulseConnection::PulseConnection(const Options &options)
    : m_options(options)
{
}

PulseConnection::~PulseConnection()
{
    if (!m_loop)
        return;
    // A connection that never became ready was ended by connect(), on its loop
    // or not at all (a loop that hung was left behind): only a ready one, or
    // one whose loop never ran, is disconnected here.
    if (m_context && (m_ready || !m_loopStarted)) {
        Lock lock(*this);
        libpulse().context_set_state_callback(m_context.get(), nullptr, nullptr);
        libpulse().context_set_subscribe_callback(m_context.get(), nullptr, nullptr);
        libpulse().context_disconnect(m_context.get());
    }
    // The loop thread is stopped and joined before the context is released.
    libpulse().threaded_mainloop_stop(m_loop.get());
    m_context.reset();
}

std::shared_ptr<PulseConnection> PulseConnection::open(const Options &options, std::string *failure,
                                                       const StopSignal *cancel)
{
    // Without the library no server can be reached: the same answer, in the loader's words.
    std::string loaderFailure;
    if (!PulseLibrary::load(&loaderFailure)) {
        if (failure)
            *failure = loaderFailure;
        return nullptr;
    }
    std::shared_ptr<PulseConnection> connection(new PulseConnection(options));
    std::string why;
    if (!connection->connect(cancel, why)) {
        if (failure)
            *failure = why;
        return nullptr;
    }
    return connection;
}

bool PulseConnection::connect(const StopSignal *cancel, std::string &failure)
{
    // What could not be set up: in the words of the errno of the system's
    // call that failed, for the loop (its pipes) and our own pipe, else as
    // the library's own failure.
    const auto setupFailed = [&failure](int errorNumber) {
        failure = errorNumber != 0 ? std::strerror(errorNumber) : libpulse().strerror(PA_ERR_INTERNAL);
        return false;
    };
    errno = 0;
    m_loop.reset(libpulse().threaded_mainloop_new());
    if (!m_loop)
        return setupFailed(errno);
    m_context.reset(
        libpulse().context_new(libpulse().threaded_mainloop_get_api(m_loop.get()), m_options.applicationName.c_str()));
    if (!m_context)
        return setupFailed(0);
    m_handshake = std::make_unique<Handshake>();
    Handshake &handshake = *m_handshake;
    handshake.context = m_context.get();
    int wakeFds[2];
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) < 0)
        return setupFailed(errno);
    handshake.wakeRead.reset(wakeFds[0]);
    handshake.wakeWrite.reset(wakeFds[1]);

    libpulse().context_set_state_callback(
        m_context.get(),
        [](pa_context *context, void *userdata) {
            auto *handshake = static_cast<Handshake *>(userdata);
            const pa_context_state_t state = libpulse().context_get_state(context);
            {
                std::lock_guard guard(handshake->lock);
                handshake->state = state;
                if (!PA_CONTEXT_IS_GOOD(state) && handshake->error == PA_OK)
                    handshake->error = libpulse().context_errno(context);
                handshake->changed.notify_all();
            }
            if (handshake->owner)
                handshake->owner->stateChanged();
        },
        &handshake);
    libpulse().context_set_subscribe_callback(
        m_context.get(),
        [](pa_context *, pa_subscription_event_type_t event, std::uint32_t index, void *self) {
            static_cast<PulseConnection *>(self)->dispatchEvent(event, index);
        },
        this);
    // Set up before the loop runs, so without its lock.
    pa_mainloop_api *api = libpulse().threaded_mainloop_get_api(m_loop.get());
    handshake.wake = api->io_new(
        api, handshake.wakeRead.get(), PA_IO_EVENT_INPUT,
        [](pa_mainloop_api *api, pa_io_event *, int fd, pa_io_event_flags_t, void *userdata) {
            char drained[16];
            while (::read(fd, drained, sizeof drained) > 0) {
            }
            auto *handshake = static_cast<Handshake *>(userdata);
            // Here the loop hangs, if it does, rather than the thread that gave up.
            libpulse().context_disconnect(handshake->context);
            api->quit(api, 0);
            std::lock_guard guard(handshake->lock);
            handshake->loopEnded = true;
            handshake->changed.notify_all();
        },
        &handshake);
    if (!handshake.wake)
        return setupFailed(0);
    pa_defer_event *named = api->defer_new(
        api,
        [](pa_mainloop_api *api, pa_defer_event *event, void *userdata) {
            auto *handshake = static_cast<Handshake *>(userdata);
            {
                std::lock_guard guard(handshake->lock);
                handshake->loopThread = ::gettid();
            }
            api->defer_free(event);
        },
        &handshake);
    if (!named)
        return setupFailed(0);

    // An address refused at once (nothing listens there, or it is no address)
    // fails here, before the loop runs, with the library's error in the context.
    const char *server = m_options.serverAddress ? m_options.serverAddress->c_str() : nullptr;
    if (libpulse().context_connect(m_context.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const int error = libpulse().context_errno(m_context.get());
        failure = libpulse().strerror(error != PA_OK ? error : PA_ERR_CONNECTIONREFUSED);
        return false;
    }
    if (libpulse().threaded_mainloop_start(m_loop.get()) < 0)
        return setupFailed(0);
    m_loopStarted = true;

    // A cancellable connect waits in short slices and looks at the request between them.
    constexpr std::chrono::milliseconds slice(20);
    const auto deadline = std::chrono::steady_clock::now() + m_options.timeout;
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    int error = PA_OK;
    {
        std::unique_lock guard(handshake.lock);
        while (PA_CONTEXT_IS_GOOD(handshake.state) && handshake.state != PA_CONTEXT_READY
               && !(cancel && cancel->isRequested())) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                break;
            handshake.changed.wait_until(guard, cancel ? std::min(deadline, now + slice) : deadline);
        }
        state = handshake.state;
        error = handshake.error;
    }
    if (state != PA_CONTEXT_READY) {
        endHandshake();
        if (!PA_CONTEXT_IS_GOOD(state))
            failure = libpulse().strerror(error != PA_OK ? error : PA_ERR_UNKNOWN);
        else if (cancel && cancel->isRequested())
            failure = "Cancelled";
        else
            failure = libpulse().strerror(PA_ERR_TIMEOUT);
        return false;
    }

    Lock lock(*this);
    api->io_free(handshake.wake);
    handshake.wake = nullptr;
    handshake.wakeRead.reset();
    handshake.wakeWrite.reset();
    handshake.owner = this;
    m_ready = true;
    m_wasReady = true;
    // Lost between the ready state and the lock: reported like any later loss.
    if (libpulse().context_get_state(m_context.get()) != PA_CONTEXT_READY)
        stateChanged();
    return true;
}

void PulseConnection::endHandshake()
{
    Handshake &handshake = *m_handshake;
    const std::uint8_t wake = 1;
    const bool woken = FileDescriptor::writeAll(handshake.wakeWrite.get(), &wake, 1);
    pid_t loopThread = 0;
    {
        std::unique_lock guard(handshake.lock);
        if (woken && handshake.changed.wait_for(guard, m_options.timeout, [&] { return handshake.loopEnded; }))
            return;
        loopThread = handshake.loopThread;
    }
    // The loop hangs inside the sound library with its lock held: nothing can
    // stop or join it. It is left as it is, with all it may still touch, and
    // runs only when nothing else wants the processor.
    Console::log("PulseAudio", "the sound server went away during the handshake and the sound library's loop did "
                               "not come back; its thread is left behind");
    const sched_param idle{};
    if (loopThread > 0)
        ::sched_setscheduler(loopThread, SCHED_IDLE, &idle);
    (void)m_loop.release();
    (void)m_context.release();
    (void)m_handshake.release();
}

bool PulseConnection::isConnected() const
{
    if (!m_context)
        return false;
    Lock lock(*this);
    return libpulse().context_get_state(m_context.get()) == PA_CONTEXT_READY;
}

void PulseConnection::signal() const
{
    signalLoop(m_loop.get());
}

bool PulseConnection::waitLocked(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    // A timer on the loop ends the wait: the loop's own wait has no deadline.
    struct Deadline
    {
        pa_threaded_mainloop *loop;
        bool passed = false;
    } deadline{m_loop.get()};
    pa_mainloop_api *api = libpulse().threaded_mainloop_get_api(m_loop.get());
    pa_time_event *timer = libpulse().context_rttime_new(
        m_context.get(), libpulse().rtclock_now() + pa_usec_t(std::chrono::microseconds(timeout).count()),
        [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
            auto *deadline = static_cast<Deadline *>(userdata);
            deadline->passed = true;
            signalLoop(deadline->loop);
        },
        &deadline);
    while (!done()) {
        const pa_context_state_t state = libpulse().context_get_state(m_context.get());
        if (deadline.passed || !timer || !PA_CONTEXT_IS_GOOD(state))
            break;
        libpulse().threaded_mainloop_wait(m_loop.get());
    }
    if (timer)
        api->time_free(timer);
    return done();
}

bool PulseConnection::finish(pa_operation *started)
{
    if (!started)
        return false;
    Operation operation(started);
    libpulse().operation_set_state_callback(
        operation.get(), [](pa_operation *, void *self) { static_cast<PulseConnection *>(self)->signal(); }, this);
    const bool finished =
        waitLocked([&] { return libpulse().operation_get_state(operation.get()) != PA_OPERATION_RUNNING; });
    if (!finished)
        libpulse().operation_cancel(operation.get());
    libpulse().operation_set_state_callback(operation.get(), nullptr, nullptr);
    return finished && libpulse().operation_get_state(operation.get()) == PA_OPERATION_DONE;
}

std::optional<PulseServerInfo> PulseConnection::serverInfo()
{
    struct Answer
    {
        const PulseConnection *connection;
        std::optional<PulseServerInfo> info;
    } answer{this};
    Lock lock(*this);
    if (libpulse().context_get_state(m_context.get()) != PA_CONTEXT_READY)
        return std::nullopt;
    auto callback = [](pa_context *, const pa_server_info *info, void *userdata) {
        auto *answer = static_cast<Answer *>(userdata);
        runCaught("PulseAudio", [&] {
            if (!info)
                return;
            PulseServerInfo server;
            server.serverName = text(info->server_name);
            server.serverVersion = text(info->server_version);
            server.defaultSinkName = text(info->default_sink_name);
            server.defaultSourceName = text(info->default_source_name);
            server.sampleRate = info->sample_spec.rate;
            server.channels = info->sample_spec.channels;
            answer->info = std::move(server);
        });
        answer->connection->signal();
    };
    if (!finish(libpulse().context_get_server_info(m_context.get(), callback, &answer)))
        return std::nullopt;
    return answer.info;
}

std::vector<PulseSink> PulseConnection::sinks()
{
    Collected<PulseSink> collected{this};
    Lock lock(*this);
    if (libpulse().context_get_state(m_context.get()) != PA_CONTEXT_READY)
        return {};
    if (!finish(libpulse().context_get_sink_info_list(m_context.get(), collect<pa_sink_info, PulseSink>, &collected)))
        return {};
    return std::move(collected.items);
}

std::optional<PulseSink> PulseConnection::sink(const std::string &name)
{
    Collected<PulseSink> collected{this};
    Lock lock(*this);
    if (libpulse().context_get_state(m_context.get()) != PA_CONTEXT_READY)
        return std::nullopt;
    if (!finish(libpulse().context_get_sink_info_by_name(m_context.get(), name.c_str(),
                                                         collect<pa_sink_info, PulseSink>, &collected))
        || collected.items.empty())
        return std::nullopt;
    return std::move(collected.items.front());
}

std::vector<PulseSource> PulseConnection::sources()
{
    Collected<PulseSource> collected{this};
    Lock lock(*this);
    if (libpulse().context_get_state(m_context.get()) != PA_CONTEXT_READY)
        return {};
    if (!finish(
            libpulse().context_get_source_info_list(m_context.get(), collect<pa_source_info, PulseSource>, &collected)))
        return {};
    return std::move(collected.items);
}

std::optional<PulseSource> PulseConnection::source(const std::string &name)
{
    Collected<PulseSource> collected{this};
    Lock lock(*this);
    if (libpulse().context_get_state(m_context.get()) != PA_CONTEXT_READY)
        return std::nullopt;
    if (!finish(libpulse().context_get_source_info_by_name(m_context.get(), name.c_str(),
                                                           collect<pa_source_info, PulseSource>, &collected))
        || collected.items.empty())
        return std::nullopt;
    return std::move(collected.items.front());
}

std::vector<PulseSinkInput> PulseConnection::sinkInputs()
{
    Collected<PulseSinkInput> collected{this};
    Lock lock(*this);
    if (libpulse().context_get_state(m_context.get()) != PA_CONTEXT_READY)
        return {};
    if (!finish(libpulse().context_get_sink_input_info_list(m_context.get(),
                                                            collect<pa_sink_input_info, PulseSinkInput>, &collected)))
        return {};
    return std::move(collected.items);
}

std::optional<PulseSink> PulseConnection::defaultSink()
{
    // "@DEFAULT_SINK@" would answer with some sink even when none is the default.
    const auto info = serverInfo();
    if (!info || info->defaultSinkName.empty())
        return std::nullopt;
    return sink(info->defaultSinkName);
}

std::optional<PulseSource> PulseConnection::defaultSource()
{
    const auto info = serverInfo();
    if (!info || info->defaultSourceName.empty())
        return std::nullopt;
    return source(info->defaultSourceName);
}

int PulseConnection::addSubscriber(std::uint32_t mask,
                                   std::function<void(std::uint32_t event, std::uint32_t index)> deliver,
                                   std::function<void()> lost)
{
    Lock lock(*this);
    if (libpulse().context_get_state(m_context.get()) != PA_CONTEXT_READY)
        return 0;
    const int id = m_nextSubscriberId++;
    m_subscribers.push_back(std::make_unique<Subscriber>(Subscriber{id, mask, std::move(deliver), std::move(lost)}));
    finish(libpulse().context_subscribe(
        m_context.get(), pa_subscription_mask_t(subscriptionMask()),
        [](pa_context *, int, void *self) { static_cast<PulseConnection *>(self)->signal(); }, this));
    return id;
}

void PulseConnection::removeSubscriber(int id)
{
    Lock lock(*this);
    std::erase_if(m_subscribers, [id](const auto &subscriber) { return subscriber->id == id; });
    if (libpulse().context_get_state(m_context.get()) != PA_CONTEXT_READY)
        return;
    // Not waited for: a removed subscriber is no longer handed events anyway,
    // and a stop must not wait on a server that has stopped answering.
    if (pa_operation *operation =
            libpulse().context_subscribe(m_context.get(), pa_subscription_mask_t(subscriptionMask()), nullptr, nullptr))
        libpulse().operation_unref(operation);
}

std::uint32_t PulseConnection::subscriptionMask() const
{
    std::uint32_t mask = 0;
    for (const auto &subscriber : m_subscribers)
        mask |= subscriber->mask;
    return mask;
}

void PulseConnection::dispatchEvent(std::uint32_t event, std::uint32_t index)
{
    const std::uint32_t facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // One subscriber's failure is its own: the others still hear the event.
    for (const auto &subscriber : m_subscribers)
        if (subscriber->mask & (1u << facility))
            runCaught("PulseAudio", [&] { subscriber->deliver(event, index); });
}

void PulseConnection::stateChanged()
{
    signal();
    const pa_context_state_t state = libpulse().context_get_state(m_context.get());
    if (state == PA_CONTEXT_READY)
        m_wasReady = true;
    // Only a connection that once worked is lost; one refused at the start is open()'s failure.
    if (!m_wasReady || PA_CONTEXT_IS_GOOD(state) || m_lossReported)
        return;
    m_lossReported = true;
    for (const auto &subscriber : m_subscribers)
        if (subscriber->lost)
            runCaught("PulseAudio", subscriber->lost);
}
