#include "Platform/Media/AudioFileInfo.h"

#include "Platform/Media/AudioFileError.h"
#include "Platform/Media/MediaBackendModule.h"

namespace {

// The codec module could not be opened: no length could be read at all. Its
// cause is the loader's, carried within it (an unloadable module file the
// content's, too many open files or no memory the system's or memory's), so
// that its own says no more than "refused".
class CodecsUnavailable : public AudioFileError
{
public:
    explicit CodecsUnavailable(const std::string &what) : AudioFileError(what) {}
};

} // namespace

namespace AudioFileInfo {

std::optional<double> duration(const std::filesystem::path &path)
{
    return MediaBackendModule::shared<CodecsUnavailable>().audioDuration(path);
}

std::optional<double> duration(std::shared_ptr<RandomAccessSource> source)
{
    return MediaBackendModule::shared<CodecsUnavailable>().audioDuration(std::move(source));
}

} // namespace AudioFileInfo
