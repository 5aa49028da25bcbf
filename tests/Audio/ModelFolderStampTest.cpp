#include "Audio/ModelFolderStamp.h"

#include "Platform/Core/FileIO.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path &file, const std::string &text)
{
    FileIO::writeFile(file, bytesOf(text));
}

} // namespace

// The models folder is one that others can write: a link in it, to a folder
// outside, to itself or up to its parent, is stamped as itself and never
// followed, so what lies outside changes nothing; a change inside is seen.
TEST(ModelFolderStampTest, LinksAreStampedAsThemselvesNeverFollowed)
{
    TemporaryDirectory dir;
    const fs::path models = dir.path() / "models";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(models / "wespeaker_v2.mlmodelc");
    fs::create_directories(outside);
    writeText(models / "wespeaker_v2.mlmodelc" / "weights.safetensors", "weights");
    writeText(outside / "weights.safetensors", "outside");
    fs::create_directory_symlink(outside, models / "elsewhere");
    fs::create_symlink("loop", models / "loop");
    fs::create_directory_symlink("..", models / "up");

    const ModelFolderStamp before = ModelFolderStamp::of(models);
    EXPECT_FALSE(before.isCut());
    EXPECT_EQ(before.entryCount(), 5u); // the model's folder and file, and the three links

    writeText(outside / "weights.safetensors", "outside, and longer");
    writeText(outside / "more", "more");
    EXPECT_EQ(ModelFolderStamp::of(models), before);

    writeText(models / "wespeaker_v2.mlmodelc" / "weights.safetensors", "weights, written again");
    EXPECT_NE(ModelFolderStamp::of(models), before);
}

// However many entries the folder holds and however deep it nests, the walk
// stops at its bounds and says so; what it saw still shows a change.
TEST(ModelFolderStampTest, ManyEntriesAndDeepFoldersAreStampedWithinBounds)
{
    TemporaryDirectory dir;
    const fs::path models = dir.path() / "models";
    fs::create_directories(models / "many");
    for (int i = 0; i < 5000; ++i)
        writeText(models / "many" / ("file" + std::to_string(i)), "x");
    const ModelFolderStamp many = ModelFolderStamp::of(models);
    EXPECT_TRUE(many.isCut());
    EXPECT_EQ(many.entryCount(), ModelFolderStamp::mostEntries);
    writeText(models / "new.mlmodelc", "x");
    EXPECT_NE(ModelFolderStamp::of(models), many);

    const fs::path deepRoot = dir.path() / "deep";
    fs::path deepest = deepRoot;
    for (int depth = 0; depth < 20; ++depth)
        deepest /= "d" + std::to_string(depth);
    fs::create_directories(deepest);
    // Walked into down to the bound; the last folder walked lists one more, stamped unwalked.
    const fs::path lastStamped = deepRoot / "d0/d1/d2/d3/d4/d5/d6/d7/d8";
    fs::last_write_time(lastStamped, fs::last_write_time(lastStamped) - std::chrono::hours(1));
    const ModelFolderStamp deep = ModelFolderStamp::of(deepRoot);
    EXPECT_TRUE(deep.isCut());
    EXPECT_EQ(deep.entryCount(), std::size_t(ModelFolderStamp::deepestFolder) + 1);
    // Beyond the bound, a change still shows in the modification time of the last folder stamped.
    writeText(lastStamped / "added", "x");
    EXPECT_NE(ModelFolderStamp::of(deepRoot), deep);
}
