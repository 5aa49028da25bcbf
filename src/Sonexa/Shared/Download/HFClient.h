#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Services/HttpClient.h"
#include "Sonexa/Shared/Download/DownloadContext.h"
#include "Sonexa/Shared/Download/HubSession.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The model hub's client: the shared session, the access token, the offline
// switch, and the readings of hub answers that every request needs.
namespace HFClient {

// A hub request fails when no byte has moved for this long; a transfer that
// keeps moving is never cut, however long it takes.
inline constexpr std::chrono::seconds requestIdleTimeout{1800};

// The session of all hub traffic, made on first use from any thread: its
// proxies are read once, then.
const HubSession &session();

// While on, every network operation of the download fails with
// DownloadError::networkDisabled before sending anything.
bool offlineMode();
void setOfflineMode(bool offline);

// The first of HF_TOKEN, HUGGING_FACE_HUB_TOKEN and HUGGINGFACEHUB_API_TOKEN
// that is set (an empty value counts), read anew on every call.
std::optional<std::string> huggingFaceToken();

// A GET request for `url` as every hub exchange sends it: no cap on the whole
// transfer, the idle time-out, the context's cancellation, and
// "Authorization: Bearer <token>" when there is a token and `url` has the hub
// base address's scheme, host and port (the token never leaves that origin).
// When the context counts a download's progress, the request's bytes count
// there and it fails with DownloadError::tooSlow once the download falls
// below its floor.
HttpClient::Request makeRequest(const std::string &url, const DownloadContext &context = {});

// The address of the "Link" entry whose relation is "next"; none without one.
std::optional<std::string> nextPageURL(const HttpHeaders &headers);

// Whether the first 512 bytes begin (after white space, in any letter case)
// with "<!doctype html", "<html" or "<?xml".
bool looksLikeHTML(std::string_view bytes);

// Throws DownloadError::htmlErrorResponse with `path` when the body is markup
// instead of JSON; does not parse the JSON.
void validateJSONResponse(std::string_view bytes, const std::string &path);

// The seconds the server asks to wait before the next request, from
// "Retry-After" as a number or an HTTP date, never negative; none without a
// readable value.
std::optional<double> retryAfter(const HttpHeaders &headers, Clock::SystemTime now);

} // namespace HFClient
