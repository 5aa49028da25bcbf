#include "Orvane/Utilities/TextUtilities.h"

#include "Orvane/Utilities/Logging.h"

#include <fnmatch.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <memory>

namespace {
// One raw-DEFLATE stream (level 6) per thread, reset between uses: setting
// one up allocates zlib's whole window, which would cost more than a window
// of tokens takes to compress.
struct DeflateStream
{
    DeflateStream() { ready = deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~DeflateStream()
    {
        if (ready)
            deflateEnd(&stream);
    }
    z_stream stream{};
    bool ready = false;
    std::vector<unsigned char> input;  // a token list's bytes
    std::vector<unsigned char> output; // deflateBound's room for one input
};

DeflateStream &threadDeflater()
{
    thread_local DeflateStream deflater;
    return deflater;
}

// The compressed size, or nothing when zlib fails.
std::optional<std::size_t> deflatedSize(const unsigned char *bytes, std::size_t size, std::string &failure)
{
    DeflateStream &deflater = threadDeflater();
    if (!deflater.ready || deflateReset(&deflater.stream) != Z_OK) {
        failure = "deflate set-up failed";
        return std::nullopt;
    }
    z_stream &stream = deflater.stream;
    // Grows to the largest input seen and is reused from then on.
    const std::size_t bound = deflateBound(&stream, static_cast<uLong>(size));
    if (deflater.output.size() < bound)
        deflater.output.resize(bound);
    stream.next_in = const_cast<unsigned char *>(bytes);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = deflater.output.data();
    stream.avail_out = static_cast<uInt>(deflater.output.size());
    const int status = deflate(&stream, Z_FINISH);
    if (status != Z_STREAM_END) {
        failure = stream.msg ? stream.msg : "deflate failed";
        return std::nullopt;
    }
    return static_cast<std::size_t>(stream.total_out);
}

float ratio(const unsigned char *bytes, std::size_t size)
{
    std::string failure;
    const std::optional<std::size_t> compressed = deflatedSize(bytes, size, failure);
    if (!compressed || *compressed == 0) {
        Logging::debug("Compression error: " + (failure.empty() ? std::string("empty output") : failure));
        return std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(size) / static_cast<float>(*compressed);
}
}

namespace TextUtilities {

float compressionRatio(const std::vector<std::int64_t> &tokens)
{
    // Nothing to compress is no sign of repetition: a window that decoded no
    // text (silence) must pass the compression test, not be decoded again at
    // higher temperatures, where sampling can turn silence into words.
    if (tokens.empty())
        return 0.0f;
    // The little-endian bytes go into the thread's reused input buffer.
    std::vector<unsigned char> &bytes = threadDeflater().input;
    bytes.resize(tokens.size() * 4);
    unsigned char *out = bytes.data();
    for (const std::int64_t token : tokens) {
        const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(token));
        out[0] = static_cast<unsigned char>(value);
        out[1] = static_cast<unsigned char>(value >> 8);
        out[2] = static_cast<unsigned char>(value >> 16);
        out[3] = static_cast<unsigned char>(value >> 24);
        out += 4;
    }
    return ratio(bytes.data(), bytes.size());
}

float compressionRatio(const std::string &text)
{
    if (text.empty())
        return 0.0f;
    return ratio(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

std::vector<std::string> matching(const std::vector<std::string> &texts, const std::string &glob)
{
    std::vector<std::string> matches;
    for (const std::string &text : texts)
        if (fnmatch(glob.c_str(), text.c_str(), 0) == 0)
            matches.push_back(text);
    return matches;
}

std::string trimmingFromEnd(const std::string &text, char character, int upto)
{
    std::string result = text;
    for (int i = 0; i < upto && !result.empty() && result.back() == character; ++i)
        result.pop_back();
    return result;
}

}
