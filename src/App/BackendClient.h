#pragma once

#include <nlohmann/json.hpp>

#include "Platform/Core/StopSignal.h"

#include <chrono>
#include <cstddef>
#include <string>

// Sends one JSON POST to the maker's service and returns the answer's JSON object
// with the HTTP status code added as "_httpStatus". Blocking: call it off the main thread.
struct BackendClient
{
    // Absolute address of the service, without the request path.
    std::string baseURL;
    std::chrono::milliseconds timeout = std::chrono::seconds(60);

    // The longest answer read from the service: a configuration answer is a few
    // hundred bytes, and everything in it ends up in the user's settings file.
    static constexpr std::size_t maxAnswerSize = 64 * 1024;

    // The instance with the build's address, or LUMORA_CONFIG_URL's when that is set and not empty.
    static const BackendClient &shared();
    static std::string configuredBaseURL();

    // Throws HttpError (no connection, time-out, not an HTTP answer, an answer longer
    // than maxAnswerSize) or a JSON error (a body that is not JSON, an empty body
    // included). Any status code is an answer.
    // A requested `cancel` abandons the exchange, which then throws HttpError.
    nlohmann::json post(const std::string &path, const nlohmann::json &body, const StopSignal *cancel = nullptr) const;

    // `path` appended to `baseURL` as one path component.
    std::string addressFor(const std::string &path) const;
};
