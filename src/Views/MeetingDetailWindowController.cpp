#include "Views/MeetingDetailWindowController.h"

#include "Platform/DateFormatting.h"
#include "Storage/TimeFormatting.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

MeetingDetailWindowController &MeetingDetailWindowController::shared()
{
    static MeetingDetailWindowController controller;
    return controller;
}

QString MeetingDetailWindowController::windowTitle(const AudioSegmentRecord &recording)
{
    const auto start = TimeFormatting::parseIso8601(recording.startTime);
    const std::string shown =
        start ? DateFormatting::format(*start, DateFormatting::mediumDateShortTimePattern) : recording.startTime;
    return QStringLiteral("Meeting - ") + QString::fromStdString(shown);
}

void MeetingDetailWindowController::showMeeting(const AudioSegmentRecord &recording, std::optional<double> seekTo)
{
    if (m_window)
        m_window->close();

    auto *window = new QWidget(nullptr, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(windowTitle(recording));
    window->setMinimumSize(800, 500);
    window->resize(1000, 600);

    auto *layout = new QVBoxLayout(window);
    QString text = QString::fromStdString(recording.audioPath);
    if (seekTo)
        text += QStringLiteral("\n") + QString::number(*seekTo, 'f', 1) + QStringLiteral(" s");
    auto *label = new QLabel(text, window);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);

    if (const QScreen *screen = QApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
    m_window = window;
}
