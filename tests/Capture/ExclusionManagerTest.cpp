#include "Capture/ExclusionManager.h"
#include "Capture/PrivateBrowsingDetector.h"
#include "Platform/Core/UserDefaults.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace {
struct Defaults
{
    TemporaryDirectory root;
    UserDefaults defaults{(root.path() / "settings.ini").string()};
};
} // namespace

TEST(ExclusionManager, StartsEmptyWithDetectionOnAndKeepsChoicesAcrossLaunches)
{
    Defaults store;
    {
        ExclusionManager manager(store.defaults);
        EXPECT_TRUE(manager.excludedBundleIds().empty());
        EXPECT_TRUE(manager.privateBrowsingDetectionEnabled());
        manager.toggleExclusion("org.gnome.Terminal");
        manager.toggleExclusion("com.example.Notes");
        manager.toggleExclusion("com.example.Notes");
        manager.setPrivateBrowsingEnabled(false);
        EXPECT_TRUE(manager.isExcluded("org.gnome.Terminal"));
        EXPECT_FALSE(manager.isExcluded("com.example.Notes"));
        EXPECT_FALSE(manager.privateBrowsingDetectionEnabled());
    }
    EXPECT_EQ(stringOf(*store.defaults.data("excludedApps")), "[\"org.gnome.Terminal\"]");
    ExclusionManager relaunched(store.defaults);
    EXPECT_EQ(relaunched.excludedBundleIds(), std::set<std::string>{"org.gnome.Terminal"});
    EXPECT_FALSE(relaunched.privateBrowsingDetectionEnabled());
}

TEST(ExclusionManager, UnreadableStoredSetCountsAsEmptyAndStaysUntilTheNextChange)
{
    Defaults store;
    for (const char *stored : {"not json", "{\"a\":1}", "[\"ok\", 5]"}) {
        store.defaults.set("excludedApps", bytesOf(stored));
        ExclusionManager manager(store.defaults);
        EXPECT_TRUE(manager.excludedBundleIds().empty()) << stored;
        EXPECT_EQ(stringOf(*store.defaults.data("excludedApps")), stored);
    }
}

TEST(PrivateBrowsingDetector, RecognisesEachBrowsersPrivateTitlesExactly)
{
    const struct
    {
        const char *bundleId;
        const char *title;
        bool isPrivate;
    } cases[] = {
        {"com.google.Chrome", "Docs (Incognito)", true},
        {"com.google.Chrome", "Docs (incognito)", false},
        {"com.google.Chrome", "Page \u2014 Private Browsing", false},
        {"com.apple.Safari", "Private Browsing", true},
        {"com.apple.Safari", "Mail, Private Browsing", true},
        {"com.apple.Safari", "Private Browsing - Mail", false},
        {"org.mozilla.firefox", "Page \u2014 Private Browsing", true},
        {"org.mozilla.firefox", "Page - Private Browsing", false},
        {"com.microsoft.edgemac", "Docs (Incognito)", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PrivateBrowsingDetector::isPrivateBrowsing(c.bundleId, c.title), c.isPrivate)
            << c.bundleId << " " << c.title;

    ConsoleCapture console;
    PrivateBrowsingDetector::isPrivateBrowsing("com.apple.Safari", "Private Browsing");
    EXPECT_EQ(console.lines(), std::vector<std::string>{
                                   "PrivateBrowsingDetector: Detected private browsing - com.apple.Safari - \"Private Browsing\""});
}
