#include "Platform/Services/PulseAudio/PulseFunctions.h"

namespace {

PulseFunctions makeTable()
{
    PulseFunctions table;
    table.context_connect = &::pa_context_connect;
    table.context_disconnect = &::pa_context_disconnect;
    table.context_errno = &::pa_context_errno;
    table.context_get_server_info = &::pa_context_get_server_info;
    table.context_get_sink_info_by_name = &::pa_context_get_sink_info_by_name;
    table.context_get_sink_info_list = &::pa_context_get_sink_info_list;
    table.context_get_sink_input_info_list = &::pa_context_get_sink_input_info_list;
    table.context_get_source_info_by_name = &::pa_context_get_source_info_by_name;
    table.context_get_source_info_list = &::pa_context_get_source_info_list;
    table.context_get_state = &::pa_context_get_state;
    table.context_new = &::pa_context_new;
    table.context_rttime_new = &::pa_context_rttime_new;
    table.context_set_state_callback = &::pa_context_set_state_callback;
    table.context_set_subscribe_callback = &::pa_context_set_subscribe_callback;
    table.context_subscribe = &::pa_context_subscribe;
    table.context_unref = &::pa_context_unref;
    table.operation_cancel = &::pa_operation_cancel;
    table.operation_get_state = &::pa_operation_get_state;
    table.operation_set_state_callback = &::pa_operation_set_state_callback;
    table.operation_unref = &::pa_operation_unref;
    table.proplist_gets = &::pa_proplist_gets;
    table.proplist_iterate = &::pa_proplist_iterate;
    table.rtclock_now = &::pa_rtclock_now;
    table.sample_spec_valid = &::pa_sample_spec_valid;
    table.stream_begin_write = &::pa_stream_begin_write;
    table.stream_cancel_write = &::pa_stream_cancel_write;
    table.stream_connect_playback = &::pa_stream_connect_playback;
    table.stream_connect_record = &::pa_stream_connect_record;
    table.stream_cork = &::pa_stream_cork;
    table.stream_disconnect = &::pa_stream_disconnect;
    table.stream_drop = &::pa_stream_drop;
    table.stream_flush = &::pa_stream_flush;
    table.stream_get_index = &::pa_stream_get_index;
    table.stream_get_state = &::pa_stream_get_state;
    table.stream_new = &::pa_stream_new;
    table.stream_peek = &::pa_stream_peek;
    table.stream_readable_size = &::pa_stream_readable_size;
    table.stream_set_monitor_stream = &::pa_stream_set_monitor_stream;
    table.stream_set_read_callback = &::pa_stream_set_read_callback;
    table.stream_set_state_callback = &::pa_stream_set_state_callback;
    table.stream_set_write_callback = &::pa_stream_set_write_callback;
    table.stream_unref = &::pa_stream_unref;
    table.stream_writable_size = &::pa_stream_writable_size;
    table.stream_write = &::pa_stream_write;
    table.strerror = &::pa_strerror;
    table.threaded_mainloop_free = &::pa_threaded_mainloop_free;
    table.threaded_mainloop_get_api = &::pa_threaded_mainloop_get_api;
    table.threaded_mainloop_lock = &::pa_threaded_mainloop_lock;
    table.threaded_mainloop_new = &::pa_threaded_mainloop_new;
    table.threaded_mainloop_signal = &::pa_threaded_mainloop_signal;
    table.threaded_mainloop_start = &::pa_threaded_mainloop_start;
    table.threaded_mainloop_stop = &::pa_threaded_mainloop_stop;
    table.threaded_mainloop_unlock = &::pa_threaded_mainloop_unlock;
    table.threaded_mainloop_wait = &::pa_threaded_mainloop_wait;
    table.usec_to_bytes = &::pa_usec_to_bytes;
    return table;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const PulseFunctions *lumoraPulseFunctions()
{
    static const PulseFunctions table = makeTable();
    return &table;
}
