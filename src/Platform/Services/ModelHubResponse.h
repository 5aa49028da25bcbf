#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Services/HttpHeaders.h"

#include <optional>
#include <string>
#include <string_view>

// Readings of model-hub answers that every hub client needs.
namespace ModelHubResponse {

// The address of the "Link" entry whose relation is "next"; none without one.
std::optional<std::string> nextPageURL(const HttpHeaders &headers);

// Whether the first 512 bytes begin (after white space, in any letter case)
// with "<!doctype html", "<html" or "<?xml".
bool looksLikeHTML(std::string_view bytes);

// When a body that should be JSON is markup instead: its first 100
// characters (empty when they are not valid UTF-8); none for anything else.
// The JSON itself is not parsed.
std::optional<std::string> htmlSnippet(std::string_view bytes);

// The seconds the server asks to wait before the next request, from
// "Retry-After" as a number or an HTTP date, never negative; none without a
// readable value.
std::optional<double> retryAfter(const HttpHeaders &headers, Clock::SystemTime now);

} // namespace ModelHubResponse
