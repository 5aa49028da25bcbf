#include "Views/SymbolImage.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <array>
#include <utility>

namespace SymbolImage {

namespace {

// Symbol name -> freedesktop icon name. The "-symbolic" icons are one-colour
// shapes, which take the colour the windows give each symbol; a theme without
// symbolic icons answers with its plain icon of the same name.
constexpr std::array<std::pair<std::string_view, const char *>, 71> table{{
    // Status item and popover.
    {"record.circle", "media-record-symbolic"},
    {"magnifyingglass", "edit-find-symbolic"},
    {"camera.fill", "camera-photo-symbolic"},
    {"mic.fill", "audio-input-microphone-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"video.fill", "camera-video-symbolic"},
    {"stop.circle", "media-playback-stop-symbolic"},
    {"star", "non-starred-symbolic"},
    {"star.fill", "starred-symbolic"},
    {"gearshape", "emblem-system-symbolic"},
    {"checkmark.shield", "security-high-symbolic"},
    {"bolt.fill", "power-profile-performance-symbolic"},
    // Update banner, forced-update and suspended screens.
    {"arrow.down.circle.fill", "software-update-available-symbolic"},
    {"xmark", "window-close-symbolic"},
    {"pause.circle.fill", "media-playback-pause-symbolic"},
    // First-run window.
    {"rectangle.dashed.badge.record", "screen-shared-symbolic"},
    {"accessibility", "preferences-desktop-accessibility-symbolic"},
    {"mic", "audio-input-microphone-symbolic"},
    {"checkmark.circle.fill", "emblem-ok-symbolic"},
    // Search window: toolbar, header, search row and filters.
    // The strip of recent captures: a history, not a ruled line (the theme draws
    // "view-continuous" as a bar struck through faint lines).
    {"timeline.selection", "document-open-recent-symbolic"},
    {"arrow.clockwise", "view-refresh-symbolic"},
    {"xmark.circle.fill", "edit-clear-symbolic"},
    {"app.badge", "view-app-grid-symbolic"},
    {"line.3.horizontal.decrease", "view-list-symbolic"},
    {"rectangle.on.rectangle", "video-display-symbolic"},
    {"waveform", "audio-x-generic-symbolic"},
    // Preview, controls bar and date-time picker.
    {"photo", "image-x-generic-symbolic"},
    {"photo.badge.exclamationmark", "image-missing-symbolic"},
    {"text.magnifyingglass", "system-search-symbolic"},
    {"minus.magnifyingglass", "zoom-out-symbolic"},
    {"plus.magnifyingglass", "zoom-in-symbolic"},
    {"arrow.forward.to.line", "go-last-symbolic"},
    {"chevron.down", "pan-down-symbolic"},
    {"chevron.left", "go-previous-symbolic"},
    {"chevron.right", "go-next-symbolic"},
    {"arrow.up.left.and.arrow.down.right", "zoom-fit-best-symbolic"},
    {"minus", "list-remove-symbolic"},
    {"plus", "list-add-symbolic"},
    {"arrow.right.circle.fill", "go-jump-symbolic"},
    // Meetings and starred lists.
    {"calendar", "x-office-calendar-symbolic"},
    {"trash", "user-trash-symbolic"},
    // Settings window and help articles.
    {"display", "computer-symbolic"},
    {"video", "camera-web-symbolic"},
    {"externaldrive", "drive-harddisk-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"headphones", "audio-headphones-symbolic"},
    {"wand.and.stars", "applications-science-symbolic"},
    {"speaker.wave.2.fill", "audio-volume-medium-symbolic"},
    // Super user workspace.
    {"square.and.arrow.up", "document-send-symbolic"},
    {"square.and.arrow.down", "folder-download-symbolic"},
    {"person.crop.circle", "avatar-default-symbolic"},
    // A contact: the head and shoulders of a person (the presence icons,
    // "user-offline" and "user-available", are chat bubbles in common themes).
    {"person.circle", "avatar-default-symbolic"},
    {"person.circle.fill", "avatar-default-symbolic"},
    {"person.2", "system-users-symbolic"},
    {"text.alignleft", "format-justify-left-symbolic"},
    {"sparkles", "star-new-symbolic"},
    {"checklist", "view-list-bullet-symbolic"},
    {"circle", "radio-symbolic"},
    {"doc.text", "text-x-generic-symbolic"},
    // Speech model rows and the transcription queue's state.
    {"checkmark.circle", "object-select-symbolic"},
    {"arrow.down.circle", "go-down-symbolic"},
    {"clock", "preferences-system-time-symbolic"},
    // Meeting review window.
    {"text.quote", "insert-text-symbolic"},
    {"doc.on.doc", "edit-copy-symbolic"},
    {"waveform.badge.exclamationmark", "audio-volume-muted-symbolic"},
    {"chevron.up", "pan-up-symbolic"},
    {"gobackward.10", "media-seek-backward-symbolic"},
    {"goforward.10", "media-seek-forward-symbolic"},
    {"play.circle.fill", "media-playback-start-symbolic"},
    {"speaker.wave.2", "audio-volume-high-symbolic"},
    {"checkmark", "emblem-default-symbolic"},
}};

// The fallback theme is set before the first icon is looked up; a theme the
// desktop names still comes first. Where the desktop names no theme at all, Qt
// looks in none (not even the fallback): the fallback theme is then the theme.
void useFallbackTheme()
{
    if (QIcon::fallbackThemeName() != QLatin1String(fallbackTheme))
        QIcon::setFallbackThemeName(QString::fromLatin1(fallbackTheme));
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QString::fromLatin1(fallbackTheme));
    QStringList paths = QIcon::themeSearchPaths();
    const QString system = QStringLiteral("/usr/share/icons");
    if (!paths.contains(system)) {
        paths.append(system);
        QIcon::setThemeSearchPaths(paths);
    }
}

} // namespace

QString themeName(std::string_view symbol)
{
    for (const auto &[name, icon] : table)
        if (name == symbol)
            return QString::fromLatin1(icon);
    return {};
}

std::vector<std::string_view> symbolNames()
{
    std::vector<std::string_view> names;
    names.reserve(table.size());
    for (const auto &entry : table)
        names.push_back(entry.first);
    return names;
}

QIcon icon(std::string_view symbol)
{
    const QString name = themeName(symbol);
    if (name.isEmpty())
        return {};
    useFallbackTheme();
    return QIcon::fromTheme(name);
}

QPixmap pixmap(std::string_view symbol, const QColor &color, int size, qreal devicePixelRatio)
{
    const QIcon source = icon(symbol);
    if (source.isNull() || size <= 0)
        return {};
    const QSize pixels = QSize(size, size) * devicePixelRatio;
    QImage shape(pixels, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    {
        QPainter painter(&shape);
        source.paint(&painter, QRect(QPoint(0, 0), pixels));
    }
    // The colour takes the place of the shape's own. Some themes draw a symbol
    // faded (an empty star, a missing picture); the colour the window gives it
    // shows at full strength all the same, so the faintest shapes are raised to
    // full opacity and the rest keep their proportions.
    int strongest = 0;
    for (int y = 0; y < shape.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(shape.constScanLine(y));
        for (int x = 0; x < shape.width(); ++x)
            strongest = std::max(strongest, qAlpha(line[x]));
    }
    if (strongest == 0)
        return {};
    for (int y = 0; y < shape.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(shape.scanLine(y));
        for (int x = 0; x < shape.width(); ++x) {
            const int alpha = qAlpha(line[x]) * 255 / strongest * color.alpha() / 255;
            line[x] = qRgba(color.red(), color.green(), color.blue(), alpha);
        }
    }
    QPixmap result = QPixmap::fromImage(shape);
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

QIcon tintedIcon(std::string_view symbol, const QColor &color)
{
    QIcon result;
    for (const int size : {12, 16, 22, 24, 32, 48, 64}) {
        const QPixmap drawn = pixmap(symbol, color, size);
        if (drawn.isNull())
            return {};
        result.addPixmap(drawn);
    }
    return result;
}

} // namespace SymbolImage
