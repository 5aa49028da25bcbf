#include "Sonexa/Repo.h"

const std::vector<Repo> &Repo::allCases()
{
    static const std::vector<Repo> cases{Repo::Case::diarizer};
    return cases;
}

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue)
{
    for (const Repo &repo : allCases()) {
        if (repo.rawValue() == rawValue)
            return repo;
    }
    return std::nullopt;
}

std::string Repo::rawValue() const
{
    switch (m_case) {
    case Case::diarizer:
        return "SonexaLabs/speaker-diarization-coreml";
    }
    return {};
}

std::string Repo::name() const
{
    switch (m_case) {
    case Case::diarizer:
        return "speaker-diarization-coreml";
    }
    return {};
}

std::string Repo::remotePath() const
{
    return "SonexaLabs/" + name();
}

std::string Repo::folderName() const
{
    std::string folder = name();
    static constexpr std::string_view suffix = "-coreml";
    for (size_t at = folder.find(suffix); at != std::string::npos; at = folder.find(suffix, at))
        folder.erase(at, suffix.size());
    return folder;
}

std::optional<std::string> Repo::subPath() const
{
    return std::nullopt;
}

std::int64_t Repo::weightsByteLimit() const
{
    return 64 * 1024 * 1024;
}
