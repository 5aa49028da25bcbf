#include "Sonexa/Shared/Download/ModelCache.h"

#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/PlatformError.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/ModelFolder.h"
#include "Platform/Services/DownloadRecord.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/MLModelConfigurationUtils.h"

#include <algorithm>
#include <optional>

namespace fs = std::filesystem;

namespace ModelCache {
namespace {

const AppLogger &logger()
{
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// What lies at `path`, never followed: none only when nothing is there. A
// look that fails otherwise throws (FileError, of the moment), so that a
// model that could not be looked at now is never taken for one to fetch again.
std::optional<FileIO::Status::Type> typeAt(const fs::path &path)
{
    const std::optional<FileIO::Status> status = FileIO::statusAt(path);
    return status ? std::optional(status->type) : std::nullopt;
}

bool existsAnything(const fs::path &path)
{
    return typeAt(path).has_value();
}

// A folder itself, never one a link leads to.
bool isFolder(const fs::path &path)
{
    return typeAt(path) == FileIO::Status::Type::folder;
}

PlatformError fileError(long code, const std::string &description, const fs::path &path)
{
    PlatformError error(PlatformError::fileDomain, code, description);
    error.setFilePath(path.string());
    return error;
}

// Whether `path` is `root` or lies below it, comparing normalised absolute paths.
bool isWithin(const fs::path &path, const fs::path &root)
{
    const fs::path normalPath = FileIO::absolute(path).lexically_normal();
    const fs::path normalRoot = FileIO::absolute(root).lexically_normal();
    auto pathPart = normalPath.begin();
    for (auto rootPart = normalRoot.begin(); rootPart != normalRoot.end(); ++rootPart, ++pathPart) {
        if (rootPart->empty())
            continue; // a trailing separator
        if (pathPart == normalPath.end() || *pathPart != *rootPart)
            return false;
    }
    return true;
}

} // namespace

std::vector<std::string> missingModels(const fs::path &folder, const std::set<std::string> &models)
{
    std::vector<std::string> missing;
    for (const std::string &name : models) {
        if (!existsAnything(folder / name))
            missing.push_back(name);
    }
    std::sort(missing.begin(), missing.end());
    return missing;
}

void validateCompiledModelLayout(const fs::path &modelFolder, const std::string &name)
{
    if (!existsAnything(modelFolder))
        throw fileError(PlatformError::fileNoSuchFile, "Model file not found: " + name, modelFolder);
    if (typeAt(modelFolder) == FileIO::Status::Type::link)
        throw fileError(PlatformError::fileReadCorruptFile, name + " is a link, not a folder", modelFolder);
    if (!isFolder(modelFolder))
        throw fileError(PlatformError::fileReadCorruptFile, "Model path is not a directory: " + name, modelFolder);
    // A folder of the former form lacks the marker too; what it is says more than what it lacks.
    if (ModelFolder::isFormerForm(modelFolder))
        throw MLModelError(ModelFolder::formerFormReason(modelFolder), MLModelError::Kind::formerForm);
    const fs::path marker = modelFolder / "coremldata.bin";
    if (!existsAnything(marker)) {
        logger().error("Missing coremldata.bin in " + name);
        throw fileError(PlatformError::fileReadCorruptFile, "Missing coremldata.bin in model: " + name, marker);
    }
}

std::size_t purgeCorruptedCache(const fs::path &folder)
{
    try {
        if (!existsAnything(folder))
            return 0;
        DownloadRecord record(folder, DownloadRecord::Keeping::inFolder);
        const std::size_t removed = record.removeWritten();
        const std::vector<fs::path> others = record.othersThanWritten(1000);
        if (removed > 0)
            logger().info("Successfully deleted corrupted cache at " + folder.string());
        if (!others.empty())
            logger().info("Kept " + std::to_string(others.size()) + (others.size() == 1000 ? " or more" : "") +
                          " entries that Lumora did not download in " + folder.string());
        return removed;
    } catch (const std::exception &error) {
        // What could not be looked at stays: a download never writes over a file that is there.
        logger().warning("Failed to delete cache: " + std::string(error.what()));
        logger().info("Kept every file in " + folder.string());
        return 0;
    }
}

void createDirectoryRobustly(const fs::path &folder, const fs::path &modelsRoot)
{
    if (isFolder(folder))
        return;
    const fs::path target = FileIO::absolute(folder);
    fs::path partial = target.root_path();
    for (const fs::path &component : target.relative_path()) {
        if (component.empty())
            continue;
        partial /= component;
        if (!existsAnything(partial)) {
            FileIO::createFolders(target);
            return;
        }
        if (isFolder(partial))
            continue;
        if (!isWithin(partial, modelsRoot)) {
            throw FileError("A file stands where a folder must be, " + partial.string(), ENOTDIR);
        }
        logger().warning("Removing file blocking directory creation: " + partial.string());
        FileIO::removeTree(partial);
        FileIO::createFolders(partial);
    }
}

void createDirectoryRobustly(const fs::path &folder)
{
    createDirectoryRobustly(folder, MLModelConfigurationUtils::defaultModelsDirectory());
}

} // namespace ModelCache
