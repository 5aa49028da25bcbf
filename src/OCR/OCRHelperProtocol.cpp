#include "OCR/OCRHelperProtocol.h"

#include "Platform/Media/ScreenLimits.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <limits>
#include <new>
#include <unistd.h>

namespace OCRHelperProtocol {

std::uint32_t u32(const Bytes &bytes, std::size_t offset)
{
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

void putU32(Bytes &bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = std::uint8_t(value >> (8 * i));
}

std::optional<Bytes> encodeRequest(const Image &image, bool accurate, bool languageCorrection)
{
    if (image.isNull() || image.bytesPerRow < image.width * 4 || !ScreenLimits::fits(image.width, image.height))
        return std::nullopt;
    const std::uint64_t rowBytes = std::uint64_t(image.width) * 4;
    if (rowBytes > std::numeric_limits<std::uint32_t>::max() ||
        image.pixels.size() < std::size_t(image.bytesPerRow) * std::size_t(image.height))
        return std::nullopt;

    Bytes request(headerSize + rowBytes * std::uint64_t(image.height), 0);
    request[0] = std::uint8_t((languageCorrection ? 2 : 0) + (accurate ? 1 : 0));
    putU32(request, 1, std::uint32_t(image.width));
    putU32(request, 5, std::uint32_t(image.height));
    putU32(request, 9, std::uint32_t(rowBytes));
    // Our images are already 32-bit little-endian words with alpha in the top byte.
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.row(y), rowBytes, request.data() + headerSize + rowBytes * std::uint64_t(y));
    return request;
}

std::optional<Bytes> readExactly(std::size_t count, int fd)
{
    // Memory follows the bytes that arrive: a size that a broken request merely
    // claims costs nothing before its bytes come. Ordinary frames are taken in
    // one piece.
    constexpr std::size_t wholeUpTo = std::size_t(64) << 20;
    constexpr std::size_t step = std::size_t(16) << 20;
    Bytes buffer;
    buffer.reserve(std::min(count, wholeUpTo));
    std::size_t have = 0;
    while (have < count) {
        if (have == buffer.size())
            buffer.resize(have + std::min(count - have, std::max(step, buffer.capacity() - have)));
        const ssize_t got = ::read(fd, buffer.data() + have, buffer.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        have += std::size_t(got);
    }
    return buffer;
}

Response decodeResponseBody(const Bytes &body)
{
    Response response;
    const nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!json.is_object())
        return response;
    const auto member = json.find("lines");
    if (member == json.end() || member->is_null()) {
        response.kind = Response::Kind::recognitionFailed;
        return response;
    }
    if (!member->is_array())
        return response;
    for (const nlohmann::json &item : *member) {
        if (!item.is_object())
            return {};
        Line line;
        const auto text = item.find("t");
        if (text == item.end() || !text->is_string())
            return {};
        line.text = text->get<std::string>();
        for (auto [name, field] : {std::pair{"x", &line.x}, {"y", &line.y}, {"w", &line.width}, {"h", &line.height}}) {
            const auto number = item.find(name);
            if (number == item.end() || !number->is_number())
                return {};
            *field = number->get<double>();
        }
        response.lines.push_back(std::move(line));
    }
    response.kind = Response::Kind::lines;
    return response;
}

Response readResponse(int fd, std::uint32_t maxLength)
{
    const std::optional<Bytes> prefix = readExactly(4, fd);
    if (!prefix)
        return {};
    const std::uint32_t length = u32(*prefix, 0);
    if (length > maxLength)
        return {};
    const std::optional<Bytes> body = readExactly(length, fd);
    if (!body)
        return {};
    return decodeResponseBody(*body);
}

Bytes encodeResponse(const std::optional<std::vector<Line>> &lines)
{
    std::string body = "{}";
    if (lines) {
        bool finite = true;
        nlohmann::json array = nlohmann::json::array();
        for (const Line &line : *lines) {
            finite = finite && std::isfinite(line.x) && std::isfinite(line.y) && std::isfinite(line.width) &&
                     std::isfinite(line.height);
            array.push_back(
                {{"t", line.text}, {"x", line.x}, {"y", line.y}, {"w", line.width}, {"h", line.height}});
        }
        if (finite) {
            try {
                body = nlohmann::json{{"lines", std::move(array)}}.dump();
            } catch (const nlohmann::json::exception &) {
                body = "{}";
            }
        }
    }
    Bytes answer(4 + body.size());
    putU32(answer, 0, std::uint32_t(body.size()));
    std::copy(body.begin(), body.end(), answer.begin() + 4);
    return answer;
}

std::optional<Request> readRequest(int fd)
{
    const std::optional<Bytes> header = readExactly(headerSize, fd);
    if (!header)
        return std::nullopt;
    Request request;
    request.header.flags = (*header)[0];
    request.header.width = u32(*header, 1);
    request.header.height = u32(*header, 5);
    request.header.bytesPerRow = u32(*header, 9);
    // A header that describes no image, or a larger one than any screen, ends the
    // exchange before anything is allocated for its pixels.
    const RequestHeader &h = request.header;
    const std::uint64_t rowPixelBytes = std::uint64_t(h.width) * 4;
    if (!ScreenLimits::fits(h.width, h.height) || h.bytesPerRow < rowPixelBytes ||
        h.bytesPerRow > rowPixelBytes + maxRowPadding)
        return std::nullopt;
    const std::uint64_t size = std::uint64_t(h.height) * h.bytesPerRow;
    std::optional<Bytes> pixels;
    try {
        pixels = readExactly(std::size_t(size), fd);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
    if (!pixels)
        return std::nullopt;
    request.image.width = int(h.width);
    request.image.height = int(h.height);
    request.image.bytesPerRow = int(h.bytesPerRow);
    request.image.pixels = std::move(*pixels);
    return request;
}

} // namespace OCRHelperProtocol
