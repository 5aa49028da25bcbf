#include "Platform/Core/FileIO.h"
#include "Platform/Services/DownloadRecord.h"
#include "Support/DescriptorsTaken.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace fs = std::filesystem;

namespace {

void write(const fs::path &file, const std::string &content)
{
    fs::create_directories(file.parent_path());
    FileIO::writeFile(file, bytesOf(content));
}

// Every entry below the folder, by its relative path.
std::set<std::string> entries(const fs::path &folder)
{
    std::set<std::string> found;
    if (fs::exists(folder)) {
        for (const auto &entry : fs::recursive_directory_iterator(folder))
            found.insert(fs::relative(entry.path(), folder).generic_string());
    }
    return found;
}

} // namespace

// A kept record read back by a later run: a file written by a download and
// damaged in place since is still the download's; one converted or copied to
// the same path since is another file; the user's own files, and the folders
// that hold them, stay.
TEST(DownloadRecordTest, OnlyTheVeryFilesADownloadWroteAreRemoved)
{
    TemporaryDirectory root;
    const fs::path folder = root.path() / "repository";
    {
        DownloadRecord record(folder, DownloadRecord::Keeping::inFolder);
        record.makeFolders(folder / "a.mlmodelc" / "weights");
        record.makeFolders(folder / "b.mlmodelc");
        for (const char *file : {"a.mlmodelc/weights/weight.bin", "a.mlmodelc/coremldata.bin", "b.mlmodelc/model.bin"}) {
            write(folder / file, "downloaded");
            record.noteFile(folder / file);
        }
    }
    fs::resize_file(folder / "a.mlmodelc/weights/weight.bin", 3);
    // Converted since: written beside, then put in place of the download's file.
    write(folder / "b.mlmodelc/model.bin.new", "converted");
    fs::rename(folder / "b.mlmodelc/model.bin.new", folder / "b.mlmodelc/model.bin");
    write(folder / "notes.txt", "mine");

    DownloadRecord later(folder, DownloadRecord::Keeping::inFolder);
    EXPECT_TRUE(later.wrote(folder / "a.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(later.wrote(folder / "b.mlmodelc/model.bin"));
    EXPECT_EQ(later.writtenCount(), 2u);
    std::vector<std::string> others;
    for (const fs::path &path : later.othersThanWritten(10))
        others.push_back(path.generic_string());
    EXPECT_EQ(std::set<std::string>(others.begin(), others.end()),
              (std::set<std::string>{"b.mlmodelc/model.bin", "notes.txt"}));

    EXPECT_EQ(later.removeWritten(), 2u);
    // The folder the download made for b stays while it holds the converted file, and the record with it.
    EXPECT_EQ(entries(folder),
              (std::set<std::string>{DownloadRecord::fileName, "b.mlmodelc", "b.mlmodelc/model.bin", "notes.txt"}));
    EXPECT_EQ(stringOf(FileIO::readFile(folder / "b.mlmodelc/model.bin", UINT64_MAX)), "converted");
}

// What one run wrote goes with that run's failure; what earlier runs wrote
// stays noted for a later purge. The folder made for the record goes with
// it; the folders made above it are known to the run that made them alone.
TEST(DownloadRecordTest, AFailedRunRemovesItsOwnAndAPurgeTheRest)
{
    TemporaryDirectory root;
    const fs::path folder = root.path() / "models" / "repository";
    {
        DownloadRecord earlier(folder, DownloadRecord::Keeping::inFolder);
        earlier.makeFolders(folder);
        write(folder / "kept.json", "earlier");
        earlier.noteFile(folder / "kept.json");
    }
    DownloadRecord run(folder, DownloadRecord::Keeping::inFolder);
    run.makeFolders(folder / "x.mlmodelc");
    write(folder / "x.mlmodelc/coremldata.bin", "this run");
    run.noteFile(folder / "x.mlmodelc/coremldata.bin");

    EXPECT_EQ(run.removeWritten(DownloadRecord::Scope::thisRun), 1u);
    EXPECT_EQ(entries(folder), (std::set<std::string>{DownloadRecord::fileName, "kept.json"}));

    EXPECT_EQ(DownloadRecord(folder, DownloadRecord::Keeping::inFolder).removeWritten(), 1u);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_empty(root.path() / "models"));
}

// A run removes the folders it made above its own folder too, kept record
// or not, once they are empty, and never a folder that holds anything.
TEST(DownloadRecordTest, FoldersMadeAreRemovedOnlyWhenEmpty)
{
    for (const auto keeping : {DownloadRecord::Keeping::inMemory, DownloadRecord::Keeping::inFolder}) {
        SCOPED_TRACE(keeping == DownloadRecord::Keeping::inFolder ? "kept" : "in memory");
        TemporaryDirectory root;
        const fs::path folder = root.path() / "base/models/owner/repo";
        fs::create_directories(root.path() / "base");
        DownloadRecord record(folder, keeping);
        record.makeFolders(folder / "model/weights");
        write(folder / "model/weights/weight.bin", "bytes");
        record.noteFile(folder / "model/weights/weight.bin");
        write(folder / "model/user.txt", "mine");

        EXPECT_EQ(record.removeWritten(DownloadRecord::Scope::thisRun), 1u);
        std::set<std::string> left{"models", "models/owner", "models/owner/repo", "models/owner/repo/model",
                                   "models/owner/repo/model/user.txt"};
        if (keeping == DownloadRecord::Keeping::inFolder)
            left.insert(std::string("models/owner/repo/") + DownloadRecord::fileName);
        EXPECT_EQ(entries(root.path() / "base"), left);
        fs::remove(folder / "model/user.txt");
        record.removeWritten(DownloadRecord::Scope::thisRun);
        EXPECT_TRUE(entries(root.path() / "base").empty());
    }
}

// A folder that cannot be looked at (too many open files) says nothing of
// what a download wrote there: nothing is removed, no note is forgotten, and
// every question about it fails with a cause of the moment rather than answer
// "none". Once the fault lifts, the same record removes the download's files.
TEST(DownloadRecordTest, WhatCouldNotBeLookedAtIsKeptAndNoted)
{
    TemporaryDirectory root;
    const fs::path folder = root.path() / "repository";
    DownloadRecord run(folder, DownloadRecord::Keeping::inMemory);
    run.makeFolders(folder / "model");
    write(folder / "model/weights.bin", "downloaded");
    run.noteFile(folder / "model/weights.bin");
    {
        DownloadRecord kept(folder, DownloadRecord::Keeping::inFolder);
        kept.noteWholeFolder();
    }
    {
        DescriptorsTaken taken;
        ASSERT_TRUE(taken.lowered());
        EXPECT_EQ(run.removeWritten(), 0u);
        const std::vector<std::pair<const char *, std::function<void()>>> looks = {
            {"a kept record read", [&] { DownloadRecord(folder, DownloadRecord::Keeping::inFolder); }},
            {"writtenCount", [&] { run.writtenCount(); }},
            {"wrote", [&] { run.wrote(folder / "model/weights.bin"); }},
            {"othersThanWritten", [&] { run.othersThanWritten(10); }},
        };
        for (const auto &[name, look] : looks) {
            SCOPED_TRACE(name);
            try {
                look();
                ADD_FAILURE() << "answered as if it had looked";
            } catch (const ConfinedFileError &error) {
                EXPECT_EQ(error.errorNumber(), EMFILE) << error.what();
                EXPECT_TRUE(isOfTheMoment(error.failureCause())) << error.what();
            }
        }
    }
    EXPECT_EQ(entries(folder), (std::set<std::string>{DownloadRecord::fileName, "model", "model/weights.bin"}));
    EXPECT_EQ(DownloadRecord(folder, DownloadRecord::Keeping::inFolder).writtenCount(), 1u);
    EXPECT_EQ(run.removeWritten(), 1u);
    EXPECT_EQ(entries(folder), (std::set<std::string>{DownloadRecord::fileName}));
}
