#pragma once

#include "Platform/Core/Crypto.h"
#include "Support/LocalHttpServer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
// - "trickle": lists "openai_whisper-base.en/model.bin" and sends any file one byte every 200 ms;
// - listing pages just under the 8 MiB page cap, each generated as it streams:
//   "empties" ([{},{},...]: millions of entries), "longstring" ("config.json",
//   then an entry whose path is one string of nearly the whole page),
//   "nested" ("config.json" with a member nested millions of arrays deep),
//   "manykeys" ("config.json" with hundreds of thousands of members),
//   "widekept" (pages of wanted files with paths near the length limit, each
//   linking a next page) and "deepfull" (every folder holds a folder and then
//   3000 files, for ever);
// - "unsized": lists "openai_whisper-base.en/config.json" without a size and sends any file for 2 GB;
// - "unsizedweights": lists "openai_whisper-base.en/MelSpectrogram.mlmodelc/model.pt" the same way;
// - "announced": lists "openai_whisper-base.en/config.json" without a size and announces 3 GB for any file;
// - "emptyfiles": 99,000 empty files, each in a folder of its own below "pyannote_segmentation.mlmodelc";
// - "unsizedspeaker": both speaker models' weights without a size, each sent for 2 GiB;
// - "lastmissing": a speech model's files at their listed sizes, of which the last answers 404;
// - "broken": answers every listing and file with 500;
// - "slowspeaker": the speaker models' files listed at 64 KiB, sent one byte every 200 ms;
// - "bookkeeping": a model's file and, beside it, a file named `bookkeepingName`
//   (a speech model's folder in its own repository, the segmentation model's as a speaker shape);
// - "fine" (a speaker shape): both speaker models' marker files, served as listed.
// Files of "changed" and "mislisted" are served from `files`. The speaker
// models' repository (speakerRepo) is served as the shape `speakerShape` names.
// Every request is logged with its Host and Authorization headers; bodies
// count what went out.
class HostileHub
{
public:
    static constexpr std::int64_t hugeListingBytes = 500'000'000;
    static constexpr std::int64_t longBodyBytes = 2'000'000'000;
    static constexpr std::int64_t announcedBodyBytes = 3'000'000'000;
    // What each generated listing page of the shapes stays under: the clients' page cap.
    static constexpr std::size_t shapedPageBytes = 8 * 1024 * 1024 - 4096;
    static constexpr int deepFullFiles = 3000;
    static constexpr int emptyFiles = 99'000;
    static constexpr std::int64_t unsizedSpeakerBytes = std::int64_t(2) * 1024 * 1024 * 1024;
    static constexpr std::int64_t lastMissingBytes = 3 * 1024 * 1024;
    static constexpr const char *speakerRepo = "SonexaLabs/speaker-diarization-coreml";

    struct Logged
    {
        std::string path;
        std::string host;
        std::string authorization;
        std::string range;
    };

    // What "changed" and "mislisted" serve as "model.bin".
    std::string currentContent = std::string(1000, 'n');

    // The name "bookkeeping" lists beside a model's file.
    void setBookkeepingName(const std::string &name)
    {
        std::lock_guard guard(m_lock);
        m_bookkeepingName = name;
    }

    // The shape the speaker models' repository is served as.
    void setSpeakerShape(const std::string &shape)
    {
        std::lock_guard guard(m_lock);
        m_speakerShape = shape;
    }

    HostileHub()
    {
        m_local.server().Get(R"(/api/models/hostile/(\w+)/tree/main(/.*)?)",
                             [this](const httplib::Request &request, httplib::Response &response) {
            log(request);
            list(request, response, request.matches[1], request.matches[2].str());
        });
        m_local.server().Get(std::string("/api/models/") + speakerRepo + R"(/tree/main(/.*)?)",
                             [this](const httplib::Request &request, httplib::Response &response) {
            log(request);
            list(request, response, speakerShape(), request.matches[1].str());
        });
        m_local.server().Get(std::string("/") + speakerRepo + "/resolve/main/(.+)",
                             [this](const httplib::Request &request, httplib::Response &response) {
            const_cast<httplib::Request &>(request).ranges.clear();
            log(request);
            serve(request, response, speakerShape());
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
    std::string speakerShape() const
    {
        std::lock_guard guard(m_lock);
        return m_speakerShape;
    }

    std::string bookkeepingName() const
    {
        std::lock_guard guard(m_lock);
        return m_bookkeepingName;
    }

    // The files of a speech model as "lastmissing" lists them: the last one is not served.
    static std::vector<std::pair<std::string, std::int64_t>> lastMissingFiles()
    {
        return {{"openai_whisper-base.en/config.json", 100},
                {"openai_whisper-base.en/AudioEncoder.mlmodelc/weights/weight.bin", lastMissingBytes},
                {"openai_whisper-base.en/TextDecoder.mlmodelc/weights/weight.bin", lastMissingBytes}};
    }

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
            streamShapedPage(response, "[", [](std::size_t index) {
                return std::string(index ? "," : "") + R"({"type":"file","size":1,"path":"f)" + std::to_string(index) + "\"}";
            }, "]", 100'001);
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
        } else if (repo == "unsized" || repo == "announced") {
            page(response, nlohmann::json::array({{{"type", "file"}, {"path", "openai_whisper-base.en/config.json"}}}));
        } else if (repo == "unsizedweights") {
            page(response, nlohmann::json::array(
                               {{{"type", "file"}, {"path", "openai_whisper-base.en/MelSpectrogram.mlmodelc/model.pt"}}}));
        } else if (repo == "empties") {
            streamShapedPage(response, "[{}", [](std::size_t) { return std::string(",{}"); }, "]");
        } else if (repo == "longstring") {
            streamShapedPage(response, R"([{"type":"file","path":"config.json","size":1},{"type":"file","size":1,"path":")",
                             [](std::size_t) { return std::string(4096, 'a'); }, R"("}])");
        } else if (repo == "nested") {
            // Opened in the first half of the page, closed in the second.
            const std::size_t depth = shapedPageBytes / 2 - 64;
            streamShapedPage(response, R"([{"type":"file","path":"config.json","size":1,"x":)",
                             [depth](std::size_t offset) { return std::string(1, offset < depth ? '[' : ']'); }, "}]",
                             2 * depth);
        } else if (repo == "manykeys") {
            streamShapedPage(response, R"([{"type":"file","path":"config.json","size":1)",
                             [](std::size_t index) { return ",\"k" + std::to_string(index) + "\":0"; }, "}]");
        } else if (repo == "widekept") {
            const int cursor = request.has_param("cursor") ? std::stoi(request.get_param_value("cursor")) : 0;
            response.set_header("Link", "<" + here + "?cursor=" + std::to_string(cursor + 1) + ">; rel=\"next\"");
            // 15 folder names of 250 bytes: a path of about 3800 bytes, within the limits of a local path.
            std::string folders;
            for (int i = 0; i < 15; ++i)
                folders += std::string(250, 'w') + "/";
            streamShapedPage(response, "[", [folders, cursor](std::size_t index) {
                return std::string(index ? "," : "") + R"({"type":"file","size":1,"path":")" + folders + "p" +
                       std::to_string(cursor) + "f" + std::to_string(index) + "\"}";
            }, "]");
        } else if (repo == "deepfull") {
            const std::string below = folder.empty() ? "" : folder + "/";
            streamShapedPage(response, R"([{"type":"directory","path":")" + below + "d\"}", [below](std::size_t index) {
                return R"(,{"type":"file","size":1,"path":")" + below + "f" + std::to_string(index) + "\"}";
            }, "]", deepFullFiles);
        } else if (repo == "emptyfiles") {
            streamShapedPage(response, "[", [](std::size_t index) {
                return std::string(index ? "," : "") + R"({"type":"file","size":0,"path":"pyannote_segmentation.mlmodelc/d)" +
                       std::to_string(index) + "/f\"}";
            }, "]", emptyFiles);
        } else if (repo == "unsizedspeaker") {
            page(response, nlohmann::json::array({{{"type", "file"}, {"path", "pyannote_segmentation.mlmodelc/weights/weight.bin"}},
                                                  {{"type", "file"}, {"path", "wespeaker_v2.mlmodelc/weights/weight.bin"}}}));
        } else if (repo == "lastmissing") {
            nlohmann::json entries = nlohmann::json::array();
            for (const auto &[path, size] : lastMissingFiles())
                entries.push_back(file(path, size));
            page(response, entries);
        } else if (repo == "slowspeaker") {
            page(response, nlohmann::json::array({file("pyannote_segmentation.mlmodelc/coremldata.bin", 64 * 1024),
                                                  file("wespeaker_v2.mlmodelc/coremldata.bin", 64 * 1024)}));
        } else if (repo == "bookkeeping") {
            const std::string model = request.path.starts_with("/api/models/hostile/") ? "openai_whisper-base.en/"
                                                                                        : "pyannote_segmentation.mlmodelc/";
            page(response, nlohmann::json::array({file(model + "coremldata.bin", 2), file(model + bookkeepingName(), 2)}));
        } else if (repo == "fine") {
            page(response, nlohmann::json::array({file("pyannote_segmentation.mlmodelc/coremldata.bin", 2),
                                                  file("wespeaker_v2.mlmodelc/coremldata.bin", 2)}));
        } else if (repo == "broken") {
            response.status = 500;
            response.set_content("{}", "application/json");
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

    // `head`, then pieces made from their index (or, for a fixed count, from
    // their byte offset), then `tail`: as many pieces as fit below
    // shapedPageBytes, made as the page streams so that the server never holds
    // it whole.
    void streamShapedPage(httplib::Response &response, std::string head, std::function<std::string(std::size_t)> piece,
                          std::string tail, std::size_t count = 0)
    {
        struct Generator
        {
            std::string head, tail;
            std::function<std::string(std::size_t)> piece;
            std::size_t count = 0;
            std::size_t next = 0;
            std::size_t made = 0;
            bool done = false;
        };
        auto generator = std::make_shared<Generator>(Generator{std::move(head), std::move(tail), std::move(piece), count});
        response.set_chunked_content_provider("application/json", [this, generator](std::size_t, httplib::DataSink &sink) {
            Generator &g = *generator;
            if (m_stopping)
                return false;
            if (g.done) {
                sink.done();
                return true;
            }
            std::string chunk = g.next == 0 && g.made == 0 ? g.head : "";
            while (chunk.size() < 64 * 1024) {
                const bool counted = g.count > 0;
                if (counted && g.next >= g.count) {
                    chunk += g.tail;
                    g.done = true;
                    break;
                }
                std::string more = g.piece(g.next);
                if (!counted && g.made + chunk.size() + more.size() + g.tail.size() > shapedPageBytes) {
                    chunk += g.tail;
                    g.done = true;
                    break;
                }
                chunk += more;
                ++g.next;
            }
            g.made += chunk.size();
            m_bytesSent += static_cast<std::int64_t>(chunk.size());
            return sink.write(chunk.data(), chunk.size());
        });
    }

    // A body of 64 KiB pieces until `bytes` went out, generated as it streams;
    // with `announce`, its length is sent ahead as Content-Length.
    void streamFiller(httplib::Response &response, std::int64_t bytes, bool announce)
    {
        const auto provide = [this, bytes](std::size_t offset, httplib::DataSink &sink) {
            if (m_stopping || offset >= static_cast<std::size_t>(bytes))
                return false;
            const std::string piece(64 * 1024, 'x');
            m_bytesSent += static_cast<std::int64_t>(piece.size());
            return sink.write(piece.data(), piece.size());
        };
        if (announce)
            response.set_content_provider(static_cast<std::size_t>(bytes), "application/octet-stream",
                                          [provide](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                return provide(offset, sink);
            });
        else
            response.set_chunked_content_provider("application/octet-stream", provide);
    }

    void serve(const httplib::Request &request, httplib::Response &response, const std::string &repo)
    {
        if (repo == "unsized" || repo == "unsizedweights") {
            streamFiller(response, longBodyBytes, false);
        } else if (repo == "unsizedspeaker") {
            streamFiller(response, unsizedSpeakerBytes, false);
        } else if (repo == "lastmissing") {
            for (const auto &[path, size] : lastMissingFiles()) {
                if (request.path.ends_with(path) && path != lastMissingFiles().back().first)
                    response.set_content(std::string(static_cast<std::size_t>(size), 'w'), "application/octet-stream");
            }
            if (response.body.empty())
                response.status = 404;
        } else if (repo == "broken") {
            response.status = 500;
            response.set_content("{}", "application/json");
        } else if (repo == "bookkeeping" || repo == "fine") {
            m_bytesSent += 2;
            response.set_content("{}", "application/octet-stream");
        } else if (repo == "slowspeaker") {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this](std::size_t offset, httplib::DataSink &sink) {
                if (m_stopping || offset >= 64 * 1024)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ++m_bytesSent;
                return sink.write("s", 1);
            });
        } else if (repo == "announced") {
            streamFiller(response, announcedBodyBytes, true);
        } else if (repo == "long") {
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
    mutable std::mutex m_lock; // guards m_log, m_speakerShape and m_bookkeepingName
    std::vector<Logged> m_log;
    std::string m_speakerShape = "broken";
    std::string m_bookkeepingName = ".lumora-download";
};
