#include "SuperUserFixture.h"

#include "Platform/Core/Crypto.h"
#include "Security/KeychainStore.h"
#include "Support/LocalHttpServer.h"
#include "Support/TestSupport.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using AnalysisState = SuperUserViewModel::AnalysisState;
using Strings = std::vector<std::string>;

// The instructions the service gets, with OWNER where the owner's name goes.
const std::string systemTemplate =
    "You analyze meeting transcripts. Respond with ONLY valid JSON (no markdown code fences) in this exact format:\n"
    "{\"meetingName\": \"...\", \"summary\": \"...\", \"ownerActionItems\": [\"...\", \"...\"], \"othersActionItems\": [\"...\", \"...\"]}\n"
    "\n"
    "meetingName: A concise title for the meeting, 15 words or fewer. If there is only one other attendee (excluding OWNER), prefix with \"Firstname Lastname 1:1:\" followed by the topic. Example: \"Tova Renik 1:1: Q2 Budget Review\".\n"
    "\n"
    "summary: Write a DETAILED and COMPREHENSIVE account of the meeting. This is NOT a brief summary — it should be a thorough writeup that captures the full substance of the discussion. Structure it with multiple sections using markdown headers (##). Include:\n"
    "- Key topics discussed with specifics (names, numbers, dates mentioned)\n"
    "- Decisions made and their rationale\n"
    "- Different viewpoints or concerns raised by participants\n"
    "- Context and background information referenced\n"
    "- Technical details, proposals, or plans discussed\n"
    "- Timeline or milestone references\n"
    "- Any risks, blockers, or open questions identified\n"
    "Write at least 3-5 substantial paragraphs. Err on the side of too much detail rather than too little.\n"
    "\n"
    "ownerActionItems: Action items, tasks, follow-ups, and commitments specifically for OWNER (the app owner, labeled \"You\" in the transcript). Include deadlines if mentioned. If none, return empty array.\n"
    "\n"
    "othersActionItems: Action items, tasks, follow-ups, and commitments for ALL other participants. Prefix each item with the person's name if identifiable. Include deadlines if mentioned. If none, return empty array.";

std::string expectedSystemMessage(const std::string &owner)
{
    std::string text = systemTemplate;
    for (std::size_t at = text.find("OWNER"); at != std::string::npos; at = text.find("OWNER", at + owner.size()))
        text.replace(at, 5, owner);
    return text;
}

// The message of a successful answer: `content` as the first choice's text.
std::string answerWith(const std::string &content)
{
    return Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", content}}}}})}}
        .dump();
}

const std::string goodAnalysis =
    R"({"meetingName": "Budget 1:1", "summary": "## Budget\nWe agreed.", "ownerActionItems": ["Send the sheet"],)"
    R"( "othersActionItems": ["Tova: review", "Tova: review"]})";

// A stand-in of the chat-completion service on 127.0.0.1 that records every
// request and answers with what the test set, after `delay`.
class ChatStandIn
{
public:
    struct Recorded
    {
        std::string method;
        std::string path;
        std::string authorization;
        std::string contentType;
        std::size_t headerCount = 0;
        std::string body;
    };

    ChatStandIn()
    {
        const auto handle = [this](const httplib::Request &request, httplib::Response &response) {
            int status;
            std::string body;
            std::string location;
            std::chrono::milliseconds delay;
            {
                std::lock_guard guard(m_lock);
                m_requests.push_back({request.method, request.path, request.get_header_value("Authorization"),
                                      request.get_header_value("Content-Type"), request.headers.size(),
                                      request.body});
                status = m_status;
                body = m_body;
                location = m_location;
                delay = m_delay;
            }
            std::unique_lock wait(m_lock);
            m_released.wait_for(wait, delay, [this] { return m_stopping; });
            response.status = status;
            if (!location.empty())
                response.set_header("Location", location);
            response.set_content(body, status == 200 ? "application/json" : "text/html");
        };
        m_server.server().Post(".*", handle);
        m_server.server().Get(".*", handle);
        m_server.start();
    }

    ~ChatStandIn()
    {
        {
            std::lock_guard guard(m_lock);
            m_stopping = true;
        }
        m_released.notify_all();
        m_server.stop();
    }

    void answer(int status, std::string body, std::chrono::milliseconds delay = 0ms, std::string location = {})
    {
        std::lock_guard guard(m_lock);
        m_status = status;
        m_body = std::move(body);
        m_delay = delay;
        m_location = std::move(location);
    }

    std::vector<Recorded> requests() const
    {
        std::lock_guard guard(m_lock);
        return m_requests;
    }

    std::string baseURL() const { return m_server.baseURL(); }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_released;
    bool m_stopping = false;
    std::vector<Recorded> m_requests;
    int m_status = 200;
    std::string m_body = answerWith(goodAnalysis);
    std::string m_location;
    std::chrono::milliseconds m_delay{0};
    LocalHttpServer m_server;
};

// A workspace model whose analyses go to the stand-in, with a key account of
// its own in the session's real keyring.
class MeetingAnalysis : public SuperUserFixture
{
protected:
    void SetUp() override
    {
        const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus)
            GTEST_SKIP() << "no D-Bus session bus (run under scripts/with-desktop)";
        model = analysisModel(service.baseURL());
    }

    void TearDown() override { KeychainStore::remove(account); }

    std::unique_ptr<SuperUserViewModel> analysisModel(const std::string &baseURL)
    {
        ChatCompletionClient chat;
        chat.baseURL = baseURL;
        chat.timeout = 2s;
        return std::make_unique<SuperUserViewModel>(
            SuperUserViewModel::Services{store, queue, encryptor, clock, root.path(), defaults, chat, account});
    }

    // A transcribed meeting, loaded and selected.
    std::int64_t selectedMeeting(const std::string &startTime = "2025-03-03T13:05:00Z")
    {
        const std::int64_t id = meeting(startTime);
        insertTranscript(id, 0, "Let us look at the budget.", "You");
        insertTranscript(id, 4, "I will review it.", "Others");
        model->loadData();
        model->selectMeeting(recording(id));
        return id;
    }

    // Starts an analysis and waits for its outcome.
    AnalysisState analyzed()
    {
        model->analyzeMeeting();
        EXPECT_EQ(model->analysisState(), AnalysisState::analyzing());
        EXPECT_TRUE(waitUntil([&] { return model->analysisState().kind != AnalysisState::Kind::analyzing; }, 10s));
        return model->analysisState();
    }

    std::int64_t storedRows(std::int64_t id)
    {
        return scalar("SELECT COUNT(*) FROM superMeetingSummary WHERE audioSegmentId = " + std::to_string(id));
    }

    std::string account = "lumora_test_" + Crypto::toHex(Crypto::randomBytes(6));
    std::string key = "sk-test-" + Crypto::toHex(Crypto::randomBytes(12)) + "wxyz";
    ChatStandIn service;
};

TEST_F(MeetingAnalysis, TheRequestCarriesTheKeyTheBodyAndBothMessages)
{
    ASSERT_TRUE(KeychainStore::set(key, account));
    const struct
    {
        bool withOwner;
        bool withAttendees;
        std::string owner;
        std::string attendees;
    } cases[] = {
        {true, true, "Dana Pell", "Dana Pell, Tova Renik"},
        {false, true, "the meeting owner", "Tova Renik"},
        {true, false, "Dana Pell", "Unknown attendees"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attendees);
        EXPECT_TRUE(db.execute("DELETE FROM superAttendee"));
        const std::int64_t owner = c.withOwner ? contact("Dana Pell", std::nullopt, std::nullopt, true) : 0;
        const std::int64_t id = selectedMeeting();
        if (c.withAttendees) {
            if (owner)
                db.linkAttendeeToMeeting(id, owner);
            db.linkAttendeeToMeeting(id, contact("Tova Renik"));
            model->loadData();
            model->selectMeeting(recording(id));
        }
        const std::string transcript = model->formattedTranscript();
        ASSERT_EQ(analyzed(), AnalysisState::completed());

        const ChatStandIn::Recorded request = service.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/v1/chat/completions");
        EXPECT_EQ(request.authorization, "Bearer " + key);
        EXPECT_EQ(request.contentType, "application/json");
        const Json body = Json::parse(request.body);
        EXPECT_EQ(request.body, body.dump()) << "the body is compact";
        EXPECT_EQ(body.size(), 4u);
        EXPECT_EQ(body["model"], "gpt-5-mini");
        EXPECT_TRUE(body["max_completion_tokens"].is_number_integer());
        EXPECT_EQ(body["max_completion_tokens"], 16384);
        EXPECT_TRUE(body["temperature"].is_number_integer());
        EXPECT_EQ(body["temperature"], 1);
        ASSERT_EQ(body["messages"].size(), 2u);
        EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", expectedSystemMessage(c.owner)}}));
        EXPECT_EQ(body["messages"][1],
                  (Json{{"role", "user"},
                        {"content", "Meeting owner (You): " + c.owner + "\nAll attendees: " + c.attendees +
                                        "\n\n---\n\n" + transcript}}));
    }
}

TEST_F(MeetingAnalysis, AnswersGiveTheirStateAndStoredRow)
{
    ASSERT_TRUE(KeychainStore::set(key, account));
    const std::string plain = R"({"meetingName": "Plan", "summary": "S", "ownerActionItems": ["a"], )"
                              R"("othersActionItems": ["b"]})";
    const std::string html = "<html><body>Internal Server Error</body></html>";
    struct Stored
    {
        std::string name;
        std::string summary;
        Strings owner;
        Strings others;
    };
    const struct
    {
        const char *what;
        int status;
        std::string body;
        std::optional<std::string> error; // else completed
        Stored stored;
    } cases[] = {
        {"bare JSON", 200, answerWith(goodAnalysis), {},
         {"Budget 1:1", "## Budget\nWe agreed.", {"Send the sheet"}, {"Tova: review", "Tova: review"}}},
        {"json fence", 200, answerWith("```json\n" + plain + "\n```"), {}, {"Plan", "S", {"a"}, {"b"}}},
        {"plain fence", 200, answerWith("```\n" + plain + "\n```"), {}, {"Plan", "S", {"a"}, {"b"}}},
        {"fence before braces", 200, answerWith("{x} ```json\n" + plain + "``` {y}"), {}, {"Plan", "S", {"a"}, {"b"}}},
        {"sentences around", 200, answerWith("Here it is: " + plain + " Hope this helps."), {},
         {"Plan", "S", {"a"}, {"b"}}},
        {"snake case", 200,
         answerWith(R"({"meeting_name": "Sync", "summary": "S", "owner_action_items": ["o"], )"
                    R"("others_action_items": ["x", "y"]})"),
         {}, {"Sync", "S", {"o"}, {"x", "y"}}},
        {"one list only", 200, answerWith(R"({"meetingName": "Sync", "summary": "S", "actionItems": ["o"]})"), {},
         {"Sync", "S", {"o"}, {}}},
        {"no summary, mixed list", 200,
         answerWith(R"({"meeting_name": 7, "ownerActionItems": ["o", 1], "action_items": ["p"]})"), {},
         {"Meeting", "", {"p"}, {}}},
        {"upper-case after the fence", 200, answerWith("```JSON\n" + plain + "\n```"),
         "LLM response was not valid JSON. Try re-analyzing.", {}},
        {"braces reversed", 200, answerWith("} no object here {"), "LLM response was not valid JSON. Try re-analyzing.",
         {}},
        {"a list, not an object", 200, answerWith(R"(["a"])"), "LLM response was not valid JSON. Try re-analyzing.",
         {}},
        {"no choices", 200, R"({"choices": []})", "Failed to parse API response", {}},
        {"not JSON", 200, "<html/>", "Failed to parse API response", {}},
        {"service message", 401, R"({"error": {"message": "Incorrect API key provided."}})",
         "Incorrect API key provided.", {}},
        {"HTML error", 500, html, "API error (500)", {}},
        {"redirect", 302, "", "API error (302)", {}},
    };
    int minute = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        service.answer(c.status, c.body, 0ms, c.status == 302 ? service.baseURL() + "/elsewhere" : "");
        const std::int64_t id = selectedMeeting("2025-03-03T13:" + std::to_string(10 + minute++) + ":00Z");
        const std::size_t before = service.requests().size();
        const AnalysisState state = analyzed();
        EXPECT_EQ(service.requests().size(), before + 1) << "one request, no redirect followed";
        const std::optional<MeetingSummaryRecord> row = db.getMeetingSummary(id);
        if (c.error) {
            EXPECT_EQ(state, AnalysisState::error(*c.error));
            EXPECT_FALSE(row);
            EXPECT_FALSE(model->meetingSummary());
            EXPECT_EQ(model->meetingNames().count(id), 0u);
            continue;
        }
        EXPECT_EQ(state, AnalysisState::completed());
        ASSERT_TRUE(row);
        EXPECT_EQ(row->meetingName, c.stored.name);
        EXPECT_EQ(row->summary, c.stored.summary);
        EXPECT_EQ(row->ownerActionItems, c.stored.owner);
        EXPECT_EQ(row->othersActionItems, c.stored.others);
        const Json actionItems = Json::parse(text("SELECT actionItems FROM superMeetingSummary WHERE audioSegmentId = " +
                                                  std::to_string(id)));
        EXPECT_EQ(actionItems, (Json{{"owner", c.stored.owner}, {"others", c.stored.others}}));
        ASSERT_TRUE(model->meetingSummary());
        EXPECT_EQ(model->meetingSummary()->meetingName, c.stored.name);
        EXPECT_EQ(model->meetingNames().at(id), c.stored.name);
        EXPECT_EQ(model->displayMeetingName(), c.stored.name);
    }
}

TEST_F(MeetingAnalysis, OversizedAnswersAreRefusedAndLongTextsCapped)
{
    ASSERT_TRUE(KeychainStore::set(key, account));
    const std::string ellipsis = "\u2026";

    // An answer past the cap is refused without being read whole.
    service.answer(200, answerWith(std::string(5 * 1024 * 1024, 'a')));
    selectedMeeting("2025-03-03T13:10:00Z");
    EXPECT_EQ(analyzed(), AnalysisState::error("The answer is longer than the 4194304 bytes allowed for it"));

    // A service message of a megabyte is shown cut.
    service.answer(401, R"({"error": {"message": ")" + std::string(1024 * 1024, 'm') + R"("}})");
    selectedMeeting("2025-03-03T13:11:00Z");
    EXPECT_EQ(analyzed(), AnalysisState::error(std::string(500, 'm') + ellipsis));

    // An analysis of oversized texts is stored and shown cut.
    const Strings items(150, std::string(2000, 'i'));
    const Json analysis = {{"meetingName", std::string(300, 'n')}, {"summary", std::string(60000, 's')},
                           {"ownerActionItems", items}, {"othersActionItems", Strings{"short"}}};
    service.answer(200, answerWith(analysis.dump()));
    const std::int64_t id = selectedMeeting("2025-03-03T13:12:00Z");
    EXPECT_EQ(analyzed(), AnalysisState::completed());
    const std::optional<MeetingSummaryRecord> row = db.getMeetingSummary(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->meetingName, std::string(200, 'n') + ellipsis);
    EXPECT_EQ(row->summary, std::string(50000, 's') + ellipsis);
    EXPECT_EQ(row->ownerActionItems, Strings(100, std::string(1000, 'i') + ellipsis));
    EXPECT_EQ(row->othersActionItems, Strings{"short"});
    EXPECT_EQ(model->meetingNames().at(id), row->meetingName);
}

TEST_F(MeetingAnalysis, TransportFailuresShowTheSystemsDescription)
{
    ASSERT_TRUE(KeychainStore::set(key, account));
    selectedMeeting();
    service.answer(200, answerWith(goodAnalysis), 5s);
    EXPECT_EQ(analyzed(), AnalysisState::error("The request timed out."));

    // A port that nobody listens on.
    std::string closedURL;
    {
        LocalHttpServer closed;
        closed.start();
        closedURL = closed.baseURL();
    }
    model = analysisModel(closedURL);
    selectedMeeting("2025-03-04T13:05:00Z");
    EXPECT_EQ(analyzed(), AnalysisState::error("Could not connect to the server."));
}

TEST_F(MeetingAnalysis, PreconditionsStopBeforeTheRequest)
{
    model->analyzeMeeting();
    EXPECT_EQ(model->analysisState(), AnalysisState::idle());

    // No transcript: the message comes before the key is even looked at (a key
    // in the old settings place stays there).
    defaults.set(account, key);
    model->selectMeeting(recording(meeting("2025-03-05T09:00:00Z")));
    model->analyzeMeeting();
    EXPECT_EQ(model->analysisState(), AnalysisState::error("No transcript available to analyze"));
    EXPECT_EQ(defaults.string(account), key);
    EXPECT_FALSE(KeychainStore::get(account));
    defaults.remove(account);

    selectedMeeting();
    model->analyzeMeeting();
    EXPECT_EQ(model->analysisState(), AnalysisState::error("API key not set. Add it in Settings > Meetings."));
    KeychainStore::set("", account);
    model->analyzeMeeting();
    EXPECT_EQ(model->analysisState(), AnalysisState::error("API key not set. Add it in Settings > Meetings."));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(MeetingAnalysis, AKeyLeftInTheSettingsMovesToTheKeyringAndIsUsed)
{
    defaults.set(account, key);
    selectedMeeting();
    EXPECT_EQ(analyzed(), AnalysisState::completed());
    EXPECT_EQ(KeychainStore::get(account), key);
    EXPECT_FALSE(defaults.string(account));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].authorization, "Bearer " + key);
}

TEST_F(MeetingAnalysis, ReanalysingKeepsTheStoredRowUntilANewOneReplacesIt)
{
    ASSERT_TRUE(KeychainStore::set(key, account));
    const std::int64_t id = selectedMeeting();
    summary(id, "Earlier name");
    model->selectMeeting(recording(id));
    ASSERT_EQ(model->analysisState(), AnalysisState::completed());

    service.answer(500, "down");
    model->reanalyzeMeeting();
    EXPECT_FALSE(model->meetingSummary());
    EXPECT_EQ(model->analysisState(), AnalysisState::analyzing());
    EXPECT_EQ(db.getMeetingSummary(id)->meetingName, "Earlier name");
    ASSERT_TRUE(waitUntil([&] { return model->analysisState().kind == AnalysisState::Kind::error; }));
    EXPECT_EQ(model->analysisState(), AnalysisState::error("API error (500)"));
    EXPECT_EQ(db.getMeetingSummary(id)->meetingName, "Earlier name");
    model->selectMeeting(recording(id));
    EXPECT_EQ(model->meetingSummary()->meetingName, "Earlier name");
    EXPECT_EQ(model->analysisState(), AnalysisState::completed());

    service.answer(200, answerWith(goodAnalysis));
    model->reanalyzeMeeting();
    ASSERT_TRUE(waitUntil([&] { return model->analysisState() == AnalysisState::completed(); }));
    EXPECT_EQ(storedRows(id), 1);
    EXPECT_EQ(db.getMeetingSummary(id)->meetingName, "Budget 1:1");
    EXPECT_EQ(model->meetingNames().at(id), "Budget 1:1");
}

TEST_F(MeetingAnalysis, AnOutcomeShowsOnlyUnderItsOwnMeeting)
{
    ASSERT_TRUE(KeychainStore::set(key, account));
    const std::int64_t first = selectedMeeting();
    const std::int64_t second = meeting("2025-03-04T13:05:00Z");

    model->analyzeMeeting();
    model->selectMeeting(recording(second));
    ASSERT_TRUE(waitUntil([&] { return model->meetingNames().count(first) == 1; }));
    EXPECT_EQ(model->meetingNames().at(first), "Budget 1:1");
    EXPECT_FALSE(model->meetingSummary());
    EXPECT_EQ(model->analysisState(), AnalysisState::idle());

    // A failure of the first meeting's analysis leaves the second's state alone;
    // the second's own analysis, asked after the first was answered, shows.
    model->selectMeeting(recording(first));
    service.answer(500, "down");
    model->analyzeMeeting();
    model->selectMeeting(recording(second));
    ASSERT_TRUE(waitUntil([&] { return service.requests().size() == 2; }));
    service.answer(200, answerWith(R"({"meetingName": "Second", "summary": "", "ownerActionItems": [], )"
                                   R"("othersActionItems": []})"),
                   100ms);
    insertTranscript(second, 0, "Hello.");
    model->selectMeeting(recording(second));
    EXPECT_EQ(analyzed(), AnalysisState::completed());
    EXPECT_EQ(model->meetingSummary()->meetingName, "Second");
}

TEST_F(MeetingAnalysis, AResultThatCannotBeStoredIsAnError)
{
    ASSERT_TRUE(KeychainStore::set(key, account));
    const std::int64_t id = selectedMeeting();
    ASSERT_TRUE(db.execute("DROP TABLE superMeetingSummary"));
    EXPECT_EQ(analyzed(), AnalysisState::error("Failed to save the analysis. Try re-analyzing."));
    EXPECT_FALSE(model->meetingSummary());
    EXPECT_EQ(model->meetingNames().count(id), 0u);
}

TEST_F(MeetingAnalysis, AResultArrivingAfterTheWindowClosedIsStillStored)
{
    ASSERT_TRUE(KeychainStore::set(key, account));
    const std::int64_t id = selectedMeeting();
    service.answer(200, answerWith(goodAnalysis), 300ms);
    model->analyzeMeeting();
    model.reset();
    EXPECT_TRUE(waitUntil([&] { return storedRows(id) == 1; }));
}

TEST_F(MeetingAnalysis, TheKeyIsNeverShownWhole)
{
    ASSERT_TRUE(KeychainStore::set(key, account));
    selectedMeeting();
    std::vector<std::string> states;
    QObject::connect(model.get(), &SuperUserViewModel::analysisStateChanged, model.get(),
                     [&] { states.push_back(model->analysisState().message); });

    // A redirect would carry the key elsewhere: it is an error, and the other
    // address hears nothing.
    ChatStandIn elsewhere;
    service.answer(307, "", 0ms, elsewhere.baseURL() + "/v1/chat/completions");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const AnalysisState redirected = analyzed();
    service.answer(401, Json{{"error", {{"message", "Incorrect API key provided: " + key + "."}}}}.dump());
    const AnalysisState echoed = analyzed();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(redirected, AnalysisState::error("API error (307)"));
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(echoed, AnalysisState::error("Incorrect API key provided: \u2026wxyz."));
    EXPECT_EQ(out.find(key), std::string::npos);
    EXPECT_EQ(err.find(key), std::string::npos);
    for (const std::string &state : states)
        EXPECT_EQ(state.find(key), std::string::npos) << state;
}

TEST(MeetingAnalysisText, LongTranscriptsKeepTheirEnds)
{
    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"; // one character
    const std::string flag = "\U0001F1FA\U0001F1F8";                                           // one character
    const std::string marker = "\n\n[... middle portion omitted for length ...]\n\n";
    const struct
    {
        const char *what;
        std::string text;
        std::string sent;
    } cases[] = {
        {"180,001 characters", family + std::string(179999, 'a') + flag,
         family + std::string(89999, 'a') + marker + std::string(89999, 'a') + flag},
        {"exactly 180,000", family + std::string(179998, 'a') + flag, family + std::string(179998, 'a') + flag},
        {"many bytes, few characters", [&] {
             std::string text;
             for (int i = 0; i < 100000; ++i)
                 text += family;
             return text;
         }(),
         {}},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChatCompletionClient::capTranscript(c.text), c.sent.empty() ? c.text : c.sent);
    }
}

TEST(MeetingAnalysisText, TheAddressComesFromTheEnvironmentWhenSet)
{
    ScopedEnvironment environment;
    environment.unset("LUMORA_CHAT_URL");
    EXPECT_EQ(ChatCompletionClient::configuredBaseURL(), LUMORA_CHAT_URL_DEFAULT);
    environment.set("LUMORA_CHAT_URL", "");
    EXPECT_EQ(ChatCompletionClient::configuredBaseURL(), LUMORA_CHAT_URL_DEFAULT);
    environment.set("LUMORA_CHAT_URL", "http://127.0.0.1:9/base/");
    EXPECT_EQ(ChatCompletionClient::configured().address(), "http://127.0.0.1:9/base/v1/chat/completions");
}

TEST(MeetingAnalysisText, KeysInMessagesAreShortened)
{
    const struct
    {
        const char *text;
        const char *secret;
        const char *shown;
    } cases[] = {
        {"bad key sk-abcdefgh1234 here, sk-abcdefgh1234", "sk-abcdefgh1234", "bad key \u20261234 here, \u20261234"},
        {"short key abc", "abc", "short key \u2026"},
        {"no key", "sk-abcdefgh1234", "no key"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ChatCompletionClient::concealing(c.text, c.secret), c.shown);
}

} // namespace
