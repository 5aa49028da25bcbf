#include "Views/ChatCompletionClient.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/PlatformError.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Services/HttpClient.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>

namespace {

using Json = nlohmann::json;

constexpr std::string_view logCategory = "SuperUser";
constexpr std::string_view omissionMarker = "\n\n[... middle portion omitted for length ...]\n\n";

// The instructions around the owner's name, which goes between the pieces.
constexpr std::string_view systemBeforeOwner =
    "You analyze meeting transcripts. Respond with ONLY valid JSON (no markdown code fences) in this exact format:\n"
    "{\"meetingName\": \"...\", \"summary\": \"...\", \"ownerActionItems\": [\"...\", \"...\"], \"othersActionItems\": [\"...\", \"...\"]}\n"
    "\n"
    "meetingName: A concise title for the meeting, 15 words or fewer. If there is only one other attendee (excluding ";
constexpr std::string_view systemBetweenOwners =
    "), prefix with \"Firstname Lastname 1:1:\" followed by the topic. Example: \"Tova Renik 1:1: Q2 Budget Review\".\n"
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
    "ownerActionItems: Action items, tasks, follow-ups, and commitments specifically for ";
constexpr std::string_view systemAfterOwner =
    " (the app owner, labeled \"You\" in the transcript). Include deadlines if mentioned. If none, return empty array.\n"
    "\n"
    "othersActionItems: Action items, tasks, follow-ups, and commitments for ALL other participants. Prefix each item with the person's name if identifiable. Include deadlines if mentioned. If none, return empty array.";

PlatformError answerError(long code, const std::string &text)
{
    return PlatformError(ChatCompletionClient::errorDomain, code,
                         ChatCompletionClient::capText(text, ChatCompletionClient::maxErrorCharacters));
}

std::vector<std::string> cappedItems(std::vector<std::string> items)
{
    if (items.size() > ChatCompletionClient::maxActionItems)
        items.resize(ChatCompletionClient::maxActionItems);
    for (std::string &item : items)
        item = ChatCompletionClient::capText(item, ChatCompletionClient::maxActionItemCharacters);
    return items;
}

// What is shown and stored of an analysis.
ChatCompletionClient::Analysis capped(ChatCompletionClient::Analysis analysis)
{
    analysis.meetingName = ChatCompletionClient::capText(analysis.meetingName, ChatCompletionClient::maxNameCharacters);
    analysis.summary = ChatCompletionClient::capText(analysis.summary, ChatCompletionClient::maxSummaryCharacters);
    analysis.ownerActionItems = cappedItems(std::move(analysis.ownerActionItems));
    analysis.othersActionItems = cappedItems(std::move(analysis.othersActionItems));
    return analysis;
}

// The text without white space (Unicode's White_Space, line breaks included) at either end.
std::string trimmedWhiteSpace(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seenContent = false;
    for (std::size_t at = 0; at < text.size();) {
        const UnicodeText::Step step = UnicodeText::decode(text, at);
        const bool space = step.codePoint && UnicodeText::isWhiteSpace(*step.codePoint);
        if (!space) {
            if (!seenContent)
                begin = at;
            seenContent = true;
            end = step.next;
        }
        at = step.next;
    }
    return seenContent ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::optional<std::string> stringMember(const Json &object, const char *name)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The member as strings when it is an array whose every element is a string.
std::optional<std::vector<std::string>> stringsMember(const Json &object, const char *name)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_array())
        return std::nullopt;
    std::vector<std::string> strings;
    for (const Json &element : *found) {
        if (!element.is_string())
            return std::nullopt;
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

std::vector<std::string> firstStrings(const Json &object, const char *name, const char *otherName)
{
    if (std::optional<std::vector<std::string>> strings = stringsMember(object, name))
        return *strings;
    return stringsMember(object, otherName).value_or(std::vector<std::string>());
}

// The message text of the first choice of a 200 answer.
std::optional<std::string> messageContent(const std::string &body)
{
    const Json answer = Json::parse(body, nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() || !choices->front().is_object())
        return std::nullopt;
    const auto message = choices->front().find("message");
    if (message == choices->front().end() || !message->is_object())
        return std::nullopt;
    return stringMember(*message, "content");
}

// The service's own message in an error answer, when it gives one.
std::optional<std::string> serviceErrorMessage(const std::string &body)
{
    const Json answer = Json::parse(body, nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object())
        return std::nullopt;
    return stringMember(*error, "message");
}

} // namespace

std::string ChatCompletionClient::configuredBaseURL()
{
    const char *override = std::getenv("LUMORA_CHAT_URL");
    if (override && *override)
        return override;
    return LUMORA_CHAT_URL_DEFAULT;
}

ChatCompletionClient ChatCompletionClient::configured()
{
    ChatCompletionClient client;
    client.baseURL = configuredBaseURL();
    return client;
}

std::string ChatCompletionClient::address() const
{
    std::string base = baseURL;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/v1/chat/completions";
}

std::string ChatCompletionClient::systemMessage(const std::string &ownerName)
{
    std::string message(systemBeforeOwner);
    message += ownerName;
    message += systemBetweenOwners;
    message += ownerName;
    message += systemAfterOwner;
    return message;
}

std::string ChatCompletionClient::userMessage(const std::string &transcript,
                                              const std::vector<std::string> &attendeeNames,
                                              const std::string &ownerName)
{
    std::string attendees;
    for (const std::string &name : attendeeNames)
        attendees += (attendees.empty() ? "" : ", ") + name;
    if (attendeeNames.empty())
        attendees = "Unknown attendees";
    return "Meeting owner (You): " + ownerName + "\nAll attendees: " + attendees + "\n\n---\n\n" + transcript;
}

std::string ChatCompletionClient::requestBody(const std::string &transcript,
                                              const std::vector<std::string> &attendeeNames,
                                              const std::string &ownerName)
{
    const Json body = {
        {"model", "gpt-5-mini"},
        {"max_completion_tokens", 16384},
        {"temperature", 1},
        {"messages",
         Json::array({Json{{"role", "system"}, {"content", systemMessage(ownerName)}},
                      Json{{"role", "user"}, {"content", userMessage(transcript, attendeeNames, ownerName)}}})},
    };
    return body.dump();
}

ChatCompletionClient::Analysis ChatCompletionClient::analyze(const std::string &apiKey,
                                                             const std::string &transcript,
                                                             const std::vector<std::string> &attendeeNames,
                                                             const std::string &ownerName) const
{
    HttpClient::Request request;
    request.method = "POST";
    request.url = address();
    request.headers = {{"Authorization", "Bearer " + apiKey}, {"Content-Type", "application/json"}};
    request.body = requestBody(transcript, attendeeNames, ownerName);
    request.timeout = timeout;
    request.cancel = cancel;
    request.redirects = HttpClient::Redirects::refuse;
    request.maxBodySize = maxAnswerBytes;
    const HttpClient::ProxySetting proxy = HttpClient::sessionProxyFor(request.url);
    request.proxy = proxy.proxy;
    request.noProxy = proxy.noProxy;

    const HttpClient::Response response = HttpClient::send(request);
    if (response.statusCode != 200)
        throw answerError(response.statusCode,
                          serviceErrorMessage(response.body)
                              .value_or("API error (" + std::to_string(response.statusCode) + ")"));

    const std::optional<std::string> content = messageContent(response.body);
    if (!content) {
        Console::log(logCategory, "Failed to extract content from API response");
        throw answerError(-1, "Failed to parse API response");
    }
    return parseAnalysis(extractJSON(*content));
}

ChatCompletionClient::Analysis ChatCompletionClient::parseAnalysis(const std::string &json)
{
    const std::size_t length = UnicodeText::graphemeCount(json);
    Console::log(logCategory, "Extracted JSON length: " + std::to_string(length));
    if (UnicodeText::validUTF8(json) != json) {
        Console::log(logCategory, "Invalid UTF-8 in extracted JSON");
        throw answerError(-1, "Invalid UTF-8 in response");
    }
    const Json object = Json::parse(json, nullptr, false);
    if (!object.is_object()) {
        Console::log(logCategory, "Failed to parse JSON from LLM response (length: " + std::to_string(length) + ")");
        throw answerError(-1, "LLM response was not valid JSON. Try re-analyzing.");
    }

    // All four members with their types, or else whatever of them is there under
    // the spellings answers have been seen to use.
    const std::optional<std::string> name = stringMember(object, "meetingName");
    const std::optional<std::string> summary = stringMember(object, "summary");
    std::optional<std::vector<std::string>> owner = stringsMember(object, "ownerActionItems");
    std::optional<std::vector<std::string>> others = stringsMember(object, "othersActionItems");
    if (name && summary && owner && others)
        return capped({*name, *summary, std::move(*owner), std::move(*others)});

    Analysis analysis;
    analysis.meetingName = name ? *name : stringMember(object, "meeting_name").value_or("Meeting");
    analysis.summary = summary.value_or("");
    analysis.ownerActionItems = firstStrings(object, "ownerActionItems", "owner_action_items");
    analysis.othersActionItems = firstStrings(object, "othersActionItems", "others_action_items");
    if (analysis.ownerActionItems.empty() && analysis.othersActionItems.empty())
        analysis.ownerActionItems = firstStrings(object, "actionItems", "action_items");
    return capped(std::move(analysis));
}

std::string ChatCompletionClient::extractJSON(const std::string &content)
{
    const std::string text = trimmedWhiteSpace(content);
    constexpr std::string_view openingFence = "```json";
    constexpr std::string_view plainFence = "```";
    std::size_t fence = text.find(openingFence);
    std::size_t after = fence + openingFence.size();
    if (fence == std::string::npos) {
        fence = text.find(plainFence);
        after = fence + plainFence.size();
    }
    if (fence != std::string::npos) {
        std::string_view rest = std::string_view(text).substr(after);
        if (const std::size_t close = rest.find(plainFence); close != std::string_view::npos)
            rest = rest.substr(0, close);
        return trimmedWhiteSpace(rest);
    }
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first != std::string::npos && last != std::string::npos && last > first)
        return text.substr(first, last - first + 1);
    return text;
}

std::string ChatCompletionClient::concealing(std::string text, const std::string &secret)
{
    if (secret.empty())
        return text;
    // A short secret would be shown whole by its last four characters.
    const std::string shown = "\u2026" + (secret.size() > 8 ? secret.substr(secret.size() - 4) : std::string());
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + shown.size()))
        text.replace(at, secret.size(), shown);
    return text;
}

std::string ChatCompletionClient::capText(const std::string &text, std::size_t maxCharacters)
{
    if (UnicodeText::graphemeCount(text, maxCharacters) <= maxCharacters)
        return text;
    return text.substr(0, UnicodeText::graphemePrefixEnd(text, maxCharacters)) + "\u2026";
}

std::string ChatCompletionClient::capTranscript(const std::string &transcript)
{
    if (UnicodeText::graphemeCount(transcript, maxCharacters) <= maxCharacters)
        return transcript;
    const std::string_view text(transcript);
    const std::size_t headEnd = UnicodeText::graphemePrefixEnd(text, maxCharacters / 2);
    const std::size_t tailStart = UnicodeText::graphemeSuffixStart(text, maxCharacters / 2);
    std::string capped;
    capped.reserve(headEnd + omissionMarker.size() + (text.size() - tailStart));
    capped.append(text.substr(0, headEnd));
    capped.append(omissionMarker);
    capped.append(text.substr(tailStart));
    return capped;
}
