#pragma once

#include "Support/LocalHttpServer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A model hub on 127.0.0.1 for the download tests. It lists repositories
// through "/api/models/<repo>/tree/main[/<folder>]" (paged, with "Link"
// headers), serves files at "/<repo>/resolve/main/<path>" with validators,
// "Range" and "If-Range", can cut a body midway or send it slowly, answers
// scripted statuses, and logs every request with its headers and the body
// bytes it sent.
class FakeHub
{
public:
    struct File
    {
        std::string content;
        std::string etag;         // none when empty
        std::string lastModified; // none when empty
        std::string contentType = "application/octet-stream";
        // The next `cuts` answers drop the connection after this share of their body.
        double cutAt = 1.0;
        int cuts = 0;
        // A pause after every 16 KiB sent, for transfers that take a while.
        std::chrono::milliseconds pace{0};
        // The listing's "oid" of the file; not listed when empty.
        std::string oid;
    };

    struct Answer
    {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string contentType = "application/json";
    };

    struct Logged
    {
        std::string method;
        std::string path; // decoded
        std::string target; // as sent, with the query
        httplib::Headers headers;
        int status = 0;
        std::size_t bytesSent = 0;

        std::optional<std::string> header(const std::string &name) const
        {
            const auto found = headers.find(name);
            return found == headers.end() ? std::nullopt : std::optional(found->second);
        }
    };

    FakeHub()
    {
        // Any target, also the absolute form that a request through a proxy carries.
        m_local.server().Get(R"(.*)", [this](const httplib::Request &request, httplib::Response &response) {
            // This server answers ranges itself; the library would otherwise cut every body to the range asked.
            const_cast<httplib::Request &>(request).ranges.clear();
            const std::size_t entry = logRequest(request);
            handle(request, response, entry);
        });
        m_local.start();
    }

    ~FakeHub()
    {
        m_stopping = true;
        m_local.stop();
    }

    std::string baseURL() const { return m_local.baseURL(); }
    int port() const { return m_local.port(); }

    // The hub stops answering: a connection to its port is refused until
    // comeBack(), which serves again at the same address.
    void goDown() { m_local.stop(); }
    void comeBack() { m_local.resume(); }

    // Serves `file` and lists it (and its folders) in `repo`'s tree; a file
    // added before at the path is replaced where it is listed.
    void addFile(const std::string &repo, const std::string &path, File file)
    {
        std::lock_guard guard(m_lock);
        if (!m_files.contains(repo + "/" + path))
            m_order[repo].push_back(path);
        m_files[repo + "/" + path] = std::make_shared<File>(std::move(file));
    }

    // Changes how slowly a served file's body goes out from now on.
    void setPace(const std::string &repo, const std::string &path, std::chrono::milliseconds pace)
    {
        std::lock_guard guard(m_lock);
        m_files.at(repo + "/" + path)->pace = pace;
    }

    // Entries per listing page.
    void setPageSize(std::size_t size)
    {
        std::lock_guard guard(m_lock);
        m_pageSize = size;
    }

    // The next requests for the decoded `path` get these answers, in order,
    // before the path is served as usual.
    void script(const std::string &path, std::vector<Answer> answers)
    {
        std::lock_guard guard(m_lock);
        auto &queue = m_scripts[path];
        queue.insert(queue.end(), answers.begin(), answers.end());
    }

    std::vector<Logged> log() const
    {
        std::lock_guard guard(m_lock);
        return std::vector<Logged>(m_log.begin(), m_log.end());
    }
    std::vector<Logged> requestsTo(const std::string &path) const
    {
        std::vector<Logged> found;
        for (const Logged &entry : log()) {
            if (entry.path == path)
                found.push_back(entry);
        }
        return found;
    }

    static std::string filePath(const std::string &repo, const std::string &path)
    {
        return "/" + repo + "/resolve/main/" + path;
    }
    static std::string treePath(const std::string &repo, const std::string &folder)
    {
        return "/api/models/" + repo + "/tree/main" + (folder.empty() ? "" : "/" + folder);
    }

private:
    std::size_t logRequest(const httplib::Request &request)
    {
        std::lock_guard guard(m_lock);
        m_log.push_back(Logged{request.method, request.path, request.target, request.headers, 0, 0});
        return m_log.size() - 1;
    }

    void setLogged(std::size_t entry, int status, std::size_t bytes)
    {
        std::lock_guard guard(m_lock);
        m_log[entry].status = status;
        m_log[entry].bytesSent = bytes;
    }

    void addSent(std::size_t entry, std::size_t bytes)
    {
        std::lock_guard guard(m_lock);
        m_log[entry].bytesSent += bytes;
    }

    std::optional<Answer> nextScripted(const std::string &path)
    {
        std::lock_guard guard(m_lock);
        const auto found = m_scripts.find(path);
        if (found == m_scripts.end() || found->second.empty())
            return std::nullopt;
        Answer answer = found->second.front();
        found->second.pop_front();
        return answer;
    }

    void handle(const httplib::Request &request, httplib::Response &response, std::size_t entry)
    {
        if (const auto answer = nextScripted(request.path)) {
            response.status = answer->status;
            for (const auto &[name, value] : answer->headers)
                response.set_header(name, value);
            response.set_content(answer->body, answer->contentType.c_str());
            setLogged(entry, answer->status, answer->body.size());
            return;
        }
        static const std::string treePrefix = "/api/models/";
        static const std::string treeMarker = "/tree/main";
        static const std::string fileMarker = "/resolve/main/";
        if (request.path.starts_with(treePrefix) && request.path.find(treeMarker) != std::string::npos) {
            const std::string rest = request.path.substr(treePrefix.size());
            const std::size_t marker = rest.find(treeMarker);
            std::string folder = rest.substr(marker + treeMarker.size());
            if (folder.starts_with("/"))
                folder.erase(0, 1);
            serveListing(request, response, rest.substr(0, marker), folder, entry);
            return;
        }
        if (const std::size_t marker = request.path.find(fileMarker); marker != std::string::npos) {
            std::shared_ptr<File> file;
            {
                std::lock_guard guard(m_lock);
                const auto found = m_files.find(request.path.substr(1, marker - 1) + "/" +
                                                request.path.substr(marker + fileMarker.size()));
                if (found != m_files.end())
                    file = found->second;
            }
            if (file) {
                serveFile(request, response, *file, entry);
                return;
            }
        }
        response.status = 404;
        response.set_content(R"({"error":"Entry not found"})", "application/json");
        setLogged(entry, 404, response.body.size());
    }

    void serveListing(const httplib::Request &request, httplib::Response &response, const std::string &repo,
                      const std::string &folder, std::size_t entry)
    {
        nlohmann::json entries = nlohmann::json::array();
        std::size_t pageSize = 0;
        {
            std::lock_guard guard(m_lock);
            pageSize = m_pageSize;
            std::set<std::string> folders;
            const std::string prefix = folder.empty() ? "" : folder + "/";
            for (const std::string &path : m_order[repo]) {
                if (!path.starts_with(prefix))
                    continue;
                const std::string rest = path.substr(prefix.size());
                const std::size_t slash = rest.find('/');
                if (slash == std::string::npos) {
                    const auto &file = *m_files[repo + "/" + path];
                    entries.push_back({{"type", "file"}, {"path", path}, {"size", file.content.size()}});
                    if (!file.oid.empty())
                        entries.back()["oid"] = file.oid;
                } else if (folders.insert(rest.substr(0, slash)).second) {
                    entries.push_back({{"type", "directory"}, {"path", prefix + rest.substr(0, slash)}});
                }
            }
        }
        const std::size_t cursor = request.has_param("cursor") ? std::stoul(request.get_param_value("cursor")) : 0;
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = cursor; i < entries.size() && i < cursor + pageSize; ++i)
            page.push_back(entries[i]);
        if (cursor + pageSize < entries.size()) {
            const std::string next = baseURL() + request.target.substr(0, request.target.find('?')) +
                                     "?cursor=" + std::to_string(cursor + pageSize);
            response.set_header("Link", "<" + next + ">; rel=\"next\"");
        }
        response.status = 200;
        response.set_content(page.dump(), "application/json");
        setLogged(entry, 200, response.body.size());
    }

    void serveFile(const httplib::Request &request, httplib::Response &response, File &file, std::size_t entry)
    {
        const std::size_t size = file.content.size();
        std::size_t start = 0;
        response.status = 200;
        const std::string range = request.get_header_value("Range");
        const std::string ifRange = request.get_header_value("If-Range");
        const bool validatorMatches = ifRange.empty() || (!file.etag.empty() && ifRange == file.etag) ||
                                      (!file.lastModified.empty() && ifRange == file.lastModified);
        if (range.starts_with("bytes=") && validatorMatches) {
            start = std::stoul(range.substr(6));
            if (start >= size) {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(size));
                setLogged(entry, 416, 0);
                return;
            }
            response.status = 206;
            response.set_header("Content-Range",
                                "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                    std::to_string(size));
        }
        if (!file.etag.empty())
            response.set_header("ETag", file.etag);
        if (!file.lastModified.empty())
            response.set_header("Last-Modified", file.lastModified);
        setLogged(entry, response.status, 0);

        std::size_t cutAfter = size - start;
        {
            std::lock_guard guard(m_lock);
            if (file.cuts > 0) {
                --file.cuts;
                cutAfter = static_cast<std::size_t>(static_cast<double>(size - start) * file.cutAt);
            }
        }
        auto body = std::make_shared<std::string>(file.content.substr(start));
        const auto pace = file.pace;
        response.set_content_provider(
            body->size(), file.contentType.c_str(),
            [this, body, cutAfter, pace, entry](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                if (m_stopping || offset >= cutAfter)
                    return false;
                const std::size_t chunk = std::min({length, std::size_t(16 * 1024), cutAfter - offset});
                // Counted before the write: the client may have read the last bytes
                // and the test the log before this thread runs on.
                addSent(entry, chunk);
                if (!sink.write(body->data() + offset, chunk))
                    return false;
                if (pace.count() > 0)
                    std::this_thread::sleep_for(pace);
                return true;
            });
    }

    LocalHttpServer m_local;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_lock; // guards everything below
    std::map<std::string, std::vector<std::string>> m_order;
    std::map<std::string, std::shared_ptr<File>> m_files;
    std::map<std::string, std::deque<Answer>> m_scripts;
    std::deque<Logged> m_log;
    std::size_t m_pageSize = 1000;
};
