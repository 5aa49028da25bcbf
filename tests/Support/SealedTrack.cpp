#include "Support/SealedTrack.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Media/AudioDecoder.h"
#include "Security/FileEncryptor.h"
#include "Support/TestSupport.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

namespace {

// ffprobe's answer about the first audio stream: "codec,rate,channels".
std::string probe(const std::filesystem::path &file)
{
    const std::string command = "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                                "-of csv=p=0 '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return {};
    std::string answer;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get()))
        answer += buffer;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.pop_back();
    return answer;
}

} // namespace

std::optional<SealedTrack> SealedTrack::open(const std::filesystem::path &sealedPath, const FileEncryptor &encryptor,
                                             std::string *error)
{
    try {
        const Bytes sealed = FileIO::readFile(sealedPath, UINT64_MAX);
        SealedTrack track;
        track.magic.assign(sealed.begin(), sealed.begin() + std::min<std::size_t>(4, sealed.size()));
        const Bytes plain = encryptor.decrypt(sealed);

        TemporaryDirectory folder;
        const std::filesystem::path copy = folder.path() / "track.m4a";
        FileIO::writeFile(copy, plain);
        std::stringstream fields(probe(copy));
        std::string rate, channels;
        std::getline(fields, track.codec, ',');
        std::getline(fields, rate, ',');
        std::getline(fields, channels, ',');
        track.sampleRate = rate.empty() ? 0 : std::stoi(rate);
        track.channels = channels.empty() ? 0 : std::stoi(channels);

        AudioDecoder decoder(plain, AudioFormat{48000, 1});
        std::vector<float> block(48000);
        while (const std::size_t frames = decoder.read(block))
            track.mono.insert(track.mono.end(), block.begin(), block.begin() + std::ptrdiff_t(frames));
        track.duration = double(track.mono.size()) / 48000;
        return track;
    } catch (const std::exception &failure) {
        if (error)
            *error = failure.what();
        return std::nullopt;
    }
}

double SealedTrack::rms(double from, double to) const
{
    const auto first = std::min(mono.size(), std::size_t(std::max(0.0, from) * 48000));
    const auto last = std::min(mono.size(), std::size_t(std::max(0.0, to) * 48000));
    if (last <= first)
        return 0;
    double sum = 0;
    for (std::size_t i = first; i < last; ++i)
        sum += double(mono[i]) * mono[i];
    return std::sqrt(sum / double(last - first));
}
