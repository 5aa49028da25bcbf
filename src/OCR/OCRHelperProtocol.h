#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Media/Image.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bytes on the pipes between the application and a text-recognition worker.
// Request: flags (1 byte: bit 0 accurate, bit 1 language correction), width, height,
// bytesPerRow (unsigned 32-bit little-endian each), then the BGRA rows, top row first.
// Answer: an unsigned 32-bit little-endian length and a UTF-8 JSON object
// {"lines":[{"t":…,"x":…,"y":…,"w":…,"h":…},…]}, without "lines" when the worker's
// recognition failed.
namespace OCRHelperProtocol {

constexpr std::size_t headerSize = 13;
// The longest answer body the application reads. A screen's worth of text is a few
// ten kilobytes; anything near this size is a broken worker, not an answer.
constexpr std::uint32_t maxResponseLength = 16u * 1024u * 1024u;

struct RequestHeader
{
    std::uint8_t flags = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerRow = 0;

    bool accurate() const { return flags & 1u; }
    bool languageCorrection() const { return flags & 2u; }
};

// One recognised line: its text and its box in normalised coordinates (origin at
// the lower left). On the wire the members are "t", "x", "y", "w" and "h".
struct Line
{
    std::string text;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const Line &, const Line &) = default;
};

// What the application reads back.
struct Response
{
    enum class Kind { unreadable, recognitionFailed, lines };
    Kind kind = Kind::unreadable;
    std::vector<Line> lines;
};

// A request as the worker reads it.
struct Request
{
    RequestHeader header;
    Image image;
};

// Row padding a request may carry beyond its pixels: 64 bytes per row at most.
constexpr std::uint64_t maxRowPadding = 64;

// The whole request as one buffer; nothing when the image cannot be sent (empty, or
// larger than any screen: ScreenLimits).
std::optional<Bytes> encodeRequest(const Image &image, bool accurate, bool languageCorrection);

// Reads one answer from the descriptor.
Response readResponse(int fd, std::uint32_t maxLength = maxResponseLength);

// The whole answer (length and body) for the worker's lines, or for a failed
// recognition when there are none.
Bytes encodeResponse(const std::optional<std::vector<Line>> &lines);

// Parses an answer body; unreadable when it is not of the answer's shape.
Response decodeResponseBody(const Bytes &body);

// The worker's side: one request, or nothing when the header or the pixels are
// incomplete or the image cannot be made. A header that claims a picture larger
// than any screen (ScreenLimits), or rows padded by more than maxRowPadding, is
// refused before anything is allocated; the pixels are read in pieces, so memory
// follows the bytes that arrive.
std::optional<Request> readRequest(int fd);

std::uint32_t u32(const Bytes &bytes, std::size_t offset);
void putU32(Bytes &bytes, std::size_t offset, std::uint32_t value);

// Exactly `count` bytes, or nothing on a failed read or the end of the stream.
std::optional<Bytes> readExactly(std::size_t count, int fd);

} // namespace OCRHelperProtocol
