#pragma once

#include <glib.h>

// Deleters that hand GLib's allocations back to the call that frees them, for
// std::unique_ptr owners.
struct KeyFileFree
{
    void operator()(GKeyFile *file) const { g_key_file_free(file); }
};

struct GFreeDeleter
{
    void operator()(gchar *text) const { g_free(text); }
};
