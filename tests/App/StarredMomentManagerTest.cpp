#include "Storage/StoreFixture.h"

#include "App/NotificationCenter.h"
#include "App/StarredMomentManager.h"
#include "Platform/Core/Clock.h"

#include <QString>

namespace {

class StarredMomentManagerTest : public StoreFixture
{
protected:
    StarredMomentManagerTest()
    {
        QObject::connect(&NotificationCenter::shared(), &NotificationCenter::posted, &listener,
                         [this](const QString &name) { posted.push_back(name.toStdString()); });
    }

    std::int64_t star(const std::optional<std::string> &note = std::nullopt)
    {
        return StarredMomentManager::starCurrentMoment(note, db, clock);
    }

    std::vector<StarredMomentRecord> moments() { return db.getStarredMoments(std::nullopt, 100); }

    ManualClock clock{*TimeFormatting::parseIso8601("2025-03-08T18:30:00Z")};
    std::vector<std::string> posted;
    QObject listener;
};

TEST_F(StarredMomentManagerTest, PointsAtTheLatestFrameWithItsTimeApplicationAndTitle)
{
    const std::int64_t app = insertApp("com.google.Chrome", "Google Chrome");
    const std::int64_t older = insertFrame("2025-03-07T09:00:00Z", insertSegment(app, "Old tab"));
    const std::int64_t latest = insertFrame("2025-03-07T10:15:20Z", insertSegment(app, "Inbox"));
    ASSERT_LT(older, latest);

    // Hours later, twice without a new frame: both point at the same frame and time.
    const std::int64_t first = star();
    const std::int64_t second = star(std::string("standup"));

    ASSERT_GT(first, 0);
    ASSERT_GT(second, first);
    const auto rows = moments();
    ASSERT_EQ(rows.size(), 2u);
    for (const StarredMomentRecord &row : rows) {
        EXPECT_EQ(row.timestamp, "2025-03-07T10:15:20Z");
        EXPECT_EQ(row.frameId, latest);
        EXPECT_EQ(row.appName, "Google Chrome");
        EXPECT_EQ(row.windowTitle, "Inbox");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM starredMoment WHERE note IS NULL"), 1);
    EXPECT_EQ(text("SELECT note FROM starredMoment WHERE id = " + std::to_string(second)), "standup");
    EXPECT_EQ(posted, (std::vector<std::string>{"com.lumora.starredListChanged", "com.lumora.starredListChanged"}));
}

struct MissingPartCase
{
    const char *name;
    bool frame;
    bool segment;
    const char *createdAt;
    const char *expectedTimestamp;
};

void PrintTo(const MissingPartCase &c, std::ostream *out)
{
    *out << c.name;
}

class StarredWithoutParts : public StarredMomentManagerTest, public ::testing::WithParamInterface<MissingPartCase>
{
};

TEST_P(StarredWithoutParts, StillWritesTheRowWithWhatIsThere)
{
    const MissingPartCase &c = GetParam();
    std::optional<std::int64_t> frameId;
    if (c.frame) {
        std::optional<std::int64_t> segment;
        if (c.segment)
            segment = insertSegment(insertApp("org.gnome.Terminal", "Terminal"), "bash");
        frameId = insertFrame(c.createdAt, segment);
    }

    ASSERT_GT(star(), 0);

    const auto rows = moments();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].timestamp, c.expectedTimestamp);
    EXPECT_EQ(rows[0].frameId, frameId);
    EXPECT_EQ(rows[0].appName, c.segment ? std::optional<std::string>("Terminal") : std::nullopt);
    EXPECT_EQ(rows[0].windowTitle, c.segment ? std::optional<std::string>("bash") : std::nullopt);
    EXPECT_EQ(rows[0].note, std::nullopt);
    EXPECT_EQ(posted.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StarredWithoutParts,
    ::testing::Values(MissingPartCase{"noFrame", false, false, "", "2025-03-08T18:30:00Z"},
                      MissingPartCase{"frameWithoutSegment", true, false, "2025-03-07T10:00:00Z", "2025-03-07T10:00:00Z"},
                      MissingPartCase{"unreadableFrameTime", true, true, "2025-03-07 10:00:00", "2025-03-08T18:30:00Z"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StarredMomentManagerTest, AFailedInsertReturnsMinusOneAndStillTellsTheList)
{
    ASSERT_TRUE(db.execute("DROP TABLE starredMoment"));
    EXPECT_EQ(star(), -1);
    EXPECT_EQ(posted, std::vector<std::string>{"com.lumora.starredListChanged"});
}

} // namespace
