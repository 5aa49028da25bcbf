#include "Audio/ModelFolderStamp.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FileIO.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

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

// Replacements that keep every size and modification time: a file or folder
// renamed over another, a folder swapped for a copy. Each is another
// inode, or a changed change time, and so another stamp; reading the files
// changes nothing. A stamp of the folder as opened is of that folder,
// whatever is put at its path since.
TEST(ModelFolderStampTest, ReplacementsThatKeepSizesAndTimesChangeTheStamp)
{
    TemporaryDirectory dir;
    const fs::path models = dir.path() / "models";
    const fs::path decoder = models / "TextDecoder.mlmodelc";
    const fs::path weights = decoder / "weights.safetensors";
    const auto makeModel = [&](const fs::path &folder) {
        fs::create_directories(folder / "TextDecoder.mlmodelc");
        writeText(folder / "TextDecoder.mlmodelc" / "weights.safetensors", "weights");
        writeText(folder / "TextDecoder.mlmodelc" / "description.json", "{}");
    };
    makeModel(models);
    const auto sameTimes = [](const fs::path &copy, const fs::path &original) {
        fs::last_write_time(copy, fs::last_write_time(original));
    };
    const ConfinedFolder opened(models);
    const ModelFolderStamp before = ModelFolderStamp::of(opened);
    EXPECT_EQ(ModelFolderStamp::of(models), before);
    FileIO::readFile(weights, 1024);
    EXPECT_EQ(ModelFolderStamp::of(models), before);

    const std::function<void()> replacements[] = {
        // The same bytes renamed over the weights.
        [&] {
            writeText(dir.path() / "same", "weights");
            sameTimes(dir.path() / "same", weights);
            fs::rename(dir.path() / "same", weights);
        },
        // The decoder's folder swapped for a copy.
        [&] {
            makeModel(dir.path() / "copy");
            sameTimes(dir.path() / "copy/TextDecoder.mlmodelc/weights.safetensors", weights);
            sameTimes(dir.path() / "copy/TextDecoder.mlmodelc/description.json", decoder / "description.json");
            sameTimes(dir.path() / "copy/TextDecoder.mlmodelc", decoder);
            fs::remove_all(decoder);
            fs::rename(dir.path() / "copy/TextDecoder.mlmodelc", decoder);
        },
    };
    ModelFolderStamp last = before;
    for (const auto &replace : replacements) {
        const auto decoderTime = fs::last_write_time(decoder);
        const auto modelsTime = fs::last_write_time(models);
        replace();
        // The folders' own modification times as they were, too.
        fs::last_write_time(decoder, decoderTime);
        fs::last_write_time(models, modelsTime);
        const ModelFolderStamp now = ModelFolderStamp::of(opened);
        EXPECT_NE(now, last);
        last = now;
    }

    // The whole folder moved aside for a copy: its path stamps the copy, the
    // opened folder what it holds.
    fs::rename(models, dir.path() / "aside");
    makeModel(models);
    EXPECT_NE(ModelFolderStamp::of(models), ModelFolderStamp::of(opened));
}

// Steadiness is told by the steady clock alone: a folder is steady once two
// looks the settling time apart see it alike, whatever its files' times say
// (here far in the future, as on a file system whose clock runs ahead); a
// change between the looks starts the wait again.
TEST(ModelFolderStampTest, AFolderIsSteadyWhenSeenAlikeForTheSettlingTime)
{
    TemporaryDirectory dir;
    const fs::path models = dir.path() / "models";
    fs::create_directories(models / "Model.mlmodelc");
    writeText(models / "config.json", "{}");
    writeText(models / "Model.mlmodelc/weights.safetensors", "weights");
    const struct timespec ahead[2] = {{4'000'000'000, 0}, {4'000'000'000, 0}};
    for (const char *entry : {"config.json", "Model.mlmodelc/weights.safetensors", "Model.mlmodelc", "."})
        ASSERT_EQ(::utimensat(AT_FDCWD, (models / entry).c_str(), ahead, AT_SYMLINK_NOFOLLOW), 0) << entry;
    ManualClock clock;

    const ModelFolderStamp first = ModelFolderStamp::of(models, clock);
    EXPECT_FALSE(ModelFolderStamp::of(models, clock).isSteadySince(first));
    clock.advance(ModelFolderStamp::settlingTime - std::chrono::milliseconds(1));
    EXPECT_FALSE(ModelFolderStamp::of(models, clock).isSteadySince(first));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(ModelFolderStamp::of(models, clock).isSteadySince(first));

    // Written between two looks: not steady since the first, however long ago.
    writeText(models / "config.json", "{}");
    clock.advance(ModelFolderStamp::settlingTime);
    const ModelFolderStamp changed = ModelFolderStamp::of(models, clock);
    EXPECT_FALSE(changed.isSteadySince(first));
    clock.advance(ModelFolderStamp::settlingTime);
    EXPECT_TRUE(ModelFolderStamp::of(models, clock).isSteadySince(changed));
}

// A folder that could not be looked at, the models folder itself or one in
// it, leaves the stamp short of whole: it may differ from the folder's own
// without any change, so it never tells that the folder stood still. A
// folder that is not there stamps whole, as empty.
TEST(ModelFolderStampTest, AFolderThatCouldNotBeLookedAtLeavesTheStampShortOfWhole)
{
    TemporaryDirectory dir;
    const fs::path models = dir.path() / "models";
    fs::create_directories(models / "wespeaker_v2.mlmodelc");
    writeText(models / "wespeaker_v2.mlmodelc" / "weights.safetensors", "weights");
    EXPECT_TRUE(ModelFolderStamp::of(models).isWhole());
    EXPECT_TRUE(ModelFolderStamp::of(dir.path() / "absent").isWhole());
    for (const fs::path &unreadable : {models, models / "wespeaker_v2.mlmodelc"}) {
        SCOPED_TRACE(unreadable.string());
        UnreadableFolder fault(unreadable);
        if (!fault.isHeld())
            GTEST_SKIP() << fault.why();
        const ModelFolderStamp stamp = ModelFolderStamp::of(models);
        fault.release();
        EXPECT_FALSE(stamp.isWhole());
    }
}
