#include "Views/MeetingDetailWindowController.h"

#include "App/NotificationCenter.h"
#include "Platform/Core/DateFormatting.h"
#include "Storage/TimeFormatting.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>

namespace {

// The review view as a top-level window that tells the application when it closes.
class MeetingDetailWindow : public MeetingDetailView
{
public:
    using MeetingDetailView::MeetingDetailView;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        MeetingDetailView::closeEvent(event);
        if (event->isAccepted())
            NotificationCenter::shared().post("com.lumora.meetingDetailWindowClosing");
    }
};

} // namespace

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
    if (m_window) {
        QPointer<MeetingDetailView> previous = m_window;
        previous->close();
        m_window = nullptr;
    }

    auto *window = new MeetingDetailWindow(recording, seekTo, m_services());
    window->setWindowFlag(Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(windowTitle(recording));
    window->setMinimumSize(800, 500);
    window->resize(1000, 600);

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
