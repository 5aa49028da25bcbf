#include "Views/SearchWindow.h"

#include "Platform/Core/UserDefaults.h"

#include <QCloseEvent>
#include <QStringList>
#include <QVBoxLayout>

SearchWindow::SearchWindow(UserDefaults &defaults, QWidget *content)
    : QWidget(nullptr, Qt::Window), m_defaults(defaults), m_content(content)
{
    setObjectName(QStringLiteral("searchWindow"));
    setWindowTitle(QStringLiteral("Lumora - Search"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    content->setParent(this);
    layout->addWidget(content);
    followContentMinimum();
}

QSize SearchWindow::minimumSizeFor(const QWidget &content)
{
    return content.minimumSizeHint().expandedTo(content.minimumSize()).expandedTo(smallestSize);
}

bool SearchWindow::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        followContentMinimum();
    return handled;
}

void SearchWindow::followContentMinimum()
{
    const QSize needed = minimumSizeFor(*m_content);
    if (needed != minimumSize())
        setMinimumSize(needed);
}

std::optional<QRect> SearchWindow::storedFrame(const UserDefaults &defaults)
{
    const std::optional<std::string> text = defaults.string(autosaveName);
    if (!text)
        return std::nullopt;
    // "x y width height".
    const QStringList parts = QString::fromStdString(*text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4)
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    return QRect(values[0], values[1], values[2], values[3]);
}

void SearchWindow::closeEvent(QCloseEvent *event)
{
    hide();
    event->ignore();
}

void SearchWindow::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    saveFrame();
}

void SearchWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    saveFrame();
}

void SearchWindow::saveFrame()
{
    if (!isVisible())
        return;
    const QRect frame = geometry();
    m_defaults.set(autosaveName, QStringLiteral("%1 %2 %3 %4")
                                     .arg(frame.x())
                                     .arg(frame.y())
                                     .arg(frame.width())
                                     .arg(frame.height())
                                     .toStdString());
}
