#include "Platform/Core/FileDescriptor.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/AACTrackWriter.h"
#include "Platform/Media/AudioFileInfo.h"
#include "Support/DescriptorsTaken.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes `seconds` of a 440 Hz tone in tenths of a second.
void writeTone(AACTrackWriter &writer, double seconds)
{
    const PCMFormat format{48000, 1};
    PCMBuffer buffer(format, 4800);
    buffer.setFrameLength(4800);
    for (int piece = 0; piece < int(seconds * 10); ++piece) {
        for (std::uint32_t i = 0; i < 4800; ++i)
            buffer.channelData(0)[i] = float(0.3 * std::sin(2 * M_PI * 440 * (piece * 4800 + i) / 48000.0));
        writer.write(buffer);
    }
}

// The track goes into the file its caller opened, through that descriptor
// alone: neither its name nor a new descriptor is needed, so a file that was
// renamed (another file now at its name) receives the whole playable track
// while no descriptor can be opened, and the file at its old name is left.
TEST(AACTrackWriterTest, TheTrackIsWrittenThroughTheCallersDescriptorAlone)
{
    TemporaryDirectory folder;
    const std::filesystem::path named = folder.path() / "a-mic.m4a";
    const std::filesystem::path moved = folder.path() / "moved.m4a";
    // The codecs are loaded before the descriptors are taken.
    ASSERT_EQ(AudioFileInfo::duration(folder.path() / "none.m4a"), std::nullopt);

    FileDescriptor file(::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    FileIO::rename(named, moved);
    FileIO::writeFile(named, Bytes{'k', 'e', 'p', 't'});
    {
        DescriptorsTaken taken;
        ASSERT_TRUE(taken.lowered());
        AACTrackWriter writer(std::move(file), named, {48000, 1});
        writeTone(writer, 3);
        writer.close();
    }
    EXPECT_EQ(FileIO::readFile(named, 16), (Bytes{'k', 'e', 'p', 't'}));
    const std::optional<double> length = AudioFileInfo::duration(moved);
    ASSERT_TRUE(length);
    EXPECT_NEAR(*length, 3.0, 0.1);
}

} // namespace
