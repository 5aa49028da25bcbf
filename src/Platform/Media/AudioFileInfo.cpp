#include "Platform/Media/AudioFileInfo.h"

#include "Platform/Media/MediaBackendModule.h"

namespace {

// The function's own failure is "nothing"; an unloadable codec module is one.
class CodecsUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace

namespace AudioFileInfo {

std::optional<double> duration(const std::filesystem::path &path)
{
    try {
        return MediaBackendModule::shared<CodecsUnavailable>().audioDuration(path);
    } catch (const CodecsUnavailable &) {
        return std::nullopt;
    }
}

std::optional<double> duration(std::shared_ptr<RandomAccessSource> source)
{
    try {
        return MediaBackendModule::shared<CodecsUnavailable>().audioDuration(std::move(source));
    } catch (const CodecsUnavailable &) {
        return std::nullopt;
    }
}

} // namespace AudioFileInfo
