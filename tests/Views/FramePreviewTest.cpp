#include "FramePreviewTestFixture.h"

#include "Views/FramePreviewView.h"
#include "Views/NavigationState.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>

#include <sys/resource.h>

namespace {

NormalizedRect box(double minX, double minY, double maxX, double maxY)
{
    return {minX, minY, maxX - minX, maxY - minY};
}

class FramePreviewTest : public StoredFramesFixture
{
protected:
    SearchResultItem item(std::int64_t id, const std::string &imagePath, std::optional<std::int64_t> chunkId = {},
                          std::optional<int> frameIndex = {}, std::vector<std::string> keywords = {})
    {
        SearchResultItem result;
        result.id = id;
        result.imagePath = imagePath;
        result.createdAt = TimeFormatting::iso8601(base);
        result.appName = "Editor <b>bold</b>";
        result.windowTitle = "notes.txt";
        result.chunkId = chunkId;
        result.frameIndex = frameIndex;
        result.searchKeywords = std::move(keywords);
        return result;
    }

    std::unique_ptr<FramePreviewView> show(const SearchResultItem &result)
    {
        auto preview = std::make_unique<FramePreviewView>(result, navigation, nullptr, nullptr, loader, timelineStore);
        preview->resize(700, 500);
        preview->show();
        return preview;
    }

    static bool settled(const FramePreviewView &preview)
    {
        return !preview.fullImage().isNull() || preview.loadFailed();
    }

    // The red channel of the shown image's centre: which frame it is.
    static int shownRed(const FramePreviewView &preview)
    {
        return qRed(preview.fullImage().pixel(preview.fullImage().width() / 2, preview.fullImage().height() / 2));
    }

    NavigationState navigation;
};

TEST_F(FramePreviewTest, ShowsTheFrameFromItsFileWithoutOpeningAChunk)
{
    storeFile(picture(320, 160, 200), "2025/03/07/a.jpg");
    const std::int64_t chunk = makeChunk(2);
    const std::int64_t id = insertFrame("2025/03/07/a.jpg", 0, chunk, 1);

    auto preview = show(item(id, "2025/03/07/a.jpg", chunk, 1));
    ASSERT_TRUE(waitFor([&] { return settled(*preview); }));
    EXPECT_FALSE(preview->loadFailed());
    EXPECT_NEAR(shownRed(*preview), 200, 6);
    EXPECT_EQ(chunkManager.extractions, 0);
    savePicture(*preview, "FramePreview-from-file");
}

TEST_F(FramePreviewTest, ShowsTheFrameFromItsChunkAtItsIndex)
{
    const std::int64_t chunk = makeChunk(3);
    const std::int64_t id = insertFrame("gone.jpg", 0, chunk, 2);

    auto preview = show(item(id, "gone.jpg", chunk, 2));
    ASSERT_TRUE(waitFor([&] { return settled(*preview); }));
    ASSERT_FALSE(preview->loadFailed());
    EXPECT_NEAR(shownRed(*preview), 100, 12);
    EXPECT_EQ(chunkManager.extractions, 1);
    savePicture(*preview, "FramePreview-from-chunk");
}

TEST_F(FramePreviewTest, FindsAFramePackedAfterTheItemWasRead)
{
    const std::int64_t chunk = makeChunk(3);
    const std::int64_t id = insertFrame("packed.jpg", 0, chunk, 1); // the row names the chunk, the item does not

    auto preview = show(item(id, "packed.jpg"));
    ASSERT_TRUE(waitFor([&] { return settled(*preview); }));
    ASSERT_FALSE(preview->loadFailed());
    EXPECT_NEAR(shownRed(*preview), 60, 12);
    savePicture(*preview, "FramePreview-from-reread-row");
}

// Each case ends in the failure state and says how often a chunk was opened.
TEST_F(FramePreviewTest, FailsWithoutTryingAChunkTwice)
{
    const std::int64_t chunk = makeChunk(1);
    const std::int64_t sameChunkRow = insertFrame("x.jpg", 0, chunk, 5); // index 5 does not exist
    const std::int64_t indexlessRow = insertFrame("y.jpg", 5, chunk, 0);
    struct Case
    {
        const char *name;
        SearchResultItem result;
        int extractions;
    };
    const Case cases[] = {
        {"own chunk fails, row names the same chunk", item(sameChunkRow, "x.jpg", chunk, 5), 1},
        {"chunk without index, row names that chunk", item(indexlessRow, "y.jpg", chunk, std::nullopt), 0},
        {"deleted frame without file", item(9999, "z.jpg"), 0},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        chunkManager.extractions = 0;
        auto preview = show(testCase.result);
        ASSERT_TRUE(waitFor([&] { return settled(*preview); }));
        EXPECT_TRUE(preview->loadFailed());
        EXPECT_EQ(chunkManager.extractions, testCase.extractions);
    }
}

TEST_F(FramePreviewTest, TryAgainReloadsTheImageAndKeepsTheOutlines)
{
    const std::int64_t id = insertFrame("later.jpg");
    database.storeRecognizedText(id, {{"Quarterly report", box(0.1, 0.2, 0.3, 0.4)}});
    auto preview = show(item(id, "later.jpg", {}, {}, {"report"}));
    ASSERT_TRUE(waitFor([&] { return preview->loadFailed() && preview->highlightRects().size() == 1; }));

    auto *stack = preview->findChild<QStackedWidget *>();
    auto *retry = preview->findChild<QPushButton *>("tryAgainButton");
    ASSERT_TRUE(retry->isVisible());
    EXPECT_EQ(preview->findChild<QLabel *>("outlineCount")->text(), "1");
    savePicture(*preview, "FramePreview-unavailable");

    storeFile(picture(320, 160, 150), "later.jpg");
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_FALSE(preview->loadFailed()); // back to loading at once
    EXPECT_EQ(stack->currentWidget()->findChild<QWidget *>("loadingIndicator") != nullptr, true);
    ASSERT_TRUE(waitFor([&] { return settled(*preview); }));
    EXPECT_FALSE(preview->loadFailed());
    EXPECT_EQ(preview->highlightRects().size(), 1u);
}

TEST_F(FramePreviewTest, OutlinesFollowTheStoredBoxesAtTheWorkedGeometry)
{
    storeFile(picture(1000, 500, 90), "wide.jpg");
    const std::int64_t id = insertFrame("wide.jpg");
    database.storeRecognizedText(id, {{"Total revenue", box(0.1, 0.2, 0.3, 0.4)}, {"unrelated", box(0, 0, 1, 0.1)}});
    auto preview = show(item(id, "wide.jpg", {}, {}, {"Revenue"}));
    ASSERT_TRUE(waitFor([&] { return settled(*preview) && !preview->highlightRects().empty(); }));

    // Size the preview so that its image area is exactly 500 x 500.
    QScrollArea *area = preview->imageArea();
    preview->resize(500, 500 + preview->height() - area->height());
    QCoreApplication::processEvents();
    ASSERT_EQ(area->size(), QSize(500, 500));

    EXPECT_EQ(preview->displayedImageRect(), QRect(0, 125, 500, 250)); // centred vertically
    ASSERT_EQ(preview->outlineGeometries().size(), 1u);
    EXPECT_EQ(preview->outlineGeometries()[0], QRectF(50, 150, 100, 50));
    savePicture(*preview, "FramePreview-outline-zoom1");

    area->verticalScrollBar()->setValue(0);
    navigation.setImageZoom(2.0);
    QCoreApplication::processEvents();
    EXPECT_EQ(preview->displayedImageRect().size(), QSize(1000, 500));
    EXPECT_EQ(preview->outlineGeometries()[0], QRectF(100, 300, 200, 100));
    EXPECT_GT(area->horizontalScrollBar()->maximum(), 0);
    savePicture(*preview, "FramePreview-outline-zoom2");

    // A zoom change starts the scroll position again from the top-left.
    area->horizontalScrollBar()->setValue(200);
    navigation.setImageZoom(1.5);
    QCoreApplication::processEvents();
    EXPECT_EQ(area->horizontalScrollBar()->value(), 0);
}

TEST_F(FramePreviewTest, KeywordsMatchLinesRegardlessOfCase)
{
    const std::vector<OcrBound> lines = {
        {"the invoice total", box(0, 0, 0.1, 0.1)},   // inside a longer text
        {"INVOICE", box(0, 0.2, 0.1, 0.3)},           // in capitals
        {"invoice and total", box(0, 0.4, 0.1, 0.5)}, // two keywords, one box
        {"receipt", box(0, 0.6, 0.1, 0.7)},
        {"Cafe\u0301 menu", box(0, 0.8, 0.1, 0.9)},   // decomposed accent
        {"INVOICE", box(0, 0.2, 0.1, 0.3)},           // equal box of another line stays
    };
    const auto matched = FramePreviewView::filterMatchingBounds(lines, {"INVOICE", "Total", "caf\u00e9"});
    ASSERT_EQ(matched.size(), 5u);
    EXPECT_DOUBLE_EQ(matched[0].y, 0);
    EXPECT_DOUBLE_EQ(matched[1].y, 0.2);
    EXPECT_DOUBLE_EQ(matched[2].y, 0.4);
    EXPECT_DOUBLE_EQ(matched[3].y, 0.8);
    EXPECT_DOUBLE_EQ(matched[4].y, 0.2);
    EXPECT_TRUE(FramePreviewView::filterMatchingBounds(lines, {"cafe"}).empty()); // no folding of accents
}

TEST_F(FramePreviewTest, NoKeywordsMeansNoOutlineQueryAndNoCount)
{
    storeFile(picture(320, 160, 90), "plain.jpg");
    const std::int64_t id = insertFrame("plain.jpg");
    database.storeRecognizedText(id, {{"anything", box(0, 0, 1, 1)}});
    static std::atomic<int> boundsQueries{0};
    sqlite3_trace_v2(
        DatabaseTestAccess::connection(database), SQLITE_TRACE_STMT,
        [](unsigned, void *, void *, void *sql) {
            if (std::string(static_cast<const char *>(sql)).find("ocrBounds") != std::string::npos)
                ++boundsQueries;
            return 0;
        },
        nullptr);

    auto preview = show(item(id, "plain.jpg"));
    ASSERT_TRUE(waitFor([&] { return settled(*preview); }));
    QTest::qWait(20);
    EXPECT_EQ(boundsQueries, 0);
    EXPECT_TRUE(preview->highlightRects().empty());
    EXPECT_FALSE(preview->findChild<QLabel *>("outlineCount")->isVisibleTo(preview.get()));

    // The same frame searched for a word it holds does query and outline.
    auto searched = show(item(id, "plain.jpg", {}, {}, {"thing"}));
    ASSERT_TRUE(waitFor([&] { return searched->highlightRects().size() == 1; }));
    EXPECT_GT(boundsQueries, 0);
    EXPECT_TRUE(searched->findChild<QLabel *>("outlineCount")->isVisibleTo(searched.get()));
    sqlite3_trace_v2(DatabaseTestAccess::connection(database), 0, nullptr, nullptr);
}

TEST_F(FramePreviewTest, HeaderShowsNamesAsPlainText)
{
    auto preview = show(item(insertFrame("none.jpg"), "none.jpg"));
    auto *app = preview->findChild<QLabel *>("appName");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->textFormat(), Qt::PlainText);
    EXPECT_EQ(app->text(), "Editor <b>bold</b>");
    EXPECT_EQ(preview->findChild<QLabel *>("windowTitle")->textFormat(), Qt::PlainText);
}

TEST_F(FramePreviewTest, ALateResultNeverReachesAReplacedPreview)
{
    storeFile(picture(320, 160, 90), "late.jpg");
    const std::int64_t id = insertFrame("late.jpg");
    auto first = show(item(id, "late.jpg"));
    first.reset(); // replaced before its load finished
    auto second = show(item(id, "late.jpg"));
    ASSERT_TRUE(waitFor([&] { return settled(*second); }));
    QTest::qWait(50); // let any stray delivery run; it must not touch freed memory
    EXPECT_FALSE(second->loadFailed());
}

} // namespace

TEST_F(FramePreviewTest, AFrameWhoseHeaderClaimsAHugePictureShowsAsUnavailable)
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // 2 GB of address space: a decoder that believed the header would fail here.
    rlimit previous{};
    ::getrlimit(RLIMIT_AS, &previous);
    const rlimit limit{std::uint64_t(2) << 30, previous.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
#endif
    for (const int side : {65500, 20000}) {
        SCOPED_TRACE(side);
        const std::string path = "bomb" + std::to_string(side) + ".jpg";
        std::filesystem::path sealed = frameStore.fullPath(path);
        sealed += ".enc";
        FileIO::writeFileDurably(sealed, encryptor.encrypt(jpegClaimingSize(side, side)));
        auto preview = show(item(insertFrame(path), path));
        ASSERT_TRUE(waitFor([&] { return settled(*preview); }));
        EXPECT_TRUE(preview->loadFailed());
        EXPECT_TRUE(preview->findChild<QPushButton *>("tryAgainButton")->isVisible());
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::setrlimit(RLIMIT_AS, &previous);
#endif
}
