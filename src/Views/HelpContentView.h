#pragma once

#include "Views/HelpArticle.h"

#include <QWidget>

#include <functional>

class QBoxLayout;
class QLabel;

// One help article as its window shows it: the title, a divider and the
// article's own text, scrolling as a whole. Links to other articles call
// `openArticle`.
class HelpContentView : public QWidget
{
public:
    HelpContentView(HelpArticle article, std::function<void(HelpArticle)> openArticle, QWidget *parent = nullptr);

    HelpArticle article() const { return m_article; }

private:
    QWidget *articleContent();
    QWidget *limitationsContent();
    QWidget *privateBrowsingContent();
    QWidget *audioCaptureSourceContent();
    QWidget *echoTroubleshootingContent();

    QWidget *limitationItem(int number, const QString &title, const QString &description);
    QWidget *browserItem(const QString &name);
    QWidget *audioCaptureOption(const QString &title, const QString &description, bool recommended);

    QWidget *link(const QString &text, HelpArticle target);
    // Clicking the link in `paragraph` opens `target`.
    void connectLink(QLabel *paragraph, HelpArticle target);

    HelpArticle m_article;
    std::function<void(HelpArticle)> m_openArticle;
};
