#include "OCR/OCRHelperProtocol.h"
#include "Platform/Core/FileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits>
#include <unistd.h>

using namespace OCRHelperProtocol;

namespace {

// A pipe whose write end is filled and closed, so that reads see these bytes and
// then the end of the stream.
FileDescriptor pipeHolding(const Bytes &bytes)
{
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_TRUE(FileDescriptor::writeAll(ends[1], bytes));
    ::close(ends[1]);
    return FileDescriptor(ends[0]);
}

Bytes answerWithBody(const std::string &body)
{
    Bytes answer(4);
    putU32(answer, 0, std::uint32_t(body.size()));
    answer.insert(answer.end(), body.begin(), body.end());
    return answer;
}

} // namespace

TEST(OCRHelperProtocol, RequestCarriesFlagsSizeAndRowsAsTheyAreInMemory)
{
    Image image = Image::filled(2, 1, 0x10, 0x20, 0x30);
    image.row(0)[4] = 0x99;
    const struct
    {
        bool accurate;
        bool correction;
        std::uint8_t flags;
    } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
    for (const auto &c : cases) {
        const std::optional<Bytes> request = encodeRequest(image, c.accurate, c.correction);
        ASSERT_TRUE(request);
        const Bytes expected{c.flags, 2, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0,
                             0x10,    0x20, 0x30, 0xff, 0x99, 0x20, 0x30, 0xff};
        EXPECT_EQ(*request, expected) << int(c.flags);
    }
}

TEST(OCRHelperProtocol, RequestDropsRowPaddingAndRefusesAnEmptyImage)
{
    Image padded = Image::filled(1, 2, 1, 2, 3);
    padded.bytesPerRow = 8;
    padded.pixels = {1, 2, 3, 255, 0xee, 0xee, 0xee, 0xee, 4, 5, 6, 255, 0xee, 0xee, 0xee, 0xee};
    const std::optional<Bytes> request = encodeRequest(padded, true, true);
    ASSERT_TRUE(request);
    EXPECT_EQ(u32(*request, 9), 4u);
    EXPECT_EQ(Bytes(request->begin() + 13, request->end()), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));

    EXPECT_FALSE(encodeRequest(Image{}, true, true));
}

TEST(OCRHelperProtocol, FailedRecognitionIsAnsweredWithTheEmptyObject)
{
    EXPECT_EQ(encodeResponse(std::nullopt), (Bytes{0x02, 0x00, 0x00, 0x00, 0x7B, 0x7D}));
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(encodeResponse(std::vector<Line>{{"a", notANumber, 0, 1, 1}}), encodeResponse(std::nullopt));
}

TEST(OCRHelperProtocol, LinesSurviveTheRoundTripInOrder)
{
    const std::vector<Line> lines{{"Invoice \"42\" – total €3", 0.1, 0.8, 0.5, 0.05}, {"second", 0.2, 0.1, 0.3, 0.04}};
    FileDescriptor input = pipeHolding(encodeResponse(lines));
    const Response response = readResponse(input.get());
    ASSERT_EQ(response.kind, Response::Kind::lines);
    EXPECT_EQ(response.lines, lines);

    FileDescriptor none = pipeHolding(encodeResponse(std::vector<Line>{}));
    const Response empty = readResponse(none.get());
    EXPECT_EQ(empty.kind, Response::Kind::lines);
    EXPECT_TRUE(empty.lines.empty());
}

TEST(OCRHelperProtocol, ReaderSortsAnswersIntoLinesFailuresAndUnreadable)
{
    using Kind = Response::Kind;
    const struct
    {
        Bytes answer;
        Kind kind;
    } cases[] = {
        {answerWithBody("{}"), Kind::recognitionFailed},
        {answerWithBody("{\"lines\":null}"), Kind::recognitionFailed},
        {answerWithBody("{\"lines\":[]}"), Kind::lines},
        {answerWithBody("{\"lines\":[{\"h\":1,\"w\":1,\"y\":0,\"x\":0,\"t\":\"any order\"}]}"), Kind::lines},
        {answerWithBody(""), Kind::unreadable},
        {answerWithBody("not json"), Kind::unreadable},
        {answerWithBody("[]"), Kind::unreadable},
        {answerWithBody("{\"lines\":[{\"t\":\"a\",\"x\":0,\"y\":0,\"w\":1}]}"), Kind::unreadable},
        {answerWithBody("{\"lines\":[{\"t\":5,\"x\":0,\"y\":0,\"w\":1,\"h\":1}]}"), Kind::unreadable},
        {answerWithBody("{\"lines\":{}}"), Kind::unreadable},
        {Bytes{0x02, 0x00}, Kind::unreadable},
        {Bytes{0x09, 0x00, 0x00, 0x00, '{', '}'}, Kind::unreadable},
    };
    for (const auto &c : cases) {
        FileDescriptor input = pipeHolding(c.answer);
        EXPECT_EQ(readResponse(input.get()).kind, c.kind) << std::string(c.answer.begin(), c.answer.end());
    }
}

TEST(OCRHelperProtocol, AnAnswerLongerThanTheCapIsUnreadableWithoutReadingIt)
{
    Bytes answer = answerWithBody("{\"lines\":[]}");
    FileDescriptor withinCap = pipeHolding(answer);
    EXPECT_EQ(readResponse(withinCap.get(), 12).kind, Response::Kind::lines);

    FileDescriptor overCap = pipeHolding(answer);
    EXPECT_EQ(readResponse(overCap.get(), 11).kind, Response::Kind::unreadable);

    Bytes huge(4);
    putU32(huge, 0, 0xFFFFFFF0u);
    FileDescriptor hugeInput = pipeHolding(huge);
    EXPECT_EQ(readResponse(hugeInput.get()).kind, Response::Kind::unreadable);
}

TEST(OCRHelperProtocol, WorkerReadsWholeRequestsAndRejectsBrokenOnes)
{
    Image image = Image::filled(3, 2, 7, 8, 9);
    const Bytes request = *encodeRequest(image, true, false);
    FileDescriptor whole = pipeHolding(request);
    const std::optional<Request> read = readRequest(whole.get());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->header.accurate());
    EXPECT_FALSE(read->header.languageCorrection());
    EXPECT_EQ(read->image.width, 3);
    EXPECT_EQ(read->image.height, 2);
    EXPECT_EQ(read->image.pixels, image.pixels);

    FileDescriptor truncated = pipeHolding(Bytes(request.begin(), request.end() - 1));
    EXPECT_FALSE(readRequest(truncated.get()));

    Bytes narrowRows = request;
    putU32(narrowRows, 9, 8); // fewer bytes per row than 3 pixels need
    FileDescriptor narrow = pipeHolding(narrowRows);
    EXPECT_FALSE(readRequest(narrow.get()));

    Bytes enormous = request;
    putU32(enormous, 5, 0x7FFFFFFF);
    putU32(enormous, 9, 0x7FFFFFFF);
    FileDescriptor enormousInput = pipeHolding(enormous);
    EXPECT_FALSE(readRequest(enormousInput.get()));
}
