#include "Views/HelpWindowController.h"

#include "Platform/Core/UserDefaults.h"
#include "Views/HelpContentView.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

namespace {

constexpr const char *articleProperty = "helpArticle";

} // namespace

HelpWindowController &HelpWindowController::shared()
{
    static HelpWindowController controller(UserDefaults::standard());
    return controller;
}

HelpWindowController::HelpWindowController(UserDefaults &defaults) : m_defaults(defaults) {}

HelpWindowController::~HelpWindowController()
{
    // The shared controller outlives the application object, and with it every window.
    if (!QCoreApplication::instance())
        return;
    // Each window's end takes its entry out of the map, so walk a copy.
    const auto windows = std::exchange(m_windows, {});
    for (const auto &[article, window] : windows)
        delete window.data();
}

std::string HelpWindowController::frameKey(HelpArticle article)
{
    return "HelpWindow_" + helpArticleRawValue(article).toStdString();
}

QWidget *HelpWindowController::window(HelpArticle article) const
{
    const auto found = m_windows.find(article);
    return found == m_windows.end() ? nullptr : found->second.data();
}

void HelpWindowController::showHelp(HelpArticle article)
{
    QWidget *shown = window(article);
    if (!shown) {
        shown = makeWindow(article);
        m_windows[article] = shown;
    }
    shown->show();
    shown->raise();
    shown->activateWindow();
}

QWidget *HelpWindowController::makeWindow(HelpArticle article)
{
    auto *window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(QStringLiteral("Help"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setProperty(articleProperty, int(article));
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new HelpContentView(
        article, [this](HelpArticle target) { showHelp(target); }, window));
    window->setMinimumSize(400, 300);
    window->resize(helpArticleContentSize(article));
    if (QScreen *screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    // A frame the user left this article's window in wins over the centred one.
    if (const std::optional<Bytes> frame = m_defaults.data(frameKey(article)))
        window->restoreGeometry(QByteArray(reinterpret_cast<const char *>(frame->data()), qsizetype(frame->size())));
    window->installEventFilter(this);
    connect(window, &QObject::destroyed, this, [this, article, window] {
        const auto found = m_windows.find(article);
        if (found != m_windows.end() && (found->second.isNull() || found->second.data() == window))
            m_windows.erase(found);
    });
    return window;
}

bool HelpWindowController::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Close) {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && widget->isVisible())
            saveFrame(HelpArticle(widget->property(articleProperty).toInt()), widget);
    }
    return QObject::eventFilter(watched, event);
}

void HelpWindowController::saveFrame(HelpArticle article, const QWidget *window)
{
    const QByteArray geometry = window->saveGeometry();
    m_defaults.set(frameKey(article), Bytes(geometry.begin(), geometry.end()));
}
