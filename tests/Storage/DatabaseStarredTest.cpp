#include "StoreFixture.h"

namespace {

class StarredQueries : public StoreFixture
{
protected:
    std::int64_t star(const std::string &timestamp, std::optional<std::int64_t> frameId = std::int64_t(1),
                      const std::optional<std::string> &appName = std::string("Safari"))
    {
        Statement insert(db, "INSERT INTO starredMoment (timestamp, frameId, appName, windowTitle, note) "
                             "VALUES (?, ?, ?, ?, NULL)");
        insert.bind(1, timestamp).bind(2, frameId).bind(3, appName).bind(4, appName ? appName : std::nullopt);
        return insert.insert();
    }

    static std::vector<std::string> times(const std::vector<StarredMomentRecord> &moments)
    {
        std::vector<std::string> result;
        for (const StarredMomentRecord &moment : moments)
            result.push_back(moment.timestamp);
        return result;
    }
};

using Times = std::vector<std::string>;

TEST_F(StarredQueries, PagesGoBackFromTheLastTimestampWithoutRepeats)
{
    star("2025-03-07T10:00:00Z");
    star("2025-03-07T11:00:00Z");
    star("2025-03-07T12:00:00Z");

    const std::vector<StarredMomentRecord> first = db.getStarredMoments(std::nullopt, 2);
    EXPECT_EQ(times(first), (Times{"2025-03-07T12:00:00Z", "2025-03-07T11:00:00Z"}));
    EXPECT_EQ(times(db.getStarredMoments(first.back().timestamp, 2)), (Times{"2025-03-07T10:00:00Z"}));
    EXPECT_EQ(times(db.getStarredMoments(std::string("2025-03-07T10:00:00Z"), 2)), Times{});
}

TEST_F(StarredQueries, ADayRunsFromLocalMidnightToTheNext)
{
    pinTimeZone("America/New_York"); // UTC-5 in March before the change
    star("2025-03-07T04:59:59Z");    // 23:59:59 on the 6th
    star("2025-03-07T05:00:00Z");    // midnight of the 7th: included
    for (int i = 0; i < 30; ++i)
        star("2025-03-07T1" + std::to_string(i % 10) + ":0" + std::to_string(i / 10) + ":00Z");
    star("2025-03-08T04:59:59Z");   // 23:59:59 on the 7th
    star("2025-03-08T05:00:00Z");   // midnight of the 8th: excluded

    const std::vector<StarredMomentRecord> day = db.getStarredMoments(*TimeFormatting::parseIso8601("2025-03-07T20:00:00Z"));
    ASSERT_EQ(day.size(), 32u);
    EXPECT_EQ(day.front().timestamp, "2025-03-08T04:59:59Z");
    EXPECT_EQ(day.back().timestamp, "2025-03-07T05:00:00Z");
}

TEST_F(StarredQueries, AMomentWithoutAFrameHasNoFrameFieldsAndDeletingIsQuiet)
{
    const std::int64_t bare = star("2025-03-07T10:00:00Z", std::nullopt, std::nullopt);
    const std::int64_t full = star("2025-03-07T11:00:00Z", 42);
    const std::vector<StarredMomentRecord> moments = db.getStarredMoments(std::nullopt, 10);
    ASSERT_EQ(moments.size(), 2u);
    EXPECT_EQ(moments[0].frameId, 42);
    EXPECT_EQ(moments[0].appName, "Safari");
    EXPECT_EQ(moments[1].id, bare);
    EXPECT_FALSE(moments[1].frameId || moments[1].appName || moments[1].windowTitle || moments[1].note);

    ConsoleCapture console;
    db.deleteStarredMoment(full + 100);
    db.deleteStarredMoment(full);
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(times(db.getStarredMoments(std::nullopt, 10)), (Times{"2025-03-07T10:00:00Z"}));
}

} // namespace
