#include "Orvane/Utilities/ModelHubClient.h"

#include "Platform/FileIO.h"
#include "Platform/Paths.h"

#include <cstdlib>

namespace {

nlohmann::json readJSON(const std::filesystem::path &file)
{
    try {
        const Bytes bytes = FileIO::readFile(file);
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const FileError &error) {
        throw ModelHubError("Cannot read " + file.string() + ": " + error.what());
    } catch (const nlohmann::json::exception &error) {
        throw ModelHubError("Cannot parse " + file.string() + ": " + error.what());
    }
}

}

ModelHubClient::ModelHubClient(Options options) : m_options(std::move(options)) {}

std::filesystem::path ModelHubClient::defaultDownloadBase()
{
    if (const char *home = std::getenv("HF_HOME"); home && *home)
        return home;
    return Paths::applicationSupportDirectory() / "huggingface";
}

std::filesystem::path ModelHubClient::downloadBase() const
{
    return m_options.downloadBase.value_or(defaultDownloadBase());
}

std::filesystem::path ModelHubClient::localRepoLocation(const std::string &repoId) const
{
    return downloadBase() / "models" / repoId;
}

std::optional<nlohmann::json> ModelHubClient::readTokenizerConfig(const std::filesystem::path &folder) const
{
    const std::filesystem::path file = folder / "tokenizer_config.json";
    if (!FileIO::exists(file))
        return std::nullopt;
    return readJSON(file);
}

nlohmann::json ModelHubClient::readTokenizerData(const std::filesystem::path &folder) const
{
    return readJSON(folder / "tokenizer.json");
}

std::filesystem::path ModelHubClient::fetchTokenizerFiles(const std::string &repoId)
{
    throw ModelHubError("The tokenizer files of " + repoId + " are not available from the model hub in this build");
}
