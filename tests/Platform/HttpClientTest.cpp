#include "Platform/Services/HttpClient.h"
#include "Support/LocalHttpServer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A server whose "/slow" trickles `chunks` pieces of 10 bytes, `gap` apart,
// and whose "/cut" promises 1000 bytes and sends 400.
class HttpClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.server().Get("/hello", [](const httplib::Request &, httplib::Response &response) {
            response.set_header("X-Thing", "one");
            response.set_header("ETag", "\"abc\"");
            response.set_content("hello body", "text/plain");
        });
        server.server().Get("/moved", [](const httplib::Request &, httplib::Response &response) {
            response.status = 302;
            response.set_header("Location", "/hello");
            response.set_content("redirect body", "text/plain");
        });
        server.server().Get("/slow", [this](const httplib::Request &, httplib::Response &response) {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this, sent = 0](std::size_t, httplib::DataSink &sink) mutable {
                if (stopping || sent == chunks) {
                    sink.done();
                    return true;
                }
                const auto resume = std::chrono::steady_clock::now() + (sent > 0 ? gap : 0ms);
                while (!stopping && std::chrono::steady_clock::now() < resume)
                    std::this_thread::sleep_for(5ms);
                ++sent;
                return sink.write("0123456789", 10);
            });
        });
        server.server().Get("/cut", [](const httplib::Request &, httplib::Response &response) {
            response.set_content_provider(1000, "application/octet-stream",
                                          [](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                if (offset >= 400)
                    return false;
                const std::string bytes(400, 'x');
                return sink.write(bytes.data(), bytes.size());
            });
        });
        server.start();
    }
    void TearDown() override
    {
        stopping = true;
        server.stop();
    }

    HttpClient::Request request(const std::string &path) const
    {
        HttpClient::Request made;
        made.url = server.baseURL() + path;
        return made;
    }

    LocalHttpServer server;
    std::atomic<bool> stopping{false};
    int chunks = 3;
    std::chrono::milliseconds gap{0};
};

TEST_F(HttpClientTest, StreamReportsTheFinalHeadThenTheBodyInPieces)
{
    std::vector<long> heads;
    std::string body;
    HttpClient::StreamHandler handler;
    handler.onResponse = [&](const HttpClient::ResponseHead &head) {
        heads.push_back(head.statusCode);
        EXPECT_EQ(head.headers.value("x-thing"), "one");
        EXPECT_TRUE(body.empty());
    };
    handler.onBody = [&](std::string_view bytes) { body.append(bytes); };
    const HttpClient::ResponseHead head = HttpClient::stream(request("/moved"), handler);
    EXPECT_EQ(heads, std::vector<long>{200});
    EXPECT_EQ(head.statusCode, 200);
    EXPECT_EQ(head.headers.value("ETag"), "\"abc\"");
    EXPECT_EQ(body, "hello body");

    const HttpClient::Response response = HttpClient::send(request("/hello"));
    EXPECT_EQ(response.body, "hello body");
    EXPECT_EQ(response.headers.value("X-THING"), "one");
}

TEST_F(HttpClientTest, ARefusedRedirectIsTheAnswerAndItsTargetIsNotAsked)
{
    std::atomic<int> targetHits{0};
    server.stop();
    LocalHttpServer target;
    target.server().Get("/hello", [&](const httplib::Request &, httplib::Response &response) {
        ++targetHits;
        response.set_content("hello body", "text/plain");
    });
    target.start();
    LocalHttpServer redirecting;
    redirecting.server().Get("/moved", [&](const httplib::Request &, httplib::Response &response) {
        response.status = 307;
        response.set_header("Location", target.baseURL() + "/hello");
        response.set_content("redirect body", "text/plain");
    });
    redirecting.start();

    HttpClient::Request request;
    request.url = redirecting.baseURL() + "/moved";
    request.redirects = HttpClient::Redirects::refuse;
    const HttpClient::Response refused = HttpClient::send(request);
    EXPECT_EQ(refused.statusCode, 307);
    EXPECT_EQ(refused.body, "redirect body");
    EXPECT_EQ(refused.headers.value("Location"), target.baseURL() + "/hello");
    EXPECT_EQ(targetHits, 0);

    request.redirects = HttpClient::Redirects::follow;
    const HttpClient::Response followed = HttpClient::send(request);
    EXPECT_EQ(followed.statusCode, 200);
    EXPECT_EQ(followed.body, "hello body");
    EXPECT_EQ(targetHits, 1);
}

TEST_F(HttpClientTest, HandlerFailureAbandonsTheExchangeAndIsThrown)
{
    HttpClient::StreamHandler handler;
    handler.onBody = [](std::string_view) { throw std::runtime_error("disk full"); };
    try {
        HttpClient::stream(request("/hello"), handler);
        FAIL() << "no error";
    } catch (const HttpError &) {
        FAIL() << "the transfer error replaced the handler's";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "disk full");
    }
}

TEST_F(HttpClientTest, FailuresCarryTheirURLLoadingCodeAndCause)
{
    LocalHttpServer closed;
    closed.start();
    const std::string closedURL = closed.baseURL() + "/";
    closed.stop();

    const std::vector<std::pair<std::string, long>> cases = {
        {server.baseURL() + "/cut", HttpError::networkConnectionLost},
        {closedURL, HttpError::cannotConnectToHost},
        {"http://no-such-host.invalid/", HttpError::cannotFindHost},
    };
    for (const auto &[url, code] : cases) {
        SCOPED_TRACE(url);
        HttpClient::Request made;
        made.url = url;
        try {
            HttpClient::send(made);
            ADD_FAILURE() << "no error";
        } catch (const HttpError &error) {
            EXPECT_EQ(error.domain(), PlatformError::urlLoadingDomain);
            EXPECT_EQ(error.code(), code);
            ASSERT_TRUE(error.underlying());
            EXPECT_EQ(error.underlying()->domain(), PlatformError::curlDomain);
        }
    }
}

TEST_F(HttpClientTest, IdleTimeOutEndsOnlyAQuietTransfer)
{
    // Steady bytes for longer than the idle limit: the transfer completes. The
    // limit and the transfer stretch with a sanitizer's slowdown; the gaps between
    // bytes do not.
    chunks = 6 * sanitizerSlowdown;
    gap = 100ms;
    HttpClient::Request steady = request("/slow");
    steady.idleTimeout = timeForLiveProgram(400ms);
    EXPECT_EQ(HttpClient::send(steady).body.size(), std::size_t(chunks) * 10);

    // A pause longer than the limit: timed out well before the pause ends.
    chunks = 2;
    gap = timeForLiveProgram(3s);
    HttpClient::Request quiet = request("/slow");
    quiet.idleTimeout = timeForLiveProgram(300ms);
    const auto started = std::chrono::steady_clock::now();
    try {
        HttpClient::send(quiet);
        FAIL() << "no error";
    } catch (const HttpError &error) {
        EXPECT_EQ(error.code(), HttpError::timedOut);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, timeForLiveProgram(2s));
}

TEST_F(HttpClientTest, CancellingEndsATransferPromptly)
{
    chunks = 2;
    gap = 5s;
    StopSignal cancel;
    HttpClient::Request waiting = request("/slow");
    waiting.cancel = &cancel;
    std::chrono::steady_clock::time_point requested;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        requested = std::chrono::steady_clock::now();
        cancel.request();
    });
    try {
        HttpClient::send(waiting);
        ADD_FAILURE() << "no error";
    } catch (const HttpError &error) {
        EXPECT_EQ(error.code(), HttpError::cancelled);
    }
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_LT(ended - requested, 500ms);
}

} // namespace
