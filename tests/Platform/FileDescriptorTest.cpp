#include "Platform/Core/FileDescriptor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

struct Pipe
{
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    Pipe()
    {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        readEnd.reset(ends[0]);
        writeEnd.reset(ends[1]);
    }
};

TEST(FileDescriptor, WritesEverythingThroughAPipeSmallerThanTheData)
{
    Pipe pipe;
    Bytes data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 7);
    Bytes received;
    std::thread reader([&] {
        std::uint8_t buffer[4096];
        ssize_t got;
        while ((got = ::read(pipe.readEnd.get(), buffer, sizeof buffer)) > 0)
            received.insert(received.end(), buffer, buffer + got);
    });
    EXPECT_TRUE(FileDescriptor::writeAll(pipe.writeEnd.get(), data));
    EXPECT_TRUE(pipe.writeEnd.close());
    EXPECT_FALSE(pipe.writeEnd);
    reader.join();
    EXPECT_EQ(received, data);
}

TEST(FileDescriptor, AGoneReaderIsAFailedWriteWithItsReason)
{
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.readEnd.reset();
    errno = 0;
    EXPECT_FALSE(FileDescriptor::writeAll(pipe.writeEnd.get(), Bytes(10, 1)));
    EXPECT_EQ(errno, EPIPE);
}

TEST(FileDescriptor, MovingHandsTheDescriptorOverAndClosesTheOldOne)
{
    Pipe first;
    Pipe second;
    const int kept = second.writeEnd.get();
    const int replaced = first.writeEnd.get();
    first.writeEnd = std::move(second.writeEnd);
    EXPECT_EQ(first.writeEnd.get(), kept);
    EXPECT_FALSE(second.writeEnd);
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1); // closed by the assignment
}

} // namespace
