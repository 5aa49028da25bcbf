#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A model repository on the model hub, known by its full identifier
// "owner/name". Only the repositories this system fetches are listed.
class Repo
{
public:
    enum class Case { diarizer };

    constexpr Repo(Case value) : m_case(value) {}

    static const std::vector<Repo> &allCases();
    // The repository whose identifier is exactly `rawValue`; none for any other text.
    static std::optional<Repo> fromRawValue(std::string_view rawValue);

    Case value() const { return m_case; }
    // The full identifier on the hub: "SonexaLabs/speaker-diarization-coreml".
    std::string rawValue() const;
    // The repository's name under its owner.
    std::string name() const;
    // The identifier the hub's listing interface is asked for.
    std::string remotePath() const;
    // The repository's folder in the local model cache: `name` without "-coreml".
    std::string folderName() const;
    // The sub-folder of a shared hub repository that holds this repository's files.
    std::optional<std::string> subPath() const;
    // The most one model file of the repository may hold, listed size or not:
    // the speaker models are a few megabytes each.
    std::int64_t weightsByteLimit() const;

    friend bool operator==(const Repo &, const Repo &) = default;

private:
    Case m_case;
};

template <>
struct std::hash<Repo>
{
    std::size_t operator()(const Repo &repo) const noexcept { return std::hash<std::string>{}(repo.rawValue()); }
};
