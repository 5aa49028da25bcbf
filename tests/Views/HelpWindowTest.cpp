#include "LayoutChecks.h"
#include "Platform/Core/UserDefaults.h"
#include "Support/TestSupport.h"
#include "Views/HelpContentView.h"
#include "Views/HelpWindowController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace {

// A label's text as the reader sees it; in a paragraph with links, each link
// in brackets like a link button.
std::string shownText(const QLabel *label)
{
    if (label->textFormat() != Qt::RichText)
        return label->text().toStdString();
    QTextDocument document;
    document.setHtml(label->text());
    QString shown;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QString text = fragment.fragment().text();
            shown += fragment.fragment().charFormat().isAnchor() ? QLatin1Char('[') + text + QLatin1Char(']') : text;
        }
    return shown.replace(QChar::Nbsp, QLatin1Char(' ')).toStdString();
}

// Every text of an article's window, labels and links alike, top to bottom.
std::vector<std::string> textsOf(const QWidget *window)
{
    std::vector<std::string> texts;
    for (const QWidget *widget : window->findChildren<QWidget *>()) {
        if (const auto *label = qobject_cast<const QLabel *>(widget); label && !label->text().isEmpty())
            texts.push_back(shownText(label));
        else if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
            texts.push_back("[" + button->text().toStdString() + "]");
    }
    return texts;
}

// Clicks the link `text` where the window draws it: a link button, or a link
// inside a paragraph.
void clickLink(const QWidget *window, const QString &text)
{
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>())
        if (button->text() == text) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    for (QLabel *label : window->findChildren<QLabel *>())
        if (const std::optional<QRect> link = LayoutChecks::linkRect(label, text)) {
            QTest::mouseClick(label, Qt::LeftButton, {}, link->center());
            return;
        }
    ADD_FAILURE() << "no link " << text.toStdString();
}

class HelpWindows : public ::testing::Test
{
protected:
    TemporaryDirectory folder;
    UserDefaults defaults{(folder.path() / "Lumora.conf").string()};
};

TEST_F(HelpWindows, EveryArticleShowsItsTextsAsWritten)
{
    struct Case
    {
        HelpArticle article;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases{
        {HelpArticle::limitations,
         {"What are the limitations of excluding apps & private browsing?",
          "Unfortunately there are certain circumstances where the behavior of these features are likely not what you "
          "expect. The situations are:",
          "1.", "Applicable to private browsing:",
          "Excluding private browsing windows is only supported when the system language is set to English and for the "
          "following browsers: Chrome, Firefox.",
          "2.", "Applicable to excluding apps & private browsing:",
          "When using features like your desktop's window overview (such as the Activities overview of GNOME or the "
          "Overview of KDE Plasma) all apps visible (including excluded apps) may show up in the recording.",
          "3.", "Applicable to excluding apps only:",
          "When using built-in extensions to Chrome, like 1Password. Even if you select 1Password as an app to be "
          "excluded, Lumora will still record it if it shows up as a Chrome extension in the browser.",
          "4.", "Applicable to videos being played in picture-in-picture mode:",
          "When playing videos from an incognito browser in picture-in-picture mode, Lumora will still record the "
          "video since it is no longer part of the incognito browser.",
          "See:", "[How can I exclude certain apps from being recorded?]"}},
        {HelpArticle::privateBrowsing,
         {"How can I exclude certain apps from being recorded?",
          "Important: this feature has limitations should be aware of. [See this article].",
          "You can tell Lumora which specific apps you don't want to record by going to \"Settings\" and then "
          "\"Screen\". Excluding apps does not change anything retroactively. By default, we exclude incognito and "
          "private windows for the following browsers:",
          "Chrome", "Firefox"}},
        {HelpArticle::audioCaptureSource,
         {"Which audio source should I choose?", "When recording meeting audio, you can choose what to capture:",
          "Automatic (Recommended)", "Recommended",
          "Records both microphone and system audio for full speaker attribution (\"You\" vs \"Others\"). With "
          "headphones, audio is cleanly separated. Without headphones, echo cancellation is applied automatically.",
          "Microphone only",
          "Only records your voice through the microphone. Use this when you only need to capture what you said.",
          "System audio only",
          "Only records what comes through your speakers (remote participants). Your voice won't be recorded. Use "
          "this when you only need to capture what others said.",
          "Echo cancellation:",
          "Without headphones, your microphone picks up audio from your speakers (echo). Lumora automatically detects "
          "this and applies echo cancellation to remove the duplicate audio before transcription, so you get clean "
          "\"You\" and \"Others\" labels regardless of your audio setup.",
          "Tip: If you're getting echo or duplicates, see: [Troubleshooting echo]"}},
        {HelpArticle::echoTroubleshooting,
         {"I'm hearing echo or duplicate transcripts",
          "If your transcript shows the same text twice, or you hear echo when playing back audio:", "Cause",
          "When using speakers (not headphones), your microphone picks up audio from the speakers. This means remote "
          "participants get recorded twice: once from system audio, and again through your microphone.",
          "Solution", "Go to Settings > Audio and set \"Capture Source\" to:", "Automatic (Recommended)",
          "— automatically detects headphones", "Microphone only", "— always records just your voice",
          "System audio only", "— always records just remote participants",
          "Automatic mode is recommended as it detects when you connect headphones and adjusts accordingly.",
          "See also:", "[Which audio source should I choose?]"}},
    };
    for (const Case &c : cases) {
        const HelpContentView view(c.article, nullptr);
        // Symbol images are labels without text; every other label is one of the texts.
        EXPECT_EQ(textsOf(&view), c.texts) << helpArticleRawValue(c.article).toStdString();
    }
    // The badge stands beside the automatic option only.
    for (const Case &c : cases) {
        const HelpContentView view(c.article, nullptr);
        EXPECT_EQ(view.findChildren<QLabel *>("recommendedBadge").size(),
                  c.article == HelpArticle::audioCaptureSource ? 1 : 0);
    }
}

TEST_F(HelpWindows, NoArticleNamesAFacilityOrAppThatThisDesktopLacks)
{
    for (const HelpArticle article : {HelpArticle::limitations, HelpArticle::privateBrowsing,
                                      HelpArticle::audioCaptureSource, HelpArticle::echoTroubleshooting}) {
        const HelpContentView view(article, nullptr);
        for (const std::string &text : textsOf(&view))
            for (const char *name : {"macOS", "Mission Control", "Dashboard", "Exposé", "Spaces", "Safari",
                                     "System Settings", "System Preferences", "Finder"})
                EXPECT_EQ(text.find(name), std::string::npos)
                    << helpArticleRawValue(article).toStdString() << ": \"" << text << "\" names " << name;
    }
}

TEST_F(HelpWindows, ArticlesHaveTheirNamesTitlesAndSizes)
{
    struct Case
    {
        HelpArticle article;
        const char *rawValue;
        QSize size;
    };
    for (const Case &c : {Case{HelpArticle::limitations, "limitations", {550, 420}},
                          Case{HelpArticle::privateBrowsing, "private_browsing", {500, 350}},
                          Case{HelpArticle::audioCaptureSource, "audio_capture_source", {550, 480}},
                          Case{HelpArticle::echoTroubleshooting, "echo_troubleshooting", {500, 380}}}) {
        EXPECT_EQ(helpArticleRawValue(c.article), c.rawValue);
        EXPECT_EQ(helpArticleFromRawValue(c.rawValue), c.article);
        EXPECT_EQ(HelpWindowController::frameKey(c.article), std::string("HelpWindow_") + c.rawValue);
        HelpWindowController controller(defaults);
        controller.showHelp(c.article);
        QWidget *window = controller.window(c.article);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->windowTitle(), "Help");
        EXPECT_EQ(window->size(), c.size) << c.rawValue;
        EXPECT_EQ(window->minimumSize(), QSize(400, 300));
        window->resize(100, 100);
        EXPECT_EQ(window->size(), QSize(400, 300));
    }
    EXPECT_EQ(helpArticleFromRawValue("privateBrowsing"), std::nullopt);
    EXPECT_EQ(helpArticleFromRawValue(""), std::nullopt);
}

TEST_F(HelpWindows, EveryArticleShowsItsTextsWholeAtItsOwnAndItsMinimumSize)
{
    LayoutChecks::useNoDesktopIconTheme();
    for (const HelpArticle article : {HelpArticle::limitations, HelpArticle::privateBrowsing,
                                      HelpArticle::audioCaptureSource, HelpArticle::echoTroubleshooting}) {
        HelpWindowController controller(defaults);
        controller.showHelp(article);
        QWidget *window = controller.window(article);
        ASSERT_NE(window, nullptr);
        const QString name = QStringLiteral("help-") + helpArticleRawValue(article);
        for (const std::string &problem :
             LayoutChecks::textProblemsAtSizes(window, {helpArticleContentSize(article), window->minimumSize()}, name))
            ADD_FAILURE() << problem;
        // The texts wrap to the window's width: nothing asks to scroll sideways,
        // and a paragraph with a link wraps as one paragraph.
        for (const QSize size : {helpArticleContentSize(article), window->minimumSize()}) {
            LayoutChecks::render(window, size, name);
            for (auto problems : {LayoutChecks::horizontalScrollBars(window),
                                  LayoutChecks::paragraphsBrokenAroundLinks(window)})
                for (const std::string &problem : problems)
                    ADD_FAILURE() << name.toStdString() << " at " << size.width() << "x" << size.height() << ": "
                                  << problem;
        }
        window->close();
    }
}

TEST_F(HelpWindows, OneWindowPerArticleAndAClosedOneIsBuiltAgain)
{
    HelpWindowController controller(defaults);
    controller.showHelp(HelpArticle::limitations);
    QPointer<QWidget> first = controller.window(HelpArticle::limitations);
    ASSERT_TRUE(first);
    controller.showHelp(HelpArticle::limitations);
    EXPECT_EQ(controller.window(HelpArticle::limitations), first.data());

    // A link opens its article in a window of its own and leaves this one open.
    clickLink(first, "How can I exclude certain apps from being recorded?");
    QWidget *second = controller.window(HelpArticle::privateBrowsing);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first.data());
    EXPECT_TRUE(first->isVisible());
    // Following the links back and forth keeps one window of each.
    clickLink(second, "See this article");
    EXPECT_EQ(controller.window(HelpArticle::limitations), first.data());
    controller.showHelp(HelpArticle::audioCaptureSource);
    clickLink(controller.window(HelpArticle::audioCaptureSource), "Troubleshooting echo");
    EXPECT_NE(controller.window(HelpArticle::echoTroubleshooting), nullptr);
    clickLink(controller.window(HelpArticle::echoTroubleshooting), "Which audio source should I choose?");
    EXPECT_EQ(QApplication::topLevelWidgets().count(), 4) << "one window per article";

    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(controller.window(HelpArticle::limitations), nullptr);
    controller.showHelp(HelpArticle::limitations);
    QWidget *rebuilt = controller.window(HelpArticle::limitations);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->windowTitle(), "Help");
    EXPECT_TRUE(rebuilt->isVisible());

    // The link inside the "Important:" paragraph opens its article too.
    rebuilt->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(controller.window(HelpArticle::limitations), nullptr);
    clickLink(second, "See this article");
    EXPECT_NE(controller.window(HelpArticle::limitations), nullptr);
}

TEST_F(HelpWindows, EachArticleWindowComesBackWhereTheUserLeftIt)
{
    const QRect moved(140, 90, 620, 510);
    {
        HelpWindowController controller(defaults);
        controller.showHelp(HelpArticle::privateBrowsing);
        QWidget *window = controller.window(HelpArticle::privateBrowsing);
        window->setGeometry(moved);
        window->close();
        ASSERT_TRUE(defaults.data("HelpWindow_private_browsing").has_value());
        EXPECT_FALSE(defaults.data("HelpWindow_limitations").has_value());
    }
    // A later run builds the window centred, then takes up the stored frame.
    HelpWindowController controller(defaults);
    controller.showHelp(HelpArticle::privateBrowsing);
    EXPECT_EQ(controller.window(HelpArticle::privateBrowsing)->geometry(), moved);
    // Another article keeps its own size.
    controller.showHelp(HelpArticle::limitations);
    EXPECT_EQ(controller.window(HelpArticle::limitations)->size(), QSize(550, 420));
}

} // namespace
