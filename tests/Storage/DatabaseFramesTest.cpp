#include "DatabaseTestAccess.h"
#include "StoreFixture.h"

#include <algorithm>
#include <functional>

using namespace std::chrono_literals;

namespace {

class FrameQueries : public StoreFixture
{
protected:
    std::vector<std::int64_t> ids(const std::vector<FrameRecord> &frames)
    {
        std::vector<std::int64_t> result;
        for (const FrameRecord &frame : frames)
            result.push_back(frame.id);
        return result;
    }
};

TEST_F(FrameQueries, UpsertAppKeepsOneRowPerBundleAndTakesTheNewestName)
{
    struct Case
    {
        const char *bundleId;
        const char *name;
        int expectedIdOf; // index of the earlier call whose id must come back, or -1 for a new id
    };
    const Case cases[] = {
        {"com.apple.Safari", "Safari", -1},
        {"org.gnome.Terminal", "Terminal", -1},
        {"com.apple.Safari", "Safari Technology", 0},
        {"com.apple.Safari", "Safari", 0},
        {"org.mozilla.firefox", "Firefox", -1},
    };
    std::vector<std::int64_t> returned;
    for (const Case &c : cases) {
        const std::int64_t id = db.upsertApp(c.bundleId, c.name);
        ASSERT_GT(id, 0) << c.bundleId;
        if (c.expectedIdOf >= 0)
            EXPECT_EQ(id, returned[c.expectedIdOf]) << c.bundleId << " " << c.name;
        else
            EXPECT_EQ(std::count(returned.begin(), returned.end(), id), 0) << c.bundleId;
        returned.push_back(id);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app"), 3);
    EXPECT_EQ(text("SELECT name FROM app WHERE bundleId = 'com.apple.Safari'"), "Safari");
}

TEST_F(FrameQueries, RecognisedLinesAreCutToOneHundredGraphemesAndKeepTheirRectangles)
{
    auto repeat = [](const std::string &piece, int times) {
        std::string result;
        for (int i = 0; i < times; ++i)
            result += piece;
        return result;
    };
    const std::string combiningE = "e\xCC\x81";                                     // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";    // woman ZWJ girl
    struct Case
    {
        std::string input;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {repeat("a", 150), repeat("a", 100)},
        {repeat("b", 100), repeat("b", 100)},
        {repeat("c", 99), repeat("c", 99)},
        {"", ""},
        {repeat(combiningE, 150), repeat(combiningE, 100)},
        {repeat(family, 120), repeat(family, 100)},
        {repeat("\xC3\xA9", 101), repeat("\xC3\xA9", 100)},
    };
    std::vector<Database::OcrBound> lines;
    for (std::size_t i = 0; i < cases.size(); ++i)
        lines.push_back({cases[i].input, Database::Rect{0.1, 0.2 + 0.01 * double(i), 0.4, 0.1}});
    const std::int64_t frame = insertFrame("2025-03-07T10:00:00Z");
    db.storeRecognizedText(frame, lines);

    const std::vector<Database::OcrBound> stored = db.getOcrBounds(frame);
    ASSERT_EQ(stored.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(stored[i].text, cases[i].stored) << "case " << i;
        EXPECT_DOUBLE_EQ(stored[i].bounds.x, 0.1);
        EXPECT_DOUBLE_EQ(stored[i].bounds.y, 0.2 + 0.01 * double(i));
        EXPECT_NEAR(stored[i].bounds.width, 0.4, 1e-12);
        EXPECT_NEAR(stored[i].bounds.height, 0.1, 1e-12);
    }
    EXPECT_NEAR(std::stod(text("SELECT maxX FROM ocrBounds ORDER BY id LIMIT 1")), 0.5, 1e-12);
    EXPECT_NEAR(std::stod(text("SELECT maxY FROM ocrBounds ORDER BY id LIMIT 1")), 0.3, 1e-12);
    EXPECT_TRUE(db.getOcrBounds(frame + 1).empty());
}

TEST_F(FrameQueries, TimeRangesIncludeTheirEndsAndPagingExcludesTheGivenTime)
{
    for (const char *time : {"2025-03-07T09:59:59Z", "2025-03-07T10:00:00Z", "2025-03-07T10:00:05Z",
                             "2025-03-07T10:00:10Z", "2025-03-07T10:00:11Z"})
        insertFrame(time);
    auto times = [](const std::vector<FrameRecord> &frames) {
        std::vector<std::string> result;
        for (const FrameRecord &frame : frames)
            result.push_back(frame.createdAt);
        return result;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(times(db.getFramesInRange(at("2025-03-07T10:00:00Z"), at("2025-03-07T10:00:10Z"), 10)),
              (V{"2025-03-07T10:00:10Z", "2025-03-07T10:00:05Z", "2025-03-07T10:00:00Z"}));
    EXPECT_EQ(times(db.getFramesInRange(at("2025-03-07T10:00:00Z"), at("2025-03-07T10:00:10Z"), 2)),
              (V{"2025-03-07T10:00:10Z", "2025-03-07T10:00:05Z"}));
    EXPECT_EQ(times(db.getFramesBefore("2025-03-07T10:00:05Z", 10)),
              (V{"2025-03-07T10:00:00Z", "2025-03-07T09:59:59Z"}));
    EXPECT_EQ(times(db.getFramesAfter("2025-03-07T10:00:05Z", 10)),
              (V{"2025-03-07T10:00:10Z", "2025-03-07T10:00:11Z"}));
    EXPECT_EQ(times(db.getFramesAfter("2025-03-07T10:00:05Z", 1)), (V{"2025-03-07T10:00:10Z"}));
    EXPECT_EQ(times(db.getRecentFrames(2)), (V{"2025-03-07T10:00:11Z", "2025-03-07T10:00:10Z"}));
    ASSERT_TRUE(db.getLatestFrame());
    EXPECT_EQ(db.getLatestFrame()->createdAt, "2025-03-07T10:00:11Z");
}

TEST_F(FrameQueries, FramesCarryTheirSegmentAndApplicationWhenThereAreAny)
{
    const std::int64_t app = insertApp("org.gnome.Terminal", "Terminal");
    const std::int64_t segment = insertSegment(app, "bash — ~/src");
    const std::int64_t orphanSegment = insertSegment(std::nullopt, std::nullopt);
    const std::int64_t full = insertFrame("2025-03-07T10:00:00Z", segment, "pending", 7, 3);
    const std::int64_t noSegment = insertFrame("2025-03-07T10:00:05Z");
    const std::int64_t noApp = insertFrame("2025-03-07T10:00:10Z", orphanSegment);

    const std::optional<FrameRecord> frame = db.getFrame(full);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->imagePath, "2025/03/07/10-00-00-000.jpg");
    EXPECT_EQ(frame->width, 1536);
    EXPECT_EQ(frame->height, 960);
    EXPECT_EQ(frame->ocrStatus, "pending");
    EXPECT_EQ(frame->windowTitle, "bash — ~/src");
    EXPECT_EQ(frame->appName, "Terminal");
    EXPECT_EQ(frame->bundleId, "org.gnome.Terminal");
    EXPECT_EQ(frame->chunkId, 7);
    EXPECT_EQ(frame->frameIndex, 3);

    for (const std::int64_t id : {noSegment, noApp}) {
        const std::optional<FrameRecord> bare = db.getFrame(id);
        ASSERT_TRUE(bare) << id;
        EXPECT_FALSE(bare->appName || bare->bundleId || bare->chunkId || bare->frameIndex) << id;
    }
    EXPECT_FALSE(db.getFrame(noApp)->windowTitle);
    EXPECT_EQ(db.getRecentFrames(10).size(), 3u);
    EXPECT_FALSE(db.getFrame(999));
}

TEST_F(FrameQueries, PendingFramesPageDownwardsByIdAndVisitEachOnce)
{
    std::vector<std::int64_t> pending;
    for (int i = 0; i < 8; ++i) {
        const std::string time = "2025-03-07T10:00:0" + std::to_string(i) + "Z";
        const std::int64_t id = insertFrame(time, std::nullopt, i % 3 == 0 ? "done" : "pending");
        if (i % 3 != 0)
            pending.push_back(id);
    }
    insertFrame("2025-03-07T11:00:00Z", std::nullopt, "pending"); // too new
    const Date olderThan = at("2025-03-07T10:30:00Z");

    EXPECT_EQ(db.getPendingOCRFrameCount(olderThan), int(pending.size()));
    std::vector<std::int64_t> visited;
    std::int64_t beforeId = INT64_MAX;
    for (;;) {
        const std::vector<FrameRecord> page = db.getPendingOCRFrames(beforeId, olderThan, 2);
        if (page.empty())
            break;
        EXPECT_LE(page.size(), 2u);
        for (const FrameRecord &frame : page) {
            EXPECT_EQ(frame.ocrStatus, "pending");
            visited.push_back(frame.id);
        }
        beforeId = page.back().id;
    }
    std::vector<std::int64_t> expected(pending.rbegin(), pending.rend());
    EXPECT_EQ(visited, expected);
    EXPECT_TRUE(db.getPendingOCRFrames(1, olderThan, 10).empty());
}

// The plans of the statements the store runs: without statistics the planner's
// choice does not depend on the number of rows, so a small store shows the plan
// a store of a million frames gets.
TEST_F(FrameQueries, PendingAndUnpackedFramesAreReadThroughTheirOwnIndexesNotTheWholeTable)
{
    insertFrame("2025-03-07T10:00:00Z", std::nullopt, "pending");
    insertFrame("2025-03-07T10:00:05Z", std::nullopt, "done");
    sqlite3 *connection = DatabaseTestAccess::connection(db);
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        connection, SQLITE_TRACE_STMT,
        [](unsigned, void *context, void *statement, void *) {
            static_cast<std::vector<std::string> *>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt *>(statement)));
            return 0;
        },
        &statements);
    const Date now = at("2025-03-07T11:00:00Z");
    const struct
    {
        std::function<void()> run;
        const char *index;
    } cases[] = {
        {[&] { EXPECT_EQ(db.getPendingOCRFrameCount(now), 1); }, "partial_frame_pendingOcr"},
        {[&] { EXPECT_EQ(db.getPendingOCRFrames(INT64_MAX, now, 10).size(), 1u); }, "partial_frame_pendingOcr"},
        {[&] { EXPECT_EQ(db.getUnchunkedFrames(now, now, 10).size(), 2u); }, "idx_frame_chunkId"},
    };
    for (const auto &c : cases) {
        statements.clear();
        c.run();
        ASSERT_EQ(statements.size(), 1u);
        const std::string sql = statements.front();
        std::string plan;
        Statement explain(db, "EXPLAIN QUERY PLAN " + sql);
        while (explain.next())
            plan += explain.columnText(3) + "\n";
        EXPECT_NE(plan.find(std::string("USING INDEX ") + c.index), std::string::npos) << sql << "\n" << plan;
        EXPECT_EQ(plan.find("SCAN f\n"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN frame\n"), std::string::npos) << plan;
    }
    sqlite3_trace_v2(connection, 0, nullptr, nullptr);
}

TEST_F(FrameQueries, UnchunkedFramesWaitForRecognitionOnlyUpToTheirAge)
{
    const Date olderThan = at("2025-03-07T12:00:00Z");
    const Date pendingOlderThan = at("2025-03-07T08:00:00Z");
    struct Case
    {
        const char *createdAt;
        const char *status;
        std::optional<std::int64_t> chunkId;
        bool included;
    };
    const Case cases[] = {
        {"2025-03-07T11:00:00Z", "done", std::nullopt, true},
        {"2025-03-07T10:00:00Z", "empty", std::nullopt, true},
        {"2025-03-07T09:00:00Z", "failed", std::nullopt, true},
        {"2025-03-07T07:00:00Z", "pending", std::nullopt, true},   // waited long enough
        {"2025-03-07T09:30:00Z", "pending", std::nullopt, false},  // still waiting
        {"2025-03-07T06:00:00Z", "done", std::int64_t(4), false},  // already packed
        {"2025-03-07T12:00:00Z", "done", std::nullopt, false},     // not older than the cut
        {"2025-03-07T12:30:00Z", "done", std::nullopt, false},
    };
    std::vector<std::int64_t> expected;
    std::vector<std::pair<std::string, std::int64_t>> byTime;
    for (const Case &c : cases) {
        const std::int64_t id = insertFrame(c.createdAt, std::nullopt, c.status, c.chunkId);
        if (c.included)
            byTime.push_back({c.createdAt, id});
    }
    std::sort(byTime.begin(), byTime.end());
    for (const auto &[time, id] : byTime)
        expected.push_back(id);

    const std::vector<Database::UnchunkedFrame> frames = db.getUnchunkedFrames(olderThan, pendingOlderThan, 100);
    std::vector<std::int64_t> got;
    for (const auto &frame : frames)
        got.push_back(frame.id);
    EXPECT_EQ(got, expected);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().createdAt, at("2025-03-07T07:00:00Z"));
    EXPECT_EQ(frames.front().width, 1536);
    EXPECT_EQ(db.getUnchunkedFrames(olderThan, pendingOlderThan, 2).size(), 2u);

    // A time that the strict reader cannot parse leaves the row out.
    insertFrame("2025-03-07 05:00:00", std::nullopt, "done");
    EXPECT_EQ(db.getUnchunkedFrames(olderThan, pendingOlderThan, 100).size(), expected.size());
}

TEST_F(FrameQueries, DaysAndHoursFollowTheLocalTimeZone)
{
    pinTimeZone("Asia/Tokyo"); // UTC+9, no daylight saving
    const std::int64_t lateUtc = insertFrame("2025-01-10T23:30:00Z"); // 08:30 on the 11th in Tokyo
    insertFrame("2025-01-10T23:45:00Z");
    insertFrame("2025-01-11T05:10:00Z");  // 14:10 on the 11th
    insertFrame("2025-01-11T15:00:00Z");  // 00:00 on the 12th
    insertFrame("2025-01-10T14:59:59Z");  // 23:59:59 on the 10th

    EXPECT_EQ(db.getDatesWithFrames(), (std::set<std::string>{"2025-01-10", "2025-01-11", "2025-01-12"}));
    const Date noonOn11th = at("2025-01-11T03:00:00Z");
    EXPECT_EQ(db.getHoursWithFrames(noonOn11th), (std::set<int>{8, 14}));
    EXPECT_EQ(db.getHoursWithFrames(at("2025-01-09T03:00:00Z")), std::set<int>{});
    EXPECT_EQ(db.getHoursWithFrames(at("2025-01-12T03:00:00Z")), std::set<int>{0});

    const std::optional<FrameRecord> first = db.getFirstFrameForHour(noonOn11th, 8);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, lateUtc);
    EXPECT_FALSE(db.getFirstFrameForHour(noonOn11th, 9));
    EXPECT_FALSE(db.getFirstFrameForHour(noonOn11th, 24));
}

TEST_F(FrameQueries, ChunksAndSegmentsAreWrittenAsIsoText)
{
    const std::int64_t chunk =
        db.insertVideoChunk(at("2025-03-07T10:00:00Z"), at("2025-03-07T10:09:55Z"), "2025/03/07/a.mp4", 120);
    ASSERT_GT(chunk, 0);
    const std::optional<Database::ChunkInfo> info = db.getChunkInfo(chunk);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->chunkPath, "2025/03/07/a.mp4");
    EXPECT_EQ(info->frameCount, 120);
    EXPECT_EQ(text("SELECT startTime || ' ' || endTime || ' ' || status FROM videoChunk"),
              "2025-03-07T10:00:00Z 2025-03-07T10:09:55Z ready");
    EXPECT_FALSE(db.getChunkInfo(chunk + 1));

    const std::int64_t segment = insertSegment(std::nullopt, "t");
    EXPECT_TRUE(db.updateSegmentEndTime(segment, at("2025-03-07T10:05:00Z")));
    EXPECT_EQ(text("SELECT endTime FROM segment WHERE id = " + std::to_string(segment)), "2025-03-07T10:05:00Z");
}

TEST_F(FrameQueries, DeletingAGhostFrameRemovesItsTextAndRectangles)
{
    const std::int64_t ghost = insertFrame("2025-03-07T10:00:00Z");
    const std::int64_t kept = insertFrame("2025-03-07T10:00:05Z");
    for (const std::int64_t id : {ghost, kept})
        ASSERT_TRUE(db.storeRecognizedText(id, {{"quarterly report", {0.1, 0.1, 0.3, 0.05}}}));
    ConsoleCapture console;
    EXPECT_TRUE(db.deleteFrame(ghost));
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Database: Deleted ghost frame " + std::to_string(ghost)});
    EXPECT_FALSE(db.getFrame(ghost));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrContent"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrBounds"), 1);
    EXPECT_EQ(scalar("SELECT group_concat(rowid) FROM ocrFts WHERE ocrFts MATCH 'quarterly'"), kept);
}

TEST_F(FrameQueries, TheRecognisedTextWriterReplacesTextRectanglesAndStateOrLeavesAFinishedFrame)
{
    using Overwrite = Database::TextOverwrite;
    const std::vector<OcrBound> twoLines = {{"alpha", {0.1, 0.1, 0.2, 0.05}}, {"beta", {0.1, 0.3, 0.2, 0.05}}};
    struct Case
    {
        const char *statusBefore;
        Overwrite overwrite;
        bool withLines;
        bool written;
        const char *statusAfter;
        const char *textAfter;
        std::int64_t boundsAfter;
    };
    const Case cases[] = {
        {"done", Overwrite::always, true, true, "done", "alpha beta", 2},
        {"pending", Overwrite::always, false, true, "empty", "<none>", 0},
        {"pending", Overwrite::onlyWhilePending, true, true, "done", "alpha beta", 2},
        {"pending", Overwrite::onlyWhilePending, false, true, "empty", "<none>", 0},
        {"done", Overwrite::onlyWhilePending, true, false, "done", "old words", 1},
        {"empty", Overwrite::onlyWhilePending, true, false, "empty", "old words", 1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const std::int64_t frame = insertFrame("2025-03-07T10:00:0" + std::to_string(i) + "Z", {}, c.statusBefore);
        insertText(frame, "old words");
        ASSERT_TRUE(db.execute("INSERT INTO ocrBounds (frameId, text, minX, minY, maxX, maxY) VALUES (" +
                               std::to_string(frame) + ", 'old words', 0, 0, 1, 1)"));

        EXPECT_EQ(db.storeRecognizedText(frame, c.withLines ? twoLines : std::vector<OcrBound>{}, c.overwrite),
                  c.written)
            << "case " << i;
        const std::string id = std::to_string(frame);
        EXPECT_EQ(db.getFrame(frame)->ocrStatus, c.statusAfter) << "case " << i;
        EXPECT_EQ(text("SELECT text FROM ocrContent WHERE frameId = " + id), c.textAfter) << "case " << i;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrBounds WHERE frameId = " + id), c.boundsAfter) << "case " << i;
        // The full-text index follows the stored text.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrFts WHERE ocrFts MATCH 'old' AND rowid = " + id),
                  c.written ? 0 : 1)
            << "case " << i;
    }
}

TEST_F(FrameQueries, AFailedStepOfTheRecognisedTextWriterLeavesTheFrameAsItWas)
{
    const std::int64_t frame = insertFrame("2025-03-07T10:00:00Z", {}, "pending");
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE INSERT ON ocrBounds BEGIN SELECT RAISE(ABORT, 'no'); END"));
    for (const Database::TextOverwrite overwrite :
         {Database::TextOverwrite::always, Database::TextOverwrite::onlyWhilePending}) {
        EXPECT_FALSE(db.storeRecognizedText(frame, {{"alpha", {0.1, 0.1, 0.2, 0.05}}}, overwrite));
        EXPECT_EQ(db.getFrame(frame)->ocrStatus, "pending");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrContent"), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrFts WHERE ocrFts MATCH 'alpha'"), 0);
    }
}

TEST_F(FrameQueries, DeletingAFrameRemovesNothingWhenALaterStepFails)
{
    const std::int64_t frame = insertFrame("2025-03-07T10:00:00Z");
    ASSERT_TRUE(db.storeRecognizedText(frame, {{"quarterly report", {0.1, 0.1, 0.3, 0.05}}}));
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE DELETE ON frame BEGIN SELECT RAISE(ABORT, 'no'); END"));
    ConsoleCapture console;
    EXPECT_FALSE(db.deleteFrame(frame));
    EXPECT_TRUE(db.getFrame(frame));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrContent"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrBounds"), 1);
    EXPECT_TRUE(console.linesStartingWith("Database: Deleted ghost frame").empty());
}

} // namespace
