#include "Views/AudioImporter.h"

#include "Platform/Core/ConfinedFileSource.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/AudioFileInfo.h"
#include "Security/FileEncryptor.h"
#include "Storage/WorkspaceStore.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace {

// A source that keeps the first failure of a read: a reader that turns it
// into "no answer" (a prober) leaves why it had none.
class WatchedSource final : public RandomAccessSource
{
public:
    explicit WatchedSource(std::shared_ptr<RandomAccessSource> source) : m_source(std::move(source)) {}
    std::uint64_t size() const override { return m_source->size(); }
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) override
    {
        try {
            return m_source->read(offset, into);
        } catch (const std::exception &error) {
            if (!m_failure)
                m_failure = error.what();
            throw;
        }
    }
    // What the first failed read said.
    const std::optional<std::string> &failure() const { return m_failure; }

private:
    std::shared_ptr<RandomAccessSource> m_source;
    std::optional<std::string> m_failure;
};

// "<name>" could not be looked at, with why.
std::runtime_error couldNotLookAt(const std::filesystem::path &source, const std::string &why)
{
    return std::runtime_error("\"" + source.filename().string() + "\" could not be looked at: " + why + ".");
}

// What an import made so far, undone when the import fails: the sealed file
// it created (removed through its day folder) and the row it inserted.
class Leftovers
{
public:
    explicit Leftovers(WorkspaceStore &store) : m_store(store) {}
    ~Leftovers()
    {
        if (m_kept)
            return;
        if (m_row)
            m_store.deleteAudioSegment(*m_row);
        if (m_folder) {
            try {
                m_folder->remove(m_name);
            } catch (const ConfinedFileError &) {
                // It stays; the import's own failure is the one to tell.
            }
        }
    }
    Leftovers(const Leftovers &) = delete;
    Leftovers &operator=(const Leftovers &) = delete;

    void addFile(const ConfinedFolder &folder, std::string name)
    {
        m_folder = folder;
        m_name = std::move(name);
    }
    void addRow(std::int64_t id) { m_row = id; }
    void keep() { m_kept = true; }

private:
    WorkspaceStore &m_store;
    std::optional<ConfinedFolder> m_folder;
    std::string m_name;
    std::optional<std::int64_t> m_row;
    bool m_kept = false;
};

std::string twoDigits(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

} // namespace

AudioImporter::AudioImporter(WorkspaceStore &store, FileEncryptor &encryptor, std::filesystem::path dataRoot)
    : m_store(store), m_encryptor(encryptor), m_dataRoot(std::move(dataRoot))
{
}

std::filesystem::path AudioImporter::destination(const std::filesystem::path &source, Date now) const
{
    const DateFormatting::LocalDateTime local = DateFormatting::localDateTime(now);
    std::string extension = source.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    if (extension.empty())
        extension = "m4a";
    char year[16];
    std::snprintf(year, sizeof year, "%04d", local.date.year);
    return m_dataRoot / "audio" / year / twoDigits(local.date.month) / twoDigits(local.date.day) /
           ("imported-" + twoDigits(local.hour) + "-" + twoDigits(local.minute) + "-" + twoDigits(local.second) +
            "." + extension);
}

AudioImporter::Outcome AudioImporter::importFile(const std::filesystem::path &source, Date now) const
{
    try {
        return {importOrThrow(source, now), {}};
    } catch (const std::exception &error) {
        return {std::nullopt, error.what()};
    }
}

AudioImporter::ImportedRecording AudioImporter::importOrThrow(const std::filesystem::path &source, Date now) const
{
    const std::filesystem::path plain = destination(source, now);
    const std::string plainName = plain.filename().string();
    const std::string sealedName = plainName + ".enc";
    // The day folder is made from the data root's descriptor and the sealed
    // file inside it: an audio or day folder that is a link fails the import,
    // and nothing it leads to is made, written or changed.
    std::optional<ConfinedFolder> day;
    try {
        day = ConfinedFolder(m_dataRoot).makePrivateFolder(plain.parent_path().lexically_relative(m_dataRoot));
    } catch (const ConfinedFileError &error) {
        throw std::runtime_error("The folder \"" + plain.parent_path().string() + "\" could not be created: " +
                                 error.reason() + ".");
    }

    // An earlier import of the same second keeps its files: neither the copy nor
    // its sealed twin may replace anything.
    const std::runtime_error alreadyThere("\"" + source.filename().string() +
                                          "\" couldn't be copied because an item named \"" + plainName +
                                          "\" already exists.");
    if (day->entry(plainName) || day->entry(sealedName))
        throw alreadyThere;

    // Only a plain file is imported: a FIFO or a device would block the
    // import, or never end, as soon as it is opened.
    // A look that fails says so; nothing there fails as the copy would, below.
    std::optional<FileIO::Status> status;
    try {
        status = FileIO::statusAt(source, FileIO::Links::followed);
    } catch (const FileError &error) {
        throw couldNotLookAt(source, error.what());
    }
    if (status && status->type != FileIO::Status::Type::file)
        throw std::runtime_error("\"" + source.filename().string() +
                                 "\" couldn't be imported: it is not a regular file.");

    // A source that cannot be read fails as the copy would, before it is measured.
    // Opened without waiting, in case something else has taken its place since;
    // the copy is read from this same descriptor.
    FileIO::ReadableFile opened;
    try {
        opened = FileIO::openForReading(source);
    } catch (const FileError &error) {
        throw std::runtime_error("\"" + source.filename().string() + "\" couldn't be copied: " +
                                 std::strerror(error.errorNumber()) + ".");
    }
    const ConfinedFile sourceFile(std::move(opened.descriptor), opened.size, source);

    // Measured from the same descriptor. A read that failed is no answer
    // about the audio: only what was read whole may be called too short.
    const auto measured = std::make_shared<WatchedSource>(std::make_shared<ConfinedFileSource>(sourceFile));
    const std::optional<double> duration = AudioFileInfo::duration(measured);
    if (!duration && measured->failure())
        throw couldNotLookAt(source, *measured->failure());
    if (!duration || !std::isfinite(*duration) || *duration < 1)
        throw std::runtime_error(tooShortMessage);

    // The copy is sealed as it is read, so no plain copy is ever at rest in
    // the data root and memory stays bounded whatever the file's size. An
    // interrupted seal leaves only a temporary file that the launch sweep removes.
    Leftovers leftovers(m_store);
    bool sealed = false;
    try {
        sealed = m_encryptor.sealIntoNewFile(sourceFile, *day, sealedName);
    } catch (const FileError &error) {
        throw std::runtime_error("\"" + source.filename().string() + "\" couldn't be copied: " + error.what() + ".");
    } catch (const ConfinedFileError &error) {
        throw std::runtime_error("\"" + source.filename().string() + "\" couldn't be copied: " + error.what() + ".");
    }
    if (!sealed)
        throw alreadyThere;
    leftovers.addFile(*day, sealedName);

    const std::int64_t id = m_store.insertImportedRecording(now, plain.string());
    if (id < 1)
        throw std::runtime_error(recordFailedMessage);
    leftovers.addRow(id);
    const auto length = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(*duration));
    if (!m_store.completeImportedRecording(id, now + length, *duration))
        throw std::runtime_error(recordFailedMessage);

    leftovers.keep();
    return {id, *duration};
}
