#pragma once

#include "Support/LocalHttpServer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// A configuration service on 127.0.0.1 that answers every POST with the status
// and body it is given and remembers the requests it saw. With `hold` set it
// keeps the answer back until it is destroyed, so clients run into their time-out.
class AppConfigTestServer
{
public:
    struct Seen
    {
        std::string path;
        std::string contentType;
        std::string body;
    };

    AppConfigTestServer()
    {
        m_local.server().Post(R"(/.*)", [this](const httplib::Request &request, httplib::Response &response) {
            std::unique_lock guard(m_lock);
            m_seen.push_back({request.path, request.get_header_value("Content-Type"), request.body});
            if (m_hold)
                m_released.wait_for(guard, std::chrono::seconds(10), [this] { return m_stopping; });
            response.status = m_status;
            response.set_content(m_body, "application/json");
        });
        m_local.start();
    }

    ~AppConfigTestServer()
    {
        {
            std::lock_guard guard(m_lock);
            m_stopping = true;
        }
        m_released.notify_all();
        m_local.stop();
    }

    std::string baseURL() const { return m_local.baseURL(); }

    void answer(int status, std::string body)
    {
        std::lock_guard guard(m_lock);
        m_status = status;
        m_body = std::move(body);
    }
    void holdAnswers()
    {
        std::lock_guard guard(m_lock);
        m_hold = true;
    }
    std::vector<Seen> seen() const
    {
        std::lock_guard guard(m_lock);
        return m_seen;
    }

private:
    LocalHttpServer m_local;
    mutable std::mutex m_lock;
    std::condition_variable m_released;
    int m_status = 200;
    std::string m_body = R"({"ok":true})";
    bool m_hold = false;
    bool m_stopping = false;
    std::vector<Seen> m_seen;
};
