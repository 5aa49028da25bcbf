#pragma once

// The functions of libpulse that the sound server layer calls, handed out by
// a module of ours that links libpulse (Services/PulseLibrary/). libpulse and the codec
// libraries it brings (libsndfile with FLAC, Vorbis, Opus and MP3) are mapped
// when the first connection to the sound server is made, not at start-up.
// The layer includes libpulse's headers for their types and constants alone
// and calls every function through this table, each typed as the header
// declares it.

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <string>

struct PulseFunctions
{
    decltype(&::pa_context_connect) context_connect;
    decltype(&::pa_context_disconnect) context_disconnect;
    decltype(&::pa_context_errno) context_errno;
    decltype(&::pa_context_get_server_info) context_get_server_info;
    decltype(&::pa_context_get_sink_info_by_name) context_get_sink_info_by_name;
    decltype(&::pa_context_get_sink_info_list) context_get_sink_info_list;
    decltype(&::pa_context_get_sink_input_info_list) context_get_sink_input_info_list;
    decltype(&::pa_context_get_source_info_by_name) context_get_source_info_by_name;
    decltype(&::pa_context_get_source_info_list) context_get_source_info_list;
    decltype(&::pa_context_get_state) context_get_state;
    decltype(&::pa_context_new) context_new;
    decltype(&::pa_context_rttime_new) context_rttime_new;
    decltype(&::pa_context_set_state_callback) context_set_state_callback;
    decltype(&::pa_context_set_subscribe_callback) context_set_subscribe_callback;
    decltype(&::pa_context_subscribe) context_subscribe;
    decltype(&::pa_context_unref) context_unref;
    decltype(&::pa_operation_cancel) operation_cancel;
    decltype(&::pa_operation_get_state) operation_get_state;
    decltype(&::pa_operation_set_state_callback) operation_set_state_callback;
    decltype(&::pa_operation_unref) operation_unref;
    decltype(&::pa_proplist_gets) proplist_gets;
    decltype(&::pa_proplist_iterate) proplist_iterate;
    decltype(&::pa_rtclock_now) rtclock_now;
    decltype(&::pa_sample_spec_valid) sample_spec_valid;
    decltype(&::pa_stream_begin_write) stream_begin_write;
    decltype(&::pa_stream_cancel_write) stream_cancel_write;
    decltype(&::pa_stream_connect_playback) stream_connect_playback;
    decltype(&::pa_stream_connect_record) stream_connect_record;
    decltype(&::pa_stream_cork) stream_cork;
    decltype(&::pa_stream_disconnect) stream_disconnect;
    decltype(&::pa_stream_drop) stream_drop;
    decltype(&::pa_stream_flush) stream_flush;
    decltype(&::pa_stream_get_index) stream_get_index;
    decltype(&::pa_stream_get_state) stream_get_state;
    decltype(&::pa_stream_new) stream_new;
    decltype(&::pa_stream_peek) stream_peek;
    decltype(&::pa_stream_readable_size) stream_readable_size;
    decltype(&::pa_stream_set_monitor_stream) stream_set_monitor_stream;
    decltype(&::pa_stream_set_read_callback) stream_set_read_callback;
    decltype(&::pa_stream_set_state_callback) stream_set_state_callback;
    decltype(&::pa_stream_set_write_callback) stream_set_write_callback;
    decltype(&::pa_stream_unref) stream_unref;
    decltype(&::pa_stream_writable_size) stream_writable_size;
    decltype(&::pa_stream_write) stream_write;
    decltype(&::pa_strerror) strerror;
    decltype(&::pa_threaded_mainloop_free) threaded_mainloop_free;
    decltype(&::pa_threaded_mainloop_get_api) threaded_mainloop_get_api;
    decltype(&::pa_threaded_mainloop_lock) threaded_mainloop_lock;
    decltype(&::pa_threaded_mainloop_new) threaded_mainloop_new;
    decltype(&::pa_threaded_mainloop_signal) threaded_mainloop_signal;
    decltype(&::pa_threaded_mainloop_start) threaded_mainloop_start;
    decltype(&::pa_threaded_mainloop_stop) threaded_mainloop_stop;
    decltype(&::pa_threaded_mainloop_unlock) threaded_mainloop_unlock;
    decltype(&::pa_threaded_mainloop_wait) threaded_mainloop_wait;
    decltype(&::pa_usec_to_bytes) usec_to_bytes;
};

namespace PulseLibrary {

// The table, from the module opened by the first call; nothing when the module
// cannot be opened, and then `failure`, when given, receives the loader's
// words. A call after a failed one tries again.
const PulseFunctions *load(std::string *failure = nullptr);

} // namespace PulseLibrary

// The table once a connection has been opened (load() succeeded before it);
// throws std::runtime_error, with the loader's words, when it cannot be had.
const PulseFunctions &libpulse();

// The module's one export: a function that returns the table, which lives as
// long as the process.
inline constexpr const char *pulseFunctionsEntryName = "lumoraPulseFunctions";
