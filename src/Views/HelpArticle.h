#pragma once

#include <QSize>
#include <QString>

#include <array>
#include <optional>

// The built-in help articles, in their order.
enum class HelpArticle { limitations, privateBrowsing, audioCaptureSource, echoTroubleshooting };

inline constexpr std::array<HelpArticle, 4> allHelpArticles{HelpArticle::limitations, HelpArticle::privateBrowsing,
                                                            HelpArticle::audioCaptureSource,
                                                            HelpArticle::echoTroubleshooting};

// The article's name in stored keys ("private_browsing").
QString helpArticleRawValue(HelpArticle article);
// Nothing for a name that is no article's.
std::optional<HelpArticle> helpArticleFromRawValue(const QString &rawValue);
// The heading the article opens with.
QString helpArticleTitle(HelpArticle article);
// The size of the article window's content when it is first made.
QSize helpArticleContentSize(HelpArticle article);
