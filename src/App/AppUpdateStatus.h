#pragma once

#include <string>

// What the remote configuration check concluded. Only the fields of the current
// case carry text; two statuses are equal when case and texts are equal.
struct AppUpdateStatus
{
    enum class Case { updateAvailable, forceUpdate, suspended, upToDate, checking, unknown };

    Case kind = Case::unknown;
    std::string version;
    std::string url;
    std::string releaseNotes;
    std::string message;

    static AppUpdateStatus updateAvailable(std::string version, std::string url, std::string releaseNotes)
    {
        return {Case::updateAvailable, std::move(version), std::move(url), std::move(releaseNotes), {}};
    }
    static AppUpdateStatus forceUpdate(std::string version, std::string url, std::string message)
    {
        return {Case::forceUpdate, std::move(version), std::move(url), {}, std::move(message)};
    }
    static AppUpdateStatus suspended(std::string message) { return {Case::suspended, {}, {}, {}, std::move(message)}; }
    static AppUpdateStatus upToDate() { return {Case::upToDate, {}, {}, {}, {}}; }
    static AppUpdateStatus checking() { return {Case::checking, {}, {}, {}, {}}; }
    static AppUpdateStatus unknown() { return {}; }

    bool operator==(const AppUpdateStatus &) const = default;
};
