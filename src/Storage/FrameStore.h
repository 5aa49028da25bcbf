#pragma once

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Media/Image.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

class FileEncryptor;

// Owner of the "frames" folder: stores each kept frame as a sealed JPEG at 0.8 of
// its size, in a folder per local calendar day, and hands back its relative path.
class FrameStore
{
public:
    static FrameStore &shared();
    FrameStore(std::filesystem::path baseDirectory, FileEncryptor &encryptor);
    virtual ~FrameStore() = default;

    const std::filesystem::path &baseDirectory() const { return m_baseDirectory; }

    // "yyyy/MM/dd/HH-mm-ss-SSS.jpg" (local time), or nothing when not stored.
    std::optional<std::string> saveFrame(const Image &image, std::chrono::system_clock::time_point timestamp) const;
    std::filesystem::path fullPath(const std::string &relativePath) const;

    // What a look at a frame's image found. Nothing is there only when neither
    // the sealed file nor the plain one is (isNothingThere), or when a folder
    // on the way is something planted (a link): nothing of Lumora's lies
    // there. Any other failed look leaves the image unknown: `failure` says it
    // with its cause, and the frame is kept and looked at again.
    struct ImageLook
    {
        enum class Answer { there, nothingThere, couldNotLook };
        Answer answer = Answer::nothingThere;
        std::string failure;
        FailureCause cause = FailureCause::system;
    };
    ImageLook lookAtImage(const std::string &relativePath) const;
    // Whether the image is there; throws ConfinedFileError when it could not be looked at.
    bool imageExists(const std::string &relativePath) const;

    // A frame's picture as read: loaded; gone (nothing at either name);
    // refused (its bytes read whole and refused by the decryption or the
    // decoder, or what lies in its place is no file of Lumora's: a FIFO, a
    // device, a link, a second name of another file, a file larger than any
    // frame, never read nor waited on); or unreadable now, for `cause`. A
    // refusal is printed here; a read that may pass is left to the caller to
    // say, once for all the frames it met so.
    struct ImageRead
    {
        enum class Outcome { loaded, gone, refused, unreadable };
        Outcome outcome = Outcome::gone;
        std::optional<Image> image;
        std::string failure;
        FailureCause cause = FailureCause::content;
    };
    ImageRead readImage(const std::string &relativePath) const;
    // The picture alone, for a caller that only shows it: nothing whenever readImage() has none.
    std::optional<Image> loadImage(const std::string &relativePath) const;
    // Whether a failure met on the way to a file of the data root says that
    // nothing of Lumora's lies there: no such name (isNothingThere), or a link
    // planted where a folder of Lumora's belongs. Any other is a look that failed.
    static bool findsNothingThere(const ConfinedFileError &error);

    // Removes the sealed and the plain file; true when one was removed.
    virtual bool deleteFrame(const std::string &relativePath) const;

    static constexpr double scale = 0.8;
    static constexpr int jpegQuality = 85;

private:
    // The data root, the folder of the frames folder; none when nothing is
    // there. Throws ConfinedFileError when it cannot be opened.
    std::optional<ConfinedFolder> openDataRoot() const;
    // The frame's file relative to the data root.
    std::filesystem::path inDataRoot(const std::string &relativePath) const;

    std::filesystem::path m_baseDirectory;
    FileEncryptor &m_encryptor;
};
