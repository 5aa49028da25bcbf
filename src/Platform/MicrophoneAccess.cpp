#include "Platform/MicrophoneAccess.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>

namespace {
struct MainloopFree
{
    void operator()(pa_mainloop *loop) const { pa_mainloop_free(loop); }
};
struct ContextFree
{
    void operator()(pa_context *context) const
    {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamFree
{
    void operator()(pa_stream *stream) const
    {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};

constexpr auto openTimeout = std::chrono::seconds(5);

// Runs the loop until `done` says the state is final or the time is up.
template<typename Done>
bool iterateUntil(pa_mainloop *loop, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + openTimeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // One iteration that waits at most 50 ms, so the deadline is noticed.
        if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
            return false;
    }
    return true;
}

} // namespace

bool MicrophoneAccess::canOpenDefaultSource()
{
    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop)
        return false;
    std::unique_ptr<pa_context, ContextFree> context(pa_context_new(pa_mainloop_get_api(loop.get()), "Lumora"));
    if (!context)
        return false;
    // Never start a sound server of our own just to ask.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    const bool contextSettled = iterateUntil(loop.get(), [&] {
        const pa_context_state_t state = pa_context_get_state(context.get());
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!contextSettled || pa_context_get_state(context.get()) != PA_CONTEXT_READY)
        return false;

    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    std::unique_ptr<pa_stream, StreamFree> stream(pa_stream_new(context.get(), "Microphone check", &spec, nullptr));
    if (!stream)
        return false;
    if (pa_stream_connect_record(stream.get(), nullptr, nullptr, PA_STREAM_NOFLAGS) < 0)
        return false;
    const bool streamSettled = iterateUntil(loop.get(), [&] {
        const pa_stream_state_t state = pa_stream_get_state(stream.get());
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    return streamSettled && pa_stream_get_state(stream.get()) == PA_STREAM_READY;
}
