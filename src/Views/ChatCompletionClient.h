#pragma once

#include "Platform/Core/StopSignal.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// The chat-completion service that turns a meeting's Markdown transcript into a
// meeting name, a summary and the action items of the owner and of everybody
// else. One blocking request per analysis: call it off the main thread.
struct ChatCompletionClient
{
    // The domain of the errors about the service's answer; a non-200 status is
    // the code, every other failure of the answer -1.
    static constexpr std::string_view errorDomain = "OpenAI";

    // What the service made of a meeting.
    struct Analysis
    {
        std::string meetingName;
        std::string summary;
        std::vector<std::string> ownerActionItems;
        std::vector<std::string> othersActionItems;
        friend bool operator==(const Analysis &, const Analysis &) = default;
    };

    // Absolute address of the service, without the request path.
    std::string baseURL;
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    // When given and requested, a running request is abandoned.
    const StopSignal *cancel = nullptr;

    // The build's address, or LUMORA_CHAT_URL's when that is set and not empty.
    static std::string configuredBaseURL();
    static ChatCompletionClient configured();

    // `baseURL` followed by "/v1/chat/completions".
    std::string address() const;

    // Asks the service with the user's key. Redirects are refused, so the key
    // goes to no other address. Throws PlatformError: of errorDomain for an
    // answer that is not a usable analysis (the service's own message capped at
    // maxErrorCharacters), HttpError for a failed exchange or an answer longer
    // than maxAnswerBytes, or the serializer's error for texts that cannot be sent.
    Analysis analyze(const std::string &apiKey, const std::string &transcript,
                     const std::vector<std::string> &attendeeNames, const std::string &ownerName) const;

    // The request's JSON body (compact).
    static std::string requestBody(const std::string &transcript, const std::vector<std::string> &attendeeNames,
                                   const std::string &ownerName);
    static std::string systemMessage(const std::string &ownerName);
    static std::string userMessage(const std::string &transcript, const std::vector<std::string> &attendeeNames,
                                   const std::string &ownerName);

    // The JSON text within a message: the inside of its first code fence, else the
    // span from its first "{" to its last "}", else the whole trimmed text.
    static std::string extractJSON(const std::string &content);

    // The analysis in a JSON text: its four members when all are there with their
    // types, else whichever of the known spellings it holds, each text and list
    // capped as above. Throws PlatformError when the text is not a JSON object.
    static Analysis parseAnalysis(const std::string &json);

    // The text with every occurrence of `secret` shown as "…" and its last four
    // characters, so that a message echoing a key never shows it whole.
    static std::string concealing(std::string text, const std::string &secret);

    // The most an answer body may hold, and the most of each text of an
    // analysis or an error that is shown and stored (user-perceived
    // characters; longer texts end in "…"); an analysis keeps at most
    // maxActionItems items per list.
    static constexpr std::size_t maxAnswerBytes = 4 * 1024 * 1024;
    static constexpr std::size_t maxNameCharacters = 200;
    static constexpr std::size_t maxSummaryCharacters = 50000;
    static constexpr std::size_t maxActionItemCharacters = 1000;
    static constexpr std::size_t maxActionItems = 100;
    static constexpr std::size_t maxErrorCharacters = 500;

    // The text as it is when it has at most `maxCharacters` user-perceived
    // characters; else its first ones followed by "…".
    static std::string capText(const std::string &text, std::size_t maxCharacters);

    // A transcript of at most `maxCharacters` user-perceived characters as it is;
    // a longer one as its first and last halves of that around an omission marker.
    static constexpr std::size_t maxCharacters = 180000;
    static std::string capTranscript(const std::string &transcript);
};
