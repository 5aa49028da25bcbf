#include "AppTestSupport.h"

#include "App/InstalledAppsProvider.h"
#include "Platform/Core/FileIO.h"
#include "Support/TestSupport.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Three XDG data folders: the user's ($XDG_DATA_HOME) and two system ones
// ($XDG_DATA_DIRS), with an icon theme in the first system folder.
class InstalledAppsProviderTest : public ::testing::Test
{
protected:
    InstalledAppsProviderTest()
    {
        environment.set("XDG_DATA_HOME", home());
        environment.set("XDG_DATA_DIRS", system1().string() + ":" + system2().string());
        environment.set("LANGUAGE", "de");
        application = makeApplication();
    }

    fs::path home() const { return root.path() / "home"; }
    fs::path system1() const { return root.path() / "sys1"; }
    fs::path system2() const { return root.path() / "sys2"; }

    static void entry(const fs::path &dataFolder, const std::string &relative, const std::string &body)
    {
        const fs::path file = dataFolder / "applications" / relative;
        fs::create_directories(file.parent_path());
        FileIO::writeFile(file, bytesOf("[Desktop Entry]\n" + body));
    }

    static void icon(const fs::path &file, const QColor &colour)
    {
        fs::create_directories(file.parent_path());
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
    }

    std::vector<InstalledApp> load(InstalledAppsProvider &provider)
    {
        provider.loadApps();
        EXPECT_TRUE(waitUntil([&provider] { return !provider.isLoading(); }));
        return provider.installedApps();
    }

    static QColor centre(const QIcon &icon)
    {
        return icon.pixmap(InstalledApp::iconSize).toImage().pixelColor(16, 16);
    }

    ScopedEnvironment environment;
    TemporaryDirectory root;
    std::unique_ptr<QApplication> application;
};

std::vector<std::pair<std::string, std::string>> idsAndNames(const std::vector<InstalledApp> &apps)
{
    std::vector<std::pair<std::string, std::string>> result;
    for (const InstalledApp &app : apps)
        result.emplace_back(app.bundleId, app.name);
    return result;
}

TEST_F(InstalledAppsProviderTest, ListsEachApplicationOnceSortedByNameWithoutItself)
{
    // The user's entry overrides the system's of the same id; hidden ones mask it.
    entry(home(), "org.example.Editor.desktop", "Type=Application\nName=My Editor\n");
    entry(system1(), "org.example.Editor.desktop", "Type=Application\nName=System Editor\n");
    entry(home(), "org.example.Gone.desktop", "Type=Application\nName=Gone\nHidden=true\n");
    entry(system2(), "org.example.Gone.desktop", "Type=Application\nName=Gone\n");
    entry(system1(), "org.example.Helper.desktop", "Type=Application\nName=Helper\nNoDisplay=true\n");
    entry(system1(), "org.example.Site.desktop", "Type=Link\nName=Site\nURL=https://example.org\n");
    entry(system1(), "com.lumora.Lumora.desktop", "Type=Application\nName=Lumora\n");
    // Entries in subfolders are found under the folder-prefixed id.
    entry(system1(), "kde4/okular.desktop", "Type=Application\nName=Okular\n");
    // Names: the localised one, the plain one, else the file name.
    entry(system1(), "org.example.Calc.desktop", "Type=Application\nName=Calculator\nName[de]=Rechner\n");
    entry(system2(), "Nameless.desktop", "Type=Application\n");
    // Case-insensitive, stable order: "alpha" (user folder) before "Alpha".
    entry(home(), "one.desktop", "Type=Application\nName=alpha\n");
    entry(system2(), "two.desktop", "Type=Application\nName=Alpha\n");
    entry(system2(), "us.zoom.Zoom.desktop", "Type=Application\nName=zoom\n");
    entry(system1(), "com.apple.Xcode.desktop", "Type=Application\nName=Xcode\n");
    // Well-known applications carry the identifiers capture reports for them.
    entry(system1(), "firefox-esr.desktop", "Type=Application\nName=Firefox ESR\n");
    entry(system1(), "org.example.Chromium.desktop", "Type=Application\nName=Chromium\nStartupWMClass=chromium\n");
    entry(system2(), "google-chrome.desktop", "Type=Application\nName=Google Chrome\n");
    entry(system2(), "lumora.desktop", "Type=Application\nName=Lumora\n");
    // Not entries: hidden files and folders, other extensions, unreadable text.
    entry(system1(), ".hidden.desktop", "Type=Application\nName=Hidden File\n");
    entry(system1(), ".cache/cached.desktop", "Type=Application\nName=Cached\n");
    entry(system1(), "readme.txt", "Type=Application\nName=Readme\n");
    FileIO::writeFile(system2() / "applications" / "broken.desktop", bytesOf("no group here\n"));

    InstalledAppsProvider provider;
    const auto apps = load(provider);

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"one", "alpha"},
        {"two", "Alpha"},
        {"com.google.Chrome", "Chromium"},
        {"org.mozilla.firefox", "Firefox ESR"},
        {"org.example.Editor", "My Editor"},
        {"Nameless", "Nameless"},
        {"kde4-okular", "Okular"},
        {"org.example.Calc", "Rechner"},
        {"com.apple.Xcode", "Xcode"},
        {"us.zoom.Zoom", "zoom"},
    };
    EXPECT_EQ(idsAndNames(apps), expected);
}

TEST_F(InstalledAppsProviderTest, FindsIconsInTheThemeAndByPath)
{
    icon(system1() / "icons/hicolor/32x32/apps/org.example.Themed.png", Qt::red);
    FileIO::writeFile(system1() / "icons/hicolor/index.theme",
                      bytesOf("[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps\n\n"
                              "[32x32/apps]\nSize=32\nType=Fixed\n"));
    const fs::path ownIcon = root.path() / "pictures" / "blue.png";
    icon(ownIcon, Qt::blue);
    // The desktop's platform theme supplies the XDG icon folders; the offscreen one
    // has none.
    QIcon::setThemeSearchPaths({QString::fromStdString((system1() / "icons").string())});
    QIcon::setThemeName("hicolor");
    entry(system1(), "themed.desktop", "Type=Application\nName=A Themed\nIcon=org.example.Themed\n");
    entry(system1(), "extension.desktop", "Type=Application\nName=B Extension\nIcon=org.example.Themed.png\n");
    entry(system2(), "path.desktop", "Type=Application\nName=C Path\nIcon=" + ownIcon.string() + "\n");

    InstalledAppsProvider provider;
    const auto apps = load(provider);

    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(centre(apps[0].icon), QColor(Qt::red));
    EXPECT_EQ(centre(apps[1].icon), QColor(Qt::red));
    EXPECT_EQ(centre(apps[2].icon), QColor(Qt::blue));
}

TEST_F(InstalledAppsProviderTest, ASecondCallWhileLoadingStartsNoScanAndALaterOneReplacesTheList)
{
    entry(system1(), "first.desktop", "Type=Application\nName=First\n");
    InstalledAppsProvider provider;
    int published = 0;
    QObject::connect(&provider, &InstalledAppsProvider::installedAppsChanged, [&published] { ++published; });

    provider.loadApps();
    EXPECT_TRUE(provider.isLoading());
    provider.loadApps();
    ASSERT_TRUE(waitUntil([&provider] { return !provider.isLoading(); }));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(published, 1);
    ASSERT_EQ(provider.installedApps().size(), 1u);

    // The previous list stays while the next scan runs.
    entry(system2(), "second.desktop", "Type=Application\nName=Second\n");
    provider.loadApps();
    EXPECT_EQ(provider.installedApps().size(), 1u);
    ASSERT_TRUE(waitUntil([&provider] { return !provider.isLoading(); }));
    EXPECT_EQ(provider.installedApps().size(), 2u);
    EXPECT_EQ(published, 2);
}

} // namespace
