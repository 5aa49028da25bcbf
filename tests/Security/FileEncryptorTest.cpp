#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/WorkStopped.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Security/SealedFileReader.h"
#include "Support/DescriptorsTaken.h"
#include "Support/UnreadableFolder.h"
#include "Support/TestSupport.h"
#include "Support/UnremovableFile.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What opening a container gave: its plain bytes, or the text of what it threw.
struct Opened
{
    std::optional<Bytes> plain;
    std::string error;
    bool operator==(const Opened &) const = default;
};

void PrintTo(const Opened &opened, std::ostream *out)
{
    if (opened.plain)
        *out << opened.plain->size() << " plain bytes";
    else
        *out << "error \"" << opened.error << "\"";
}

template<typename Open>
Opened opened(Open open)
{
    try {
        return {open(), ""};
    } catch (const std::exception &error) {
        return {std::nullopt, error.what()};
    }
}

class FileEncryptorTest : public ::testing::Test
{
protected:
    TemporaryDirectory root;
    TemporaryDirectory runtime;
    EncryptionKeyManager keys{root.path()};
    FileEncryptor encryptor{keys};
    ScopedEnvironment environment{"XDG_RUNTIME_DIR", runtime.path()};

    // Opens `container` whole in memory, streamed from a file into a private
    // copy, and from the file read as it is decrypted (in pieces from its end
    // back to its start); expects all to give the same and the stream to leave
    // no copy when it fails. What the stream gave.
    Opened openBothWays(const Bytes &container)
    {
        const auto file = root.path() / "container.m4a.enc";
        FileIO::writeFile(file, container);
        const Opened whole = opened([&] { return encryptor.decrypt(container); });
        const Opened streamed = opened([&] {
            const TemporaryFile copy(encryptor.decryptToPrivateTemporaryFile(file, "m4a"));
            return FileIO::readFile(copy.path(), UINT64_MAX);
        });
        const Opened read = opened([&] {
            const std::unique_ptr<SealedFileReader> reader = encryptor.openSealedFile(file);
            Bytes plain(reader->size());
            constexpr std::size_t piece = 7001;
            for (std::size_t end = plain.size(); end > 0;) {
                const std::size_t start = end > piece ? end - piece : 0;
                EXPECT_EQ(reader->read(start, std::span(plain).subspan(start, end - start)), end - start);
                end = start;
            }
            return plain;
        });
        EXPECT_EQ(streamed, whole);
        EXPECT_EQ(read, whole);
        std::error_code error;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime.path() / "com.lumora.Lumora", error), {}), 0)
            << "the opened copy stays";
        return streamed;
    }
};

} // namespace

TEST_F(FileEncryptorTest, ContainerLayoutAndRoundTrip)
{
    for (const std::size_t size : {0u, 1u, 1000u, 100000u}) {
        Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i)
            plain[i] = std::uint8_t(i * 7);
        const Bytes sealed = encryptor.encrypt(plain);
        ASSERT_EQ(sealed.size(), size + 33);
        EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "LUMF");
        EXPECT_EQ(sealed[4], 1);
        EXPECT_EQ(openBothWays(sealed).plain, plain);
        EXPECT_NE(encryptor.encrypt(plain), sealed) << "a fresh nonce for every seal";
    }
}

TEST_F(FileEncryptorTest, MalformedContainersGiveTheirErrors)
{
    Bytes wrongMagic(33, 0);
    wrongMagic[0] = 'X';
    Bytes wrongVersion = bytesOf("LUMF");
    wrongVersion.push_back(2);
    wrongVersion.resize(33);
    Bytes cutShort = encryptor.encrypt(bytesOf("a sealed track"));
    cutShort.pop_back();
    const struct
    {
        Bytes input;
        EncryptionError::Code code;
        std::string description;
    } cases[] = {
        {Bytes(32, 0), EncryptionError::Code::invalidFormat, "Invalid encrypted file format"},
        {wrongMagic, EncryptionError::Code::invalidMagic, "File is not an encrypted Lumora file"},
        {wrongVersion, EncryptionError::Code::unsupportedVersion, "Unsupported encryption version: 2"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(openBothWays(c.input).error, c.description);
        try {
            encryptor.decrypt(c.input);
            ADD_FAILURE() << c.description;
        } catch (const EncryptionError &error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(std::string(error.what()), c.description);
        }
    }
    // A container that lost its end has a tag made of other bytes.
    EXPECT_EQ(openBothWays(cutShort).error, Crypto::CryptoError(Crypto::CryptoError::Code::authenticationFailure).what());
}

TEST_F(FileEncryptorTest, AnyChangedByteOrAnotherKeyFailsAuthentication)
{
    const Bytes sealed = encryptor.encrypt(bytesOf("the quick brown fox"));
    for (std::size_t at = 5; at < sealed.size(); ++at) {
        Bytes tampered = sealed;
        tampered[at] ^= 0x01;
        EXPECT_THROW(encryptor.decrypt(tampered), Crypto::CryptoError) << "byte " << at;
        EXPECT_FALSE(openBothWays(tampered).plain) << "byte " << at;
    }
    TemporaryDirectory otherRoot;
    EncryptionKeyManager otherKeys(otherRoot.path());
    EXPECT_THROW(FileEncryptor(otherKeys).decrypt(sealed), Crypto::CryptoError);
}

TEST_F(FileEncryptorTest, SealingInPlaceLeavesOnlyThePrivateSealedFile)
{
    const ConfinedFolder folder(root.path());
    const auto file = root.path() / "meeting-10-00-00-mic.m4a";
    FileIO::writeFile(file, bytesOf("audio bytes"));
    // Last written an hour ago: the sealed twin says so too (a recording cut
    // short is sealed at a later launch, whose repair reads when it ended).
    const auto lastWritten = std::filesystem::last_write_time(file) - std::chrono::hours(1);
    std::filesystem::last_write_time(file, lastWritten);
    encryptor.sealInFolder(folder, file.filename());
    EXPECT_FALSE(FileIO::exists(file));
    auto sealedPath = file;
    sealedPath += ".enc";
    EXPECT_EQ(encryptor.decrypt(FileIO::readFile(sealedPath, UINT64_MAX)), bytesOf("audio bytes"));
    EXPECT_EQ(std::filesystem::last_write_time(sealedPath), lastWritten);
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(root.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".encryption_key", "meeting-10-00-00-mic.m4a.enc"}));

    EXPECT_THROW(encryptor.sealInFolder(folder, "missing.m4a"), ConfinedFileError);
}

// A plain file the system will not let go once sealed is said with the
// system's error number, which decides what the failure is.
TEST_F(FileEncryptorTest, APlainFileThatCannotGoAfterSealingKeepsTheSystemsErrorNumber)
{
    const ConfinedFolder folder(root.path());
    const auto file = root.path() / "meeting-10-00-00-mic.m4a";
    FileIO::writeFile(file, bytesOf("audio bytes"));
    UnremovableFile held(file);
    if (!held.isHeld())
        GTEST_SKIP() << held.why();
    try {
        encryptor.sealInFolder(folder, file.filename());
        ADD_FAILURE() << "an immutable plain file was removed";
    } catch (const PlainFileNotRemoved &error) {
        EXPECT_EQ(error.errorNumber(), EPERM) << error.what();
    }
    EXPECT_TRUE(FileIO::exists(file));
}

// A file longer than one piece, sealed in a stream: the container the
// whole-file reader opens, and a ciphertext the same as the whole-message seal's.
TEST_F(FileEncryptorTest, StreamedSealingGivesTheWholeFileContainer)
{
    const Bytes plain = Crypto::randomBytes((std::size_t(5) << 19) + 12345); // 2.5 pieces and a bit
    const auto file = root.path() / "imported-10-00-00.wav";
    FileIO::writeFile(file, plain);
    auto sealedPath = file;
    sealedPath += ".enc";
    const ConfinedFolder folder(root.path());
    ASSERT_TRUE(encryptor.sealIntoNewFile(folder.openFile(file.filename(), UINT64_MAX), folder,
                                          sealedPath.filename()));
    const Bytes sealed = FileIO::readFile(sealedPath, UINT64_MAX);
    ASSERT_EQ(sealed.size(), plain.size() + 33);
    EXPECT_EQ(openBothWays(sealed).plain, plain);
    // A change in a later piece is found only at the end, after the earlier
    // pieces were written: the copy goes all the same.
    Bytes tampered = sealed;
    tampered[tampered.size() - 100] ^= 0x01;
    EXPECT_FALSE(openBothWays(tampered).plain);
    EXPECT_TRUE(FileIO::exists(file)) << "the source stays";
    struct stat info;
    ASSERT_EQ(::stat(sealedPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const Crypto::Key key = Crypto::randomKey();
    Crypto::Nonce nonce{};
    nonce[0] = 9;
    Bytes whole(plain.size());
    Crypto::Tag wholeTag;
    Crypto::aesGcmSeal(key, nonce, plain.data(), plain.size(), whole.data(), wholeTag);
    Crypto::AesGcmSealer sealer(key, nonce);
    Bytes pieces(plain.size());
    for (std::size_t at = 0; at < plain.size(); at += 70001)
        sealer.update(plain.data() + at, std::min<std::size_t>(70001, plain.size() - at), pieces.data() + at);
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(sealer.finish(), wholeTag);
}

// A sealing stopped by a quit gives up without a trace: the plain file stays
// whole, an earlier sealed twin is not replaced, no temporary file remains.
TEST_F(FileEncryptorTest, AStoppedSealingLeavesThePlainFileAndAnyEarlierSealedTwin)
{
    const Bytes plain = Crypto::randomBytes((std::size_t(3) << 20) + 7);
    const auto file = root.path() / "meeting-10-00-00-system.m4a";
    auto sealedPath = file;
    sealedPath += ".enc";
    const ConfinedFolder folder(root.path());
    StopSignal stop;
    stop.request();
    for (const bool earlierTwin : {false, true}) {
        SCOPED_TRACE(earlierTwin ? "with an earlier sealed twin" : "alone");
        FileIO::writeFile(file, plain);
        if (earlierTwin)
            FileIO::writeFile(sealedPath, encryptor.encrypt(bytesOf("earlier")));
        EXPECT_THROW(encryptor.sealInFolder(folder, file.filename(), &stop), SealingStopped);
        EXPECT_EQ(FileIO::readFile(file, UINT64_MAX), plain);
        if (earlierTwin)
            EXPECT_EQ(encryptor.decrypt(FileIO::readFile(sealedPath, UINT64_MAX)), bytesOf("earlier"));
        else
            EXPECT_FALSE(FileIO::exists(sealedPath));
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(root.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string &name) { return name.find(".tmp-") != std::string::npos; }),
                  0);
    }
    stop.reset();
    encryptor.sealInFolder(folder, file.filename(), &stop);
    EXPECT_FALSE(FileIO::exists(file));
    EXPECT_EQ(encryptor.decrypt(FileIO::readFile(sealedPath, UINT64_MAX)), plain);
}

// A sealed file opened for reading gives any stretch of its plain content,
// wherever it starts and ends within the cipher's blocks and the pieces the
// container was sealed in; a stretch reaching past the end gives what there is.
TEST_F(FileEncryptorTest, AnOpenedSealedFileReadsAnyStretch)
{
    const Bytes plain = Crypto::randomBytes((std::size_t(5) << 19) + 12345);
    const auto source = root.path() / "imported-10-00-00.wav";
    FileIO::writeFile(source, plain);
    auto sealed = source;
    sealed += ".enc";
    const ConfinedFolder folder(root.path());
    ASSERT_TRUE(encryptor.sealIntoNewFile(folder.openFile(source.filename(), UINT64_MAX), folder, sealed.filename()));
    const std::unique_ptr<SealedFileReader> reader = encryptor.openSealedFile(sealed);
    ASSERT_EQ(reader->size(), plain.size());

    const std::size_t piece = std::size_t(1) << 20;
    const struct
    {
        std::size_t offset;
        std::size_t size;
    } cases[] = {
        {0, 1}, {0, 16}, {15, 2}, {17, 4096}, {piece - 5, 10}, {piece * 2 - 16, 33},
        {plain.size() - 3, 3}, {plain.size() - 3, 100}, {plain.size(), 10}, {plain.size() + 100, 10},
    };
    for (const auto &c : cases) {
        Bytes into(c.size, 0xAA);
        const std::size_t expected = c.offset >= plain.size() ? 0 : std::min(c.size, plain.size() - c.offset);
        ASSERT_EQ(reader->read(c.offset, into), expected) << c.offset << "+" << c.size;
        EXPECT_TRUE(std::equal(into.begin(), into.begin() + std::ptrdiff_t(expected),
                               plain.begin() + std::ptrdiff_t(std::min(c.offset, plain.size()))))
            << c.offset << "+" << c.size;
    }

    // A file that lost its end since it was opened says so rather than give less.
    ASSERT_EQ(::truncate(sealed.c_str(), off_t(piece)), 0);
    Bytes into(100);
    EXPECT_THROW(reader->read(piece, into), FileError);
}

// A file longer than any container can be is refused at once, in one line,
// before a byte of it is read; a sparse file stands in for it.
TEST_F(FileEncryptorTest, ASealedFileLargerThanAnyContainerIsRefusedAtOnce)
{
    const auto file = root.path() / "imported-10-00-00.wav.enc";
    Bytes header = bytesOf("LUMF");
    header.push_back(1);
    header.resize(17);
    FileIO::writeFile(file, header);
    const std::uint64_t largest = Crypto::AesGcmRangeOpener::maximumMessageSize + FileEncryptor::overhead;
    ASSERT_EQ(::truncate(file.c_str(), off_t(largest + 1)), 0);
    try {
        encryptor.openSealedFile(file);
        ADD_FAILURE() << "opened";
    } catch (const FileError &error) {
        EXPECT_EQ(error.errorNumber(), EFBIG);
        EXPECT_EQ(std::string(error.what()),
                  "Could not read " + file.string() + ": it is larger than the 68719476737 bytes it may hold");
    }
}

// A stopped opening ends at its next piece and leaves no plain copy.
TEST_F(FileEncryptorTest, AStoppedOpeningLeavesNoCopy)
{
    const auto file = root.path() / "meeting-10-00-00-mic.m4a.enc";
    FileIO::writeFile(file, encryptor.encrypt(Crypto::randomBytes((std::size_t(3) << 20) + 7)));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(encryptor.decryptToPrivateTemporaryFile(file, "m4a", stop.get_token()), WorkStopped);
    EXPECT_THROW(encryptor.openSealedFile(file, stop.get_token()), WorkStopped);
    std::error_code error;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime.path() / "com.lumora.Lumora", error), {}), 0);
}

TEST_F(FileEncryptorTest, PlayableFilePrefersTheSealedTwinAndIsPrivate)
{
    const auto plain = root.path() / "track-mic.m4a";
    FileIO::writeFile(plain, bytesOf("plain"));
    auto sealed = plain;
    sealed += ".enc";
    FileIO::writeFile(sealed, encryptor.encrypt(bytesOf("sealed")));

    auto playable = encryptor.preparePlayableFile(plain.string());
    ASSERT_TRUE(playable);
    EXPECT_TRUE(playable->isTemporary);
    EXPECT_EQ(playable->path.parent_path(), runtime.path() / "com.lumora.Lumora");
    EXPECT_EQ(playable->path.extension(), ".m4a");
    EXPECT_EQ(FileIO::readFile(playable->path, UINT64_MAX), bytesOf("sealed"));
    struct stat info;
    ASSERT_EQ(::stat(playable->path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(playable->path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    TemporaryFile owned(playable->path);

    std::filesystem::remove(sealed);
    playable = encryptor.preparePlayableFile(plain.string());
    ASSERT_TRUE(playable);
    EXPECT_FALSE(playable->isTemporary);
    EXPECT_EQ(playable->path, plain);
}

TEST_F(FileEncryptorTest, PlayableFileFailures)
{
    ConsoleCapture console;
    const auto plain = root.path() / "noextension";
    FileIO::writeFile(plain, bytesOf("plain"));
    auto sealed = plain;
    sealed += ".enc";
    FileIO::writeFile(sealed, encryptor.encrypt(bytesOf("x")));
    const auto copy = encryptor.preparePlayableFile(plain.string());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->path.filename().string().back(), '.') << "no extension leaves the dot alone";
    TemporaryFile owned(copy->path);

    // A damaged sealed file is not replaced by the plain one.
    FileIO::writeFile(sealed, bytesOf("garbage that is not a container at all, long enough"));
    EXPECT_FALSE(encryptor.preparePlayableFile(plain.string()));
    EXPECT_EQ(console.linesStartingWith("FileEncryptor: Failed to decrypt " + plain.string() + ": ").size(), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime.path() / "com.lumora.Lumora"), {}), 1)
        << "no leftover from the failed attempt";

    // A FIFO in the sealed track's place is refused at once, in one line, and
    // the plain file is not tried in its stead.
    std::filesystem::remove(sealed);
    ASSERT_EQ(::mkfifo(sealed.c_str(), 0600), 0);
    console.clear();
    EXPECT_FALSE(encryptor.preparePlayableFile(plain.string()));
    EXPECT_EQ(console.lines(), std::vector<std::string>{"FileEncryptor: Failed to decrypt " + plain.string() +
                                                        ": Could not read " + sealed.string() +
                                                        ": it is a FIFO, not a plain file"});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime.path() / "com.lumora.Lumora"), {}), 1);

    EXPECT_FALSE(encryptor.preparePlayableFile((root.path() / "gone.m4a").string()));
    EXPECT_TRUE(console.contains("FileEncryptor: File not found at " + (root.path() / "gone.m4a").string()));
}

// A track in the data root that is a second name of a file outside it (which
// may be any of the user's files) is refused by its name: a sealed one is
// neither streamed nor opened for playing, a plain one is not sealed. The
// user's files are never opened (the kernel's watch on each sees nothing),
// stay byte for byte, and both names stay where they are.
TEST_F(FileEncryptorTest, ATrackThatIsASecondNameOfAnotherFileIsNeverReadNorSealed)
{
    TemporaryDirectory outside;
    const std::filesystem::path userSealed = outside.path() / "notes.m4a.enc";
    const std::filesystem::path userPlain = outside.path() / "song.m4a";
    // A container this key opens: only the refusal keeps it unread.
    const Bytes sealedBytes = encryptor.encrypt(bytesOf("the user's own recording"));
    const Bytes plainBytes = bytesOf(std::string(4096, 's'));
    FileIO::writeFile(userSealed, sealedBytes, 0644);
    FileIO::writeFile(userPlain, plainBytes, 0644);
    const std::filesystem::path day = root.path() / "audio/2026/12/16";
    std::filesystem::create_directories(day);
    const std::filesystem::path sealedTrack = day / "meeting-10-00-00-mic.m4a.enc";
    const std::filesystem::path plainTrack = day / "meeting-11-00-00-mic.m4a";
    std::filesystem::create_hard_link(userSealed, sealedTrack);
    std::filesystem::create_hard_link(userPlain, plainTrack);
    ReadWatch sealedWatch(userSealed);
    ReadWatch plainWatch(userPlain);

    const std::string refusal = ": it has 2 names, not one";
    EXPECT_EQ(opened([&] { return FileIO::readFile(encryptor.decryptToPrivateTemporaryFile(sealedTrack, "m4a"), 64); })
                  .error,
              "Could not read " + sealedTrack.string() + refusal);
    EXPECT_EQ(opened([&] {
                  encryptor.openSealedFile(sealedTrack);
                  return Bytes();
              }).error,
              "Could not read " + sealedTrack.string() + refusal);
    EXPECT_FALSE(encryptor.preparePlayableFile((day / "meeting-10-00-00-mic.m4a").string()));
    try {
        encryptor.sealInFolder(ConfinedFolder(day), plainTrack.filename());
        ADD_FAILURE() << "a second name was sealed";
    } catch (const ConfinedFileError &error) {
        EXPECT_EQ(error.kind(), ConfinedFileError::Kind::hardLinked);
    }

    EXPECT_EQ(sealedWatch.reads(), std::vector<std::string>());
    EXPECT_EQ(plainWatch.reads(), std::vector<std::string>());
    EXPECT_EQ(FileIO::readFile(userSealed, UINT64_MAX), sealedBytes);
    EXPECT_EQ(FileIO::readFile(userPlain, UINT64_MAX), plainBytes);
    EXPECT_EQ(std::filesystem::hard_link_count(sealedTrack), 2u);
    EXPECT_EQ(std::filesystem::hard_link_count(plainTrack), 2u);
    EXPECT_FALSE(std::filesystem::exists(plainTrack.string() + ".enc"));
    std::error_code none;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime.path() / "com.lumora.Lumora", none), {}), 0)
        << "a copy was made";
}

// A sealed track in the data root that cannot be read now (no descriptor
// left, a day folder that cannot be opened) fails with a FileError that says
// the system's cause itself, in the system's words, and is read once the
// fault is gone; one that is gone, or whose bytes are refused (another file's
// header, a changed byte), fails for the content's, whichever way it is
// opened.
TEST_F(FileEncryptorTest, ASealedTracksFailureSaysWhatMendsIt)
{
    const std::filesystem::path day = root.path() / "audio/2026/12/16";
    std::filesystem::create_directories(day);
    const std::filesystem::path track = day / "meeting-10-00-00-mic.m4a.enc";
    const Bytes sealed = encryptor.encrypt(bytesOf("the microphone's track"));
    Bytes tampered = sealed;
    tampered[20] ^= 0x01;
    Bytes foreign = sealed;
    foreign[0] = 'X';
    const std::function<void()> ways[] = {
        [&] { TemporaryFile(encryptor.decryptToPrivateTemporaryFile(track, "m4a")); },
        [&] { encryptor.openSealedFile(track); },
    };
    const struct
    {
        int errorNumber;
        std::function<std::shared_ptr<void>()> hold;
    } faults[] = {
        {EMFILE,
         [] {
             auto taken = std::make_shared<DescriptorsTaken>();
             EXPECT_TRUE(taken->lowered());
             return taken;
         }},
        {EACCES,
         [&] {
             auto unreadable = std::make_shared<UnreadableFolder>(day);
             EXPECT_TRUE(unreadable->isHeld()) << unreadable->why();
             return unreadable;
         }},
    };
    for (const std::function<void()> &open : ways) {
        FileIO::writeFile(track, sealed);
        for (const auto &fault : faults) {
            SCOPED_TRACE(std::strerror(fault.errorNumber));
            {
                const std::shared_ptr<void> held = fault.hold();
                try {
                    open();
                    ADD_FAILURE() << "read while it could not be";
                } catch (const FileError &error) {
                    // The FileError's own word, not one that a failure it carries says for it.
                    const auto *caused = dynamic_cast<const CausedFailure *>(&error);
                    ASSERT_TRUE(caused) << "a FileError with no cause of its own: " << error.what();
                    EXPECT_EQ(caused->failureCause(), FailureCause::system) << error.what();
                    EXPECT_EQ(error.errorNumber(), fault.errorNumber) << error.what();
                    EXPECT_NE(std::string(error.what()).find(std::strerror(fault.errorNumber)), std::string::npos)
                        << error.what();
                }
            }
            EXPECT_FALSE(thrownBy(open));
        }

        const struct
        {
            const char *what;
            std::optional<Bytes> bytes;
        } refused[] = {{"gone", std::nullopt}, {"a changed byte", tampered}, {"another file's header", foreign}};
        for (const auto &c : refused) {
            std::filesystem::remove(track);
            if (c.bytes)
                FileIO::writeFile(track, *c.bytes);
            const std::optional<Thrown> failure = thrownBy(open);
            ASSERT_TRUE(failure) << c.what;
            EXPECT_EQ(failure->cause, FailureCause::content) << c.what << ": " << failure->what;
        }
    }
}
