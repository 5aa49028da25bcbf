#pragma once

#include "Views/HelpArticle.h"

#include <QObject>
#include <QPointer>

#include <map>

class QWidget;
class UserDefaults;

// The help articles' windows: at most one per article. Asking for an article
// whose window is open brings that window to the front; closing a window
// releases it, and the next request builds a new one. Each article's window
// frame is kept in the settings under "HelpWindow_" and the article's name, and
// a new window of that article takes it up again. Main thread.
class HelpWindowController : public QObject
{
public:
    static HelpWindowController &shared();
    explicit HelpWindowController(UserDefaults &defaults);
    ~HelpWindowController() override;

    void showHelp(HelpArticle article);

    // The article's open window; null when it has none.
    QWidget *window(HelpArticle article) const;

    // The settings key of the article's window frame.
    static std::string frameKey(HelpArticle article);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *makeWindow(HelpArticle article);
    void saveFrame(HelpArticle article, const QWidget *window);

    UserDefaults &m_defaults;
    std::map<HelpArticle, QPointer<QWidget>> m_windows;
};
