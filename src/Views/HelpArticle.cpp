#include "Views/HelpArticle.h"

QString helpArticleRawValue(HelpArticle article)
{
    switch (article) {
    case HelpArticle::limitations:
        return QStringLiteral("limitations");
    case HelpArticle::privateBrowsing:
        return QStringLiteral("private_browsing");
    case HelpArticle::audioCaptureSource:
        return QStringLiteral("audio_capture_source");
    case HelpArticle::echoTroubleshooting:
        return QStringLiteral("echo_troubleshooting");
    }
    return {};
}

std::optional<HelpArticle> helpArticleFromRawValue(const QString &rawValue)
{
    for (HelpArticle article : allHelpArticles)
        if (helpArticleRawValue(article) == rawValue)
            return article;
    return std::nullopt;
}

QString helpArticleTitle(HelpArticle article)
{
    switch (article) {
    case HelpArticle::limitations:
        return QStringLiteral("What are the limitations of excluding apps & private browsing?");
    case HelpArticle::privateBrowsing:
        return QStringLiteral("How can I exclude certain apps from being recorded?");
    case HelpArticle::audioCaptureSource:
        return QStringLiteral("Which audio source should I choose?");
    case HelpArticle::echoTroubleshooting:
        return QStringLiteral("I'm hearing echo or duplicate transcripts");
    }
    return {};
}

QSize helpArticleContentSize(HelpArticle article)
{
    switch (article) {
    case HelpArticle::limitations:
        return {550, 420};
    case HelpArticle::privateBrowsing:
        return {500, 350};
    case HelpArticle::audioCaptureSource:
        return {550, 480};
    case HelpArticle::echoTroubleshooting:
        return {500, 380};
    }
    return {500, 400};
}
