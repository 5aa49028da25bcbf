#include "Sonexa/SonexaTestSupport.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Core/PlatformError.h"
#include "Platform/Services/DownloadRecord.h"
#include "Sonexa/Shared/Download/ModelCache.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

void touch(const fs::path &path)
{
    fs::create_directories(path.parent_path());
    FileIO::writeFile(path, {});
}

TEST(ModelCacheTest, MissingNamesAreThoseWithNothingThereSorted)
{
    TemporaryDirectory folder;
    touch(folder.path() / "empty-file.mlmodelc");
    fs::create_directory(folder.path() / "empty-folder.mlmodelc");
    EXPECT_EQ(ModelCache::missingModels(folder.path(), {}), std::vector<std::string>{});
    EXPECT_EQ(ModelCache::missingModels(folder.path(), {"zeta.mlmodelc", "empty-file.mlmodelc", "alpha.mlmodelc",
                                                        "empty-folder.mlmodelc"}),
              (std::vector<std::string>{"alpha.mlmodelc", "zeta.mlmodelc"}));
}

// A folder that cannot be looked at now holds models that may all be there:
// neither listed as missing (to be fetched again) nor "not found", but a
// failure of the moment.
TEST(ModelCacheTest, AFolderThatCannotBeLookedAtIsNeverTakenForMissingModels)
{
    TemporaryDirectory folder;
    fs::create_symlink("loop", folder.path() / "loop");
    const fs::path unseen = folder.path() / "loop" / "models";
    const std::function<void()> looks[] = {
        [&] { ModelCache::missingModels(unseen, {"alpha.mlmodelc"}); },
        [&] { ModelCache::validateCompiledModelLayout(unseen / "alpha.mlmodelc", "alpha.mlmodelc"); },
    };
    for (const auto &look : looks) {
        try {
            look();
            ADD_FAILURE() << "a failed look was taken for an answer";
        } catch (const FileError &error) {
            EXPECT_EQ(error.errorNumber(), ELOOP);
            EXPECT_EQ(knownCauseOf(error), FailureCause::system);
        }
    }
}

TEST(ModelCacheTest, CompiledModelNeedsAFolderWithItsMarkerAtTheTop)
{
    TemporaryDirectory folder;
    touch(folder.path() / "good.mlmodelc" / "coremldata.bin");
    touch(folder.path() / "nested.mlmodelc" / "inner" / "coremldata.bin");
    touch(folder.path() / "file.mlmodelc");
    // A link to a whole model folder elsewhere is never followed.
    fs::create_directory_symlink(folder.path() / "good.mlmodelc", folder.path() / "linked.mlmodelc");
    LogCapture log;

    EXPECT_NO_THROW(ModelCache::validateCompiledModelLayout(folder.path() / "good.mlmodelc", "good.mlmodelc"));
    struct Case
    {
        std::string name;
        long code;
        std::string description;
        fs::path filePath;
    };
    const std::vector<Case> cases = {
        {"absent.mlmodelc", PlatformError::fileNoSuchFile, "Model file not found: absent.mlmodelc",
         folder.path() / "absent.mlmodelc"},
        {"file.mlmodelc", PlatformError::fileReadCorruptFile, "Model path is not a directory: file.mlmodelc",
         folder.path() / "file.mlmodelc"},
        {"linked.mlmodelc", PlatformError::fileReadCorruptFile, "linked.mlmodelc is a link, not a folder",
         folder.path() / "linked.mlmodelc"},
        {"nested.mlmodelc", PlatformError::fileReadCorruptFile, "Missing coremldata.bin in model: nested.mlmodelc",
         folder.path() / "nested.mlmodelc" / "coremldata.bin"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        try {
            ModelCache::validateCompiledModelLayout(folder.path() / test.name, test.name);
            ADD_FAILURE() << "no error";
        } catch (const PlatformError &error) {
            EXPECT_EQ(error.domain(), PlatformError::fileDomain);
            EXPECT_EQ(error.code(), test.code);
            EXPECT_EQ(error.description(), test.description);
            EXPECT_EQ(error.filePath(), test.filePath.string());
        }
    }
    EXPECT_TRUE(log.has(AppLogger::Level::error, "Missing coremldata.bin in nested.mlmodelc"));
}

TEST(ModelCacheTest, PurgeRemovesWhatDownloadsWroteAndKeepsTheRest)
{
    TemporaryDirectory root;
    const fs::path repository = root.path() / "speaker-diarization";
    // A download made the folder and wrote a model; the user added notes and converted a model.
    {
        DownloadRecord record(repository, DownloadRecord::Keeping::inFolder);
        record.makeFolders(repository / "wespeaker_v2.mlmodelc");
        touch(repository / "wespeaker_v2.mlmodelc" / "coremldata.bin");
        record.noteFile(repository / "wespeaker_v2.mlmodelc" / "coremldata.bin");
    }
    touch(repository / "notes.txt");
    touch(repository / "pyannote_segmentation.mlmodelc" / "coremldata.bin");
    LogCapture log;
    EXPECT_EQ(ModelCache::purgeCorruptedCache(repository), 1u);
    EXPECT_FALSE(fs::exists(repository / "wespeaker_v2.mlmodelc"));
    EXPECT_TRUE(fs::exists(repository / "notes.txt"));
    EXPECT_TRUE(fs::exists(repository / "pyannote_segmentation.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(repository / DownloadRecord::fileName));
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Successfully deleted corrupted cache at " + repository.string()));
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Kept 3 entries that Lumora did not download in " + repository.string()));

    // A folder of the user's alone: nothing goes.
    log.clear();
    EXPECT_EQ(ModelCache::purgeCorruptedCache(repository), 0u);
    EXPECT_TRUE(fs::exists(repository / "notes.txt"));
    EXPECT_TRUE(log.starting("Successfully deleted").empty());

    // Silent when nothing is there.
    fs::remove_all(repository);
    log.clear();
    EXPECT_EQ(ModelCache::purgeCorruptedCache(repository), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ModelCacheTest, BlockingFilesAreReplacedOnlyInsideTheModelsRoot)
{
    TemporaryDirectory support;
    const fs::path modelsRoot = support.path() / "Sonexa" / "Models";
    const fs::path target = modelsRoot / "speaker-diarization" / "wespeaker_v2.mlmodelc" / "weights";
    touch(modelsRoot / "speaker-diarization" / "wespeaker_v2.mlmodelc");
    LogCapture log;

    ModelCache::createDirectoryRobustly(target, modelsRoot);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(log.has(AppLogger::Level::warning, "Removing file blocking directory creation: " +
                                                       (modelsRoot / "speaker-diarization" / "wespeaker_v2.mlmodelc").string()));

    // Already a folder: nothing happens.
    log.clear();
    ModelCache::createDirectoryRobustly(target, modelsRoot);
    EXPECT_TRUE(log.lines().empty());

    // Above the root a file in the way stays and is an error.
    TemporaryDirectory other;
    const fs::path otherRoot = other.path() / "Sonexa" / "Models";
    touch(other.path() / "Sonexa");
    EXPECT_THROW(ModelCache::createDirectoryRobustly(otherRoot / "speaker-diarization", otherRoot), FileError);
    EXPECT_TRUE(fs::is_regular_file(other.path() / "Sonexa"));
}

} // namespace
