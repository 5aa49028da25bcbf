#pragma once

#include <glib.h>

// The GError that a GLib call reports through slot(), freed with its owner.
class GLibError
{
public:
    GLibError() = default;
    GLibError(const GLibError &) = delete;
    GLibError &operator=(const GLibError &) = delete;
    ~GLibError()
    {
        if (m_error)
            g_error_free(m_error);
    }

    GError **slot() { return &m_error; }
    // True once a call has reported an error.
    explicit operator bool() const { return m_error != nullptr; }

private:
    GError *m_error = nullptr;
};
