#include "Platform/Core/BackendModule.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/SharedLibrary.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/Media/Image.h"
#include "Platform/Media/LanguageRecognizer.h"
#include "Platform/Media/MediaBackend.h"
#include "Platform/Media/TimeStretcher.h"
#include "Platform/Services/KeyringPasswords.h"
#include "Platform/Services/LocalSocketChannel.h"
#include "Support/DescriptorsTaken.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Platform/Services/Url.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

// A library that only some paths need, and a first use of one of them. The
// test executable links libpulse-simple itself, so for the sound server the
// layer's own module stands for its library.
struct Case
{
    std::string library;
    std::function<void()> firstUse;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        {"libcurl", [] { Url::parse("http://127.0.0.1:9/"); }},
        {"libsecret", [] { KeyringPasswords::lookup("com.lumora.tests.unknown", "nobody"); }},
        {"libcld2", [] { LanguageRecognizer::dominantLanguage("a few words of plain English text"); }},
        {"libSoundTouch", [] { TimeStretcher stretch(16000, 1); }},
        {"libturbojpeg", [] { ImageIO::encodeJpeg(Image::filled(16, 16), 80); }},
        {"libQt6Network", [] { LocalSocketChannel::ask("/nonexistent/lumora-tests.socket", "line\n", 0, 0); }},
        {"libLumoraPulseLibrary",
         [] {
             PulseConnection::Options options;
             options.serverAddress = "unix:/nonexistent/lumora-tests/native";
             options.timeout = std::chrono::milliseconds(200);
             PulseConnection::open(options);
         }},
    };
    return all;
}

// Taken before main runs: what the process mapped with the layer.
const std::vector<bool> mappedAtStart = [] {
    std::vector<bool> mapped;
    for (const Case &c : cases())
        mapped.push_back(libraryIsMapped(c.library));
    return mapped;
}();

} // namespace

// Each test runs in a process of its own, so this one starts before anything
// has used any of these paths.
TEST(BackendModuleTest, EachLibraryIsMappedByTheFirstUseOfItsPathAndNotBefore)
{
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case &c = cases()[i];
        EXPECT_FALSE(mappedAtStart[i]) << c.library << " was mapped at start";
        c.firstUse();
        EXPECT_TRUE(libraryIsMapped(c.library)) << c.library << " was not mapped by its first use";
    }
}

namespace {

// What the loader answers for `file` as the codec module.
std::string failureOpening(const std::filesystem::path &file)
{
    std::string failure;
    if (openModuleBackend<MediaBackend>(file.c_str(), mediaBackendEntryName, "the media codecs", &failure))
        return "opened";
    return failure;
}

} // namespace

TEST(BackendModuleTest, AModuleThatCannotServeFailsInTheLoadersWords)
{
    TemporaryDirectory dir;
    const std::filesystem::path text = dir.path() / "text.so";
    std::ofstream(text) << "not a library";
    struct Case { std::filesystem::path module; std::string expected; };
    const Case cases[] = {
        {dir.path() / "missing.so", "missing.so: cannot open shared object file"},
        {text, "text.so: "},
        // A module of ours, in the program's module folder, that exports another entry.
        {"libLumoraTimeStretchBackend.so", "modules/libLumoraTimeStretchBackend.so has no lumoraMediaBackend"},
    };
    for (const Case &c : cases) {
        const std::string failure = failureOpening(c.module);
        EXPECT_EQ(failure.rfind("cannot load the media codecs: ", 0), 0u) << failure;
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
    }
}

// Each module is its own: one that opened answers for itself alone, and one
// that was not there stays failed (the content's cause: only a change of the
// program's files mends it), said once, even when the file turns up later.
TEST(BackendModuleTest, EachModuleIsOpenedOnceAndOneThatIsNotThereStaysFailed)
{
    TemporaryDirectory dir;
    const std::filesystem::path codecs = SharedLibrary::moduleFolder() / "libLumoraMediaBackend.so";
    ASSERT_EQ(failureOpening(codecs.filename()), "opened");
    const std::filesystem::path late = dir.path() / "late.so";
    const std::string first = failureOpening(late);
    EXPECT_NE(first.find("cannot open shared object file"), std::string::npos) << first;

    std::vector<std::string> logged;
    Console::setLogSink([&logged](const std::string &line) { logged.push_back(line); });
    const std::filesystem::path missing = dir.path() / "logged.so";
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ(openModuleBackendOrLog<MediaBackend>(missing.c_str(), mediaBackendEntryName, "the media codecs",
                                                       "Tests"),
                  nullptr);
    Console::setLogSink(nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Tests: cannot load the media codecs: ", 0), 0u) << logged[0];

    std::filesystem::copy_file(codecs, late);
    EXPECT_EQ(failureOpening(late), first);
}

// A module that could not be opened for a reason of the moment is opened by
// the next call once the reason has gone, and is then kept for good; the
// failure, the same words each time, is said once.
TEST(BackendModuleTest, AModuleShortOfDescriptorsIsOpenedByTheNextCall)
{
    TemporaryDirectory dir;
    const std::filesystem::path codecs = SharedLibrary::moduleFolder() / "libLumoraMediaBackend.so";
    // The codec module under a name of its own, which no other open has asked for.
    const std::filesystem::path module = dir.path() / "short-of-descriptors.so";
    std::filesystem::create_symlink(codecs, module);
    const auto open = [&module] {
        return openModuleBackendOrLog<MediaBackend>(module.c_str(), mediaBackendEntryName, "the media codecs",
                                                    "Tests");
    };
    std::vector<std::string> logged;
    Console::setLogSink([&logged](const std::string &line) { logged.push_back(line); });
    {
        DescriptorsTaken none;
        ASSERT_TRUE(none.lowered());
        EXPECT_EQ(open(), nullptr);
        EXPECT_EQ(open(), nullptr);
    }
    const MediaBackend *backend = open();
    Console::setLogSink(nullptr);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(failureOpening(codecs), "opened");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(std::string(": ") + std::strerror(EMFILE)), std::string::npos) << logged[0];
    {
        DescriptorsTaken none;
        EXPECT_EQ(open(), backend);
    }
}

// A path that cannot go on without its module gets its own error type, which
// carries the loader's own failure with its errno: whatever the error's own
// type says, what catches it reads the loader's cause, the content's for a
// module that is not there and the system's for one short of descriptors,
// to be tried again.
TEST(BackendModuleTest, ARequiredModulesFailureCarriesTheLoadersCause)
{
    TemporaryDirectory dir;
    const std::filesystem::path codecs = SharedLibrary::moduleFolder() / "libLumoraMediaBackend.so";
    const std::filesystem::path missing = dir.path() / "required.so";
    const std::filesystem::path shortOfDescriptors = dir.path() / "required-short-of-descriptors.so";
    std::filesystem::create_symlink(codecs, shortOfDescriptors);
    struct Case
    {
        const std::filesystem::path &module;
        bool descriptorsTaken;
        int errorNumber;
        FailureCause cause;
    } const cases[] = {{missing, false, ENOENT, FailureCause::content}, {shortOfDescriptors, true, EMFILE, FailureCause::system}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module.filename().string());
        std::optional<DescriptorsTaken> none;
        if (c.descriptorsTaken) {
            ASSERT_TRUE(none.emplace().lowered());
        }
        try {
            requireModuleBackend<MLModelError, MediaBackend>(c.module.c_str(), mediaBackendEntryName, "the media codecs");
            ADD_FAILURE() << "the module was opened";
        } catch (const MLModelError &error) {
            none.reset();
            EXPECT_EQ(std::string(error.what()).rfind("cannot load the media codecs: ", 0), 0u) << error.what();
            EXPECT_EQ(knownCauseOf(error), c.cause);
            try {
                std::rethrow_if_nested(error);
                ADD_FAILURE() << "nothing is carried";
            } catch (const SharedLibraryError &loader) {
                EXPECT_EQ(loader.errorNumber(), c.errorNumber) << loader.what();
            }
        }
    }
}

namespace {

// A static made before any module is opened whose destructor, among the
// statics at exit, opens modules: one it opened before and one it did not.
struct OpensModulesWhenDestroyed
{
    ~OpensModulesWhenDestroyed()
    {
        const bool again = failureOpening("libLumoraMediaBackend.so") == "opened";
        const bool first = failureOpening("libLumoraTimeStretchBackend.so") != "opened";
        std::fputs(again && first ? "opened at exit\n" : "wrong answer at exit\n", stderr);
    }
};

} // namespace

// The registry is made at the first open, after statics made earlier, and
// outlives them all: their destructors still find it whole.
TEST(BackendModuleTest, TheModulesStayOpenableFromTheStaticsDestroyedAtExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static OpensModulesWhenDestroyed opener;
            if (failureOpening("libLumoraMediaBackend.so") != "opened")
                std::_Exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "opened at exit");
}
