#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

// An HTTP server on 127.0.0.1 at a free port. Routes go on server() before
// start(); it then serves on a thread of its own until it is stopped or
// destroyed. A stopped server refuses connections until resume().
class LocalHttpServer
{
public:
    LocalHttpServer() = default;
    LocalHttpServer(const LocalHttpServer &) = delete;
    LocalHttpServer &operator=(const LocalHttpServer &) = delete;
    ~LocalHttpServer() { stop(); }

    httplib::Server &server() { return m_server; }

    void start()
    {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        serve();
    }

    // Serves again, on the port it had, after stop().
    void resume()
    {
        if (m_thread.joinable())
            return;
        if (!m_server.bind_to_port("127.0.0.1", m_port))
            throw std::runtime_error("port " + std::to_string(m_port) + " is taken");
        serve();
    }

    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    void serve()
    {
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() is ignored until the server runs, so wait for that.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};
