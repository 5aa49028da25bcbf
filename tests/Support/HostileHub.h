#pragma once

#include "Platform/Crypto.h"
#include "Support/LocalHttpServer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A model hub on 127.0.0.1 that misbehaves in one way per repository of the
// owner "hostile", for both hub clients:
// - "deep": every folder holds one folder, for ever;
// - "endless": every listing page links a next page of its own;
// - "crowded": one page of more entries than any client reads;
// - "huge": a 500 MB listing, generated as it streams out;
// - "foreign": the first page links its next page on "localhost", another origin of this server;
// - "long": lists "model.bin" at 100 bytes and sends 2 GB;
// - "changed": "model.bin" answers every range with 206 and its own validator, whatever "If-Range" says;
// - "mislisted": lists "model.bin" with a SHA-256 its content does not have;
// - "trickle": lists "openai_whisper-base.en/model.bin" and sends any file one byte every 200 ms.
// Files of "changed" and "mislisted" are served from `files`. Every request is
// logged with its Host and Authorization headers; bodies count what went out.
class HostileHub
{
public:
    static constexpr std::int64_t hugeListingBytes = 500'000'000;
    static constexpr std::int64_t longBodyBytes = 2'000'000'000;

    struct Logged
    {
        std::string path;
        std::string host;
        std::string authorization;
        std::string range;
    };

    // What "changed" and "mislisted" serve as "model.bin".
    std::string currentContent = std::string(1000, 'n');

    HostileHub()
    {
        m_local.server().Get(R"(/api/models/hostile/(\w+)/tree/main(/.*)?)",
                             [this](const httplib::Request &request, httplib::Response &response) {
            log(request);
            list(request, response, request.matches[1], request.matches[2].str());
        });
        m_local.server().Get(R"(/hostile/(\w+)/resolve/main/(.+))",
                             [this](const httplib::Request &request, httplib::Response &response) {
            const_cast<httplib::Request &>(request).ranges.clear();
            log(request);
            serve(request, response, request.matches[1]);
        });
        m_local.start();
    }

    ~HostileHub()
    {
        m_stopping = true;
        m_local.stop();
    }

    std::string baseURL() const { return m_local.baseURL(); }
    std::string foreignURL() const { return "http://localhost:" + std::to_string(m_local.port()); }

    std::vector<Logged> log() const
    {
        std::lock_guard guard(m_lock);
        return m_log;
    }
    std::size_t requestCount() const { return log().size(); }
    std::int64_t bytesSent() const { return m_bytesSent; }

    static std::string sha256Hex(const std::string &content)
    {
        const Crypto::Digest digest = Crypto::sha256(content.data(), content.size());
        return Crypto::toHex(digest.data(), digest.size());
    }

private:
    void log(const httplib::Request &request)
    {
        std::lock_guard guard(m_lock);
        m_log.push_back(Logged{request.path, request.get_header_value("Host"), request.get_header_value("Authorization"),
                               request.get_header_value("Range")});
    }

    void page(httplib::Response &response, const nlohmann::json &entries)
    {
        const std::string body = entries.dump();
        m_bytesSent += static_cast<std::int64_t>(body.size());
        response.set_content(body, "application/json");
    }

    static nlohmann::json file(const std::string &path, std::int64_t size, const std::string &sha256 = "")
    {
        nlohmann::json entry = {{"type", "file"}, {"path", path}, {"size", size}};
        if (!sha256.empty())
            entry["lfs"] = {{"oid", sha256}, {"size", size}};
        return entry;
    }

    void list(const httplib::Request &request, httplib::Response &response, const std::string &repo, std::string folder)
    {
        if (folder.starts_with("/"))
            folder.erase(0, 1);
        const std::string here = baseURL() + request.path;
        if (repo == "deep") {
            page(response, nlohmann::json::array({{{"type", "directory"}, {"path", folder.empty() ? "d" : folder + "/d"}}}));
        } else if (repo == "endless") {
            const int cursor = request.has_param("cursor") ? std::stoi(request.get_param_value("cursor")) : 0;
            response.set_header("Link", "<" + here + "?cursor=" + std::to_string(cursor + 1) + ">; rel=\"next\"");
            page(response, nlohmann::json::array({file("f" + std::to_string(cursor), 1)}));
        } else if (repo == "crowded") {
            nlohmann::json entries = nlohmann::json::array();
            for (int i = 0; i < 100'001; ++i)
                entries.push_back(file("f" + std::to_string(i), 1));
            page(response, entries);
        } else if (repo == "huge") {
            streamHugeListing(response);
        } else if (repo == "foreign") {
            response.set_header("Link", "<" + foreignURL() + request.path + "?cursor=1>; rel=\"next\"");
            page(response, nlohmann::json::array({file("model.bin", 1)}));
        } else if (repo == "long") {
            page(response, nlohmann::json::array({file("model.bin", 100)}));
        } else if (repo == "trickle") {
            // Where the speech catalogue looks for its smallest model.
            page(response, nlohmann::json::array({file("openai_whisper-base.en/model.bin", 100)}));
        } else if (repo == "changed") {
            page(response, nlohmann::json::array(
                               {file("model.bin", static_cast<std::int64_t>(currentContent.size()), sha256Hex(currentContent))}));
        } else if (repo == "mislisted") {
            page(response, nlohmann::json::array(
                               {file("model.bin", static_cast<std::int64_t>(currentContent.size()), sha256Hex("something else"))}));
        } else {
            response.status = 404;
        }
    }

    // "[" then entries of about 100 bytes each, generated piece by piece, until 500 MB went out.
    void streamHugeListing(httplib::Response &response)
    {
        response.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink &sink) {
            if (m_stopping)
                return false;
            if (offset >= static_cast<std::size_t>(hugeListingBytes)) {
                sink.write("]", 1);
                sink.done();
                return true;
            }
            std::string piece = offset == 0 ? "[" : "";
            while (piece.size() < 64 * 1024) {
                piece += (offset == 0 && piece.size() == 1 ? "" : ",");
                piece += R"({"type":"file","path":"padding/with/a/long/enough/name/to/fill/the/listing.bin","size":1})";
            }
            m_bytesSent += static_cast<std::int64_t>(piece.size());
            return sink.write(piece.data(), piece.size());
        });
    }

    void serve(const httplib::Request &request, httplib::Response &response, const std::string &repo)
    {
        if (repo == "long") {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this](std::size_t offset, httplib::DataSink &sink) {
                if (m_stopping || offset >= static_cast<std::size_t>(longBodyBytes))
                    return false;
                const std::string piece(64 * 1024, 'x');
                m_bytesSent += static_cast<std::int64_t>(piece.size());
                return sink.write(piece.data(), piece.size());
            });
        } else if (repo == "trickle") {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this](std::size_t offset, httplib::DataSink &sink) {
                if (m_stopping || offset >= 100)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ++m_bytesSent;
                return sink.write("t", 1);
            });
        } else if (repo == "changed" || repo == "mislisted") {
            const std::string range = request.get_header_value("Range");
            response.set_header("ETag", "\"current\"");
            if (repo == "changed" && range.starts_with("bytes=")) {
                const std::size_t start = std::stoul(range.substr(6));
                response.status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                         std::to_string(currentContent.size() - 1) + "/" +
                                                         std::to_string(currentContent.size()));
                response.set_content(currentContent.substr(start), "application/octet-stream");
                return;
            }
            response.set_content(currentContent, "application/octet-stream");
        } else {
            response.status = 404;
        }
    }

    LocalHttpServer m_local;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::int64_t> m_bytesSent{0};
    mutable std::mutex m_lock; // guards m_log
    std::vector<Logged> m_log;
};
