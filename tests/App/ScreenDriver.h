#pragma once

#include "AppTestSupport.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/TextRecognizer.h"
#include "Support/KeptPicture.h"
#include "Support/TestSupport.h"

#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QRect>
#include <QRegularExpression>
#include <QPoint>
#include <QProcess>
#include <QScreen>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QSystemTrayIcon>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the end-to-end tests use to see the test display and act on it as a user would.

// The whole screen as the user sees it.
inline QImage screenshot()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

// A 32-bit picture as the text recognizer takes it.
inline Image asImage(const QImage &picture)
{
    Image image;
    image.width = picture.width();
    image.height = picture.height();
    image.bytesPerRow = picture.width() * 4;
    image.pixels.resize(std::size_t(image.bytesPerRow) * std::size_t(image.height));
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.row(y), picture.constScanLine(y), std::size_t(image.bytesPerRow));
    return image;
}

inline bool xdotool(const QStringList &arguments)
{
    return QProcess::execute("xdotool", arguments) == 0;
}

inline QString xdotoolOutput(const QStringList &arguments)
{
    QProcess process;
    process.start("xdotool", arguments);
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

inline void click(QPoint at)
{
    xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
    xdotool({"click", "1"});
}

// The lines read in `picture`, enlarged `scale` times first: interface text
// is small, and enlarged it reads reliably. Read on the calling thread alone,
// as Lumora's recognition workers read: the recognition library's parallel
// sections wait for each of their threads at every step, and on a busy
// machine, where those threads wait their turn for a core, one read of a
// window took minutes where alone it takes a second.
inline std::vector<TextObservation> recognizedLines(const QImage &picture, int scale)
{
    // The OpenMP library comes with the recognition library. Its sections
    // ask for their threads by count, which only dynamic adjustment bounds,
    // by the thread count set: both are settings of the calling thread.
    using Setting = void (*)(int);
    static const auto setDynamic = reinterpret_cast<Setting>(::dlsym(RTLD_DEFAULT, "omp_set_dynamic"));
    static const auto setThreadCount = reinterpret_cast<Setting>(::dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (setDynamic && setThreadCount) {
        setDynamic(1);
        setThreadCount(1);
    }
    const QImage large = picture.scaled(picture.size() * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return TextRecognizer::recognize(asImage(large), TextRecognizer::Level::fast, false)
        .value_or(std::vector<TextObservation>());
}

// A recognised line's box in the pixels of a picture of `size`.
inline QRect boxOf(const TextObservation &line, QSize size)
{
    return QRect(int(line.x * size.width()), int((1.0 - line.y - line.height) * size.height()),
                 std::max(1, int(line.width * size.width())), std::max(1, int(line.height * size.height())));
}

// The middle of `text` within `line`, taken proportionally along the line,
// in the pixels of a picture of `size`.
inline QPoint middleOf(const TextObservation &line, const std::string &text, QSize size)
{
    const std::size_t at = line.text.find(text);
    const double share = (double(at) + double(text.size()) / 2) / double(std::max<std::size_t>(1, line.text.size()));
    return QPoint(int((line.x + line.width * share) * size.width()),
                  int((1.0 - line.y - line.height / 2) * size.height()));
}

// The runs of columns of `box` that hold marks, split where the columns between
// them are blank for at least `gap` pixels.
inline std::vector<QRect> markedRuns(const QImage &picture, const QRect &box, int gap)
{
    std::vector<QRect> runs;
    int blank = gap;
    for (int x = box.left(); x <= box.right(); ++x) {
        int lightest = 0;
        int darkest = 255;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            const int gray = qGray(picture.pixel(x, y));
            lightest = std::max(lightest, gray);
            darkest = std::min(darkest, gray);
        }
        if (lightest - darkest < 48) {
            ++blank;
            continue;
        }
        if (blank >= gap)
            runs.emplace_back(x, box.top(), 1, box.height());
        else
            runs.back().setRight(x);
        blank = 0;
    }
    return runs;
}

// The centre, in screen pixels, of the first recognised line of `picture`
// (taken at `origin`) that holds `text`.
inline std::optional<QPoint> findTextIn(const QImage &picture, QPoint origin, const std::string &text, int scale = 3)
{
    for (const TextObservation &line : recognizedLines(picture, scale)) {
        if (line.text.find(text) == std::string::npos)
            continue;
        // The engine joins widgets that share a row into one line (a date, a
        // button and a badge beside it), and the letters of the line are not
        // evenly spread across the gaps between them: the point is taken in
        // the widget that reads as `text` on its own.
        const QRect box = boxOf(line, picture.size()) & picture.rect();
        const std::vector<QRect> runs = markedRuns(picture, box, box.height());
        for (std::size_t index = 0; runs.size() > 1 && index < runs.size(); ++index) {
            const int margin = box.height() / 2;
            const QRect part = runs[index].adjusted(-margin, -margin, margin, margin) & picture.rect();
            for (const TextObservation &partLine : recognizedLines(picture.copy(part), scale))
                if (partLine.text.find(text) != std::string::npos)
                    return origin + part.topLeft() + middleOf(partLine, text, part.size());
        }
        return origin + middleOf(line, text, picture.size());
    }
    return std::nullopt;
}

// `text` within `area` of a screenshot taken before, read as it is.
inline std::optional<QPoint> findText(const QImage &shot, const QRect &area, const std::string &text)
{
    return findTextIn(shot.copy(area), area.topLeft(), text);
}

// `text` within `area` of a screenshot: read as it is, then as black on white,
// which reads tinted text (red buttons, text on tinted buttons) better.
inline std::optional<QPoint> readText(const QImage &shot, const QRect &area, const std::string &text, int scale = 3)
{
    const QImage part = shot.copy(area);
    if (const auto found = findTextIn(part, area.topLeft(), text, scale))
        return found;
    QImage stark = part.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < stark.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(stark.scanLine(y));
        for (int x = 0; x < stark.width(); ++x)
            line[x] = qGray(line[x]) < 185 ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
    }
    return findTextIn(stark, area.topLeft(), text, scale);
}

// `text` on the screen within `area`, read as readText() reads it.
inline std::optional<QPoint> findText(const QRect &area, const std::string &text, int scale = 3)
{
    return readText(screenshot(), area, text, scale);
}

// Runs `look` until it answers true or the scaled limit passes. On a busy
// machine one reading can outlast the whole limit, and the only picture was
// then taken before the program had time to answer: the last look is at the
// screen as it is once the time is up.
template <typename Look>
bool waitForLook(int milliseconds, Look look)
{
    const std::chrono::milliseconds limit = timeForLiveProgram(std::chrono::milliseconds(milliseconds));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::steady_clock::time_point lastLook;
    const auto timedLook = [&] {
        lastLook = std::chrono::steady_clock::now();
        return look();
    };
    if (waitUntil(timedLook, limit))
        return true;
    return lastLook < deadline && timedLook();
}

// Waits for `text` in `area`; reading the screen takes a sanitizer's slowdown too.
inline std::optional<QPoint> waitForText(const QRect &area, const std::string &text, int milliseconds = 8000,
                                         int scale = 3)
{
    std::optional<QPoint> found;
    waitForLook(milliseconds, [&] {
        found = findText(area, text, scale);
        return found.has_value();
    });
    return found;
}

// Waits for `text` in `area` where it stays: the point is given only when the
// screen around it still shows what the reading was made of. On a busy machine
// a reading takes seconds, and a window can change meanwhile (a row that shows
// above the text moves it down), so the point read would be stale by the click.
inline std::optional<QPoint> waitForSteadyText(const QRect &area, const std::string &text, int milliseconds = 8000,
                                               int scale = 3)
{
    std::optional<QPoint> found;
    waitForLook(milliseconds, [&] {
        const QImage shot = screenshot();
        found = readText(shot, area, text, scale);
        if (!found)
            return false;
        // The text's own pixels: any row that moves under the point changes them.
        const QRect around = QRect(*found - QPoint(40, 12), QSize(80, 24)) & shot.rect();
        if (screenshot().copy(around) == shot.copy(around))
            return true;
        found.reset();
        return false;
    });
    return found;
}

// A window's own area on the screen: where its top left corner lies on the
// root window, and its size. (xdotool's figure counts a decorated window's
// offset in its frame twice, so it lies below and right of the window.)
inline QRect geometryOf(const QString &windowId)
{
    QProcess process;
    process.start("xwininfo", {"-id", windowId});
    process.waitForFinished(5000);
    QMap<QString, int> values;
    for (const QString &line : QString::fromUtf8(process.readAllStandardOutput()).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            values[line.left(colon).trimmed()] = line.mid(colon + 1).trimmed().toInt();
    }
    return QRect(values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"]);
}

// The first visible window of the process with this title (a regular
// expression matched whole, case included: xdotool's own name search ignores
// case, and the tray icon's window is called "lumora"); empty when none shows
// within the time.
inline QString windowNamed(qint64 pid, const QString &title,
                           std::chrono::milliseconds limit = timeForLiveProgram(std::chrono::seconds(10)))
{
    const QRegularExpression whole(QRegularExpression::anchoredPattern(title));
    QString found;
    waitUntil(
        [&] {
            const QStringList ids = xdotoolOutput({"search", "--all", "--onlyvisible", "--pid", QString::number(pid),
                                                   "--name", "^" + title + "$"})
                                        .split('\n', Qt::SkipEmptyParts);
            const auto named = std::find_if(ids.begin(), ids.end(), [&](const QString &id) {
                return whole.match(xdotoolOutput({"getwindowname", id})).hasMatch();
            });
            found = named == ids.end() ? QString() : *named;
            return !found.isEmpty();
        },
        limit);
    return found;
}

// The frame of the program's tray icon (its small window embedded in the
// tray), or none while it is not shown.
inline std::optional<QRect> trayIconFrame(qint64 pid)
{
    for (const QString &id : xdotoolOutput({"search", "--all", "--onlyvisible", "--pid", QString::number(pid),
                                            "--classname", "^lumora$"})
                                 .split('\n', Qt::SkipEmptyParts)) {
        const QRect frame = geometryOf(id);
        if (frame.width() > 0 && frame.width() < 64 && frame.height() < 64)
            return frame;
    }
    return std::nullopt;
}

// Whether the keyring's session bus is needed as well.
enum class SessionBus { notNeeded, needed };

// Why the desktop end-to-end tests cannot run here; empty when they can.
inline std::string desktopMissing(SessionBus bus = SessionBus::notNeeded)
{
    if (!std::getenv("DISPLAY"))
        return "needs a display (run under scripts/with-desktop)";
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == SessionBus::needed && (!address || !*address))
        return "needs a session bus with a keyring (run under scripts/with-desktop)";
    if (QStandardPaths::findExecutable("trayer").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty() ||
        QStandardPaths::findExecutable("xwininfo").isEmpty())
        return "needs the trayer tray host, xdotool and xwininfo";
    return {};
}

// Where a test that drives the built program starts, once desktopMissing() has
// found the desktop: the display held for the test, this process's application
// on the real display, and a folder of the test's own with a data root and a
// settings folder. The settings say that onboarding is done and capture is off
// until writeSettings() says otherwise.
class DesktopHome
{
public:
    DesktopHome()
    {
        m_environment.unset("QT_QPA_PLATFORM");
        m_application = makeApplication(false);
        writeSettings("screenCaptureEnabled=false\n");
    }
    DesktopHome(const DesktopHome &) = delete;
    DesktopHome &operator=(const DesktopHome &) = delete;

    // Replaces the settings with onboarding done and then `settings`, lines of "key=value\n".
    void writeSettings(const std::string &settings) const
    {
        std::filesystem::create_directories(settingsFile().parent_path());
        FileIO::writeFile(settingsFile(), bytesOf("[General]\nhasCompletedOnboarding=true\n" + settings));
    }

    // The test's own folder, for files of its own beside the data root.
    const std::filesystem::path &path() const { return m_folder.path(); }
    std::filesystem::path dataRoot() const { return path() / "data"; }
    std::filesystem::path config() const { return path() / "config"; }
    std::filesystem::path settingsFile() const { return config() / "com.lumora" / "Lumora.conf"; }

private:
    const DisplayLock m_display;
    ScopedEnvironment m_environment;
    std::unique_ptr<QApplication> m_application;
    TemporaryDirectory m_folder;
};

// The real program on the test display under a tray host, on a data root and
// a settings folder of the test's own, with further environment variables if
// any. stop(), or the end of the session, ends the program with SIGTERM and
// then the tray host; what the program printed is kept.
class DesktopSession
{
public:
    DesktopSession(const std::filesystem::path &dataRoot, const std::filesystem::path &config,
                   const std::map<QString, QString> &variables = {})
    {
        // The desktop's own tray when it has one (scripts/with-desktop starts
        // one at the same place), else a tray of the session's own.
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            m_trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                                      "--heighttype", "pixel", "--height", "32"});
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
        environment.insert("OMP_THREAD_LIMIT", "1");
        for (const auto &[name, value] : variables)
            environment.insert(name, value);
        environment.remove("QT_QPA_PLATFORM");
        m_program.setProcessEnvironment(environment);
        m_program.start(QString::fromStdString(lumoraBinary()), {});
        m_started = (m_trayer.state() == QProcess::NotRunning || m_trayer.waitForStarted()) && m_program.waitForStarted();
        m_pid = m_program.processId();
    }
    ~DesktopSession() { stop(); }
    DesktopSession(const DesktopSession &) = delete;
    DesktopSession &operator=(const DesktopSession &) = delete;

    bool started() const { return m_started; }
    qint64 pid() const { return m_pid; }
    const QByteArray &output() const { return m_output; }

    // What the program has printed so far (standard output and error).
    const QByteArray &collectOutput()
    {
        m_output += m_program.readAllStandardOutput() + m_program.readAllStandardError();
        return m_output;
    }

    // Waits at most `limit` for the program to end by itself; true when it has.
    bool waitForEnd(std::chrono::milliseconds limit)
    {
        const bool ended = m_program.state() == QProcess::NotRunning || m_program.waitForFinished(int(limit.count()));
        collectOutput();
        return ended;
    }
    int exitCode() const { return m_program.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_program.exitStatus(); }

    void stop()
    {
        if (m_program.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_program.processId()), SIGTERM);
            m_program.waitForFinished(10000);
        }
        m_output += m_program.readAllStandardOutput() + m_program.readAllStandardError();
        if (m_trayer.state() != QProcess::NotRunning) {
            m_trayer.kill();
            m_trayer.waitForFinished();
        }
    }

    // Clicks the status item (the program's small window embedded in the
    // tray) once it shows, then finds `entry` in the popover that opens: its
    // centre on the screen, or none.
    std::optional<QPoint> popoverEntry(const std::string &entry)
    {
        std::optional<QRect> icon;
        waitUntil(
            [&] {
                icon = trayIconFrame(m_pid);
                return icon.has_value();
            },
            timeForLiveProgram(std::chrono::seconds(20)));
        if (!icon)
            return std::nullopt;
        // A click toggles the popover: when it was still open, the first click
        // closed it and the second opens it again. The popover's rows can
        // change while it shows (a note comes once the program has looked at
        // its models), so the entry is taken where it stays.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        std::optional<QPoint> found;
        for (int attempt = 0; attempt < 2 && !found; ++attempt) {
            click(icon->center());
            found = waitForSteadyText(QRect(screen.width() - 600, 0, 600, 700), entry);
        }
        return found;
    }

    // The popover's `entry` clicked, and the program's window titled `title`
    // that it opens: its id, or empty.
    QString openFromPopover(const std::string &entry, const QString &title)
    {
        const std::optional<QPoint> at = popoverEntry(entry);
        if (!at)
            return {};
        click(*at);
        return windowNamed(m_pid, title);
    }

private:
    QProcess m_trayer;
    QProcess m_program;
    bool m_started = false;
    qint64 m_pid = 0;
    QByteArray m_output;
};
