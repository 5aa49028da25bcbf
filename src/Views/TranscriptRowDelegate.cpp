#include "Views/TranscriptRowDelegate.h"

#include "App/Formatting.h"
#include "Views/PopoverStyle.h"
#include "Views/TranscriptListModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace {

QFont bodyFont(bool active)
{
    QFont font = PopoverStyle::font(PopoverStyle::TextStyle::body);
    font.setWeight(active ? QFont::Medium : QFont::Normal);
    return font;
}

QFont speakerFont()
{
    QFont font = PopoverStyle::font(PopoverStyle::TextStyle::caption);
    font.setWeight(QFont::DemiBold);
    return font;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

TranscriptRowDelegate::TranscriptRowDelegate(const TranscriptListModel &model, QObject *parent)
    : QStyledItemDelegate(parent), m_model(model)
{
    connect(&m_model, &QAbstractItemModel::modelReset, this, [this] { m_heights.clear(); });
}

QColor TranscriptRowDelegate::paletteColor(int index)
{
    static const std::array<QColor, 7> colors{
        PopoverStyle::orange(), PopoverStyle::purple(), PopoverStyle::green(), QColor(255, 45, 85),
        QColor(48, 176, 199),   QColor(88, 86, 214),    QColor(162, 132, 94)};
    return colors[static_cast<std::size_t>(((index % 7) + 7) % 7)];
}

QColor TranscriptRowDelegate::speakerColor(std::string_view speaker)
{
    if (startsWith(speaker, "You"))
        return PopoverStyle::blue();
    if (!startsWith(speaker, "Other") && !startsWith(speaker, "Speaker"))
        return PopoverStyle::purple();
    // The last blank-separated piece as a decimal number.
    const std::size_t end = speaker.find_last_not_of(' ');
    if (end == std::string_view::npos)
        return paletteColor(0);
    const std::size_t blank = speaker.rfind(' ', end);
    const std::string_view last = speaker.substr(blank == std::string_view::npos ? 0 : blank + 1,
                                                 blank == std::string_view::npos ? end + 1 : end - blank);
    long long number = 0;
    const auto [at, error] = std::from_chars(last.data(), last.data() + last.size(), number);
    if (error != std::errc() || at != last.data() + last.size() || number < 1)
        return paletteColor(0);
    return paletteColor(static_cast<int>((number - 1) % 7));
}

QColor TranscriptRowDelegate::markColor(bool currentMatch)
{
    QColor color = currentMatch ? PopoverStyle::orange() : PopoverStyle::yellow();
    color.setAlphaF(currentMatch ? 0.55f : 0.35f);
    return color;
}

qreal TranscriptRowDelegate::layoutText(QTextLayout &layout, qreal width)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

int TranscriptRowDelegate::textWidth(const QStyleOptionViewItem &option) const
{
    int width = option.rect.width();
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        width = view->viewport()->width() - 2 * 4;
    return std::max(40, width - 2 * horizontalPadding - offsetColumnWidth - 8);
}

QSize TranscriptRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int number = index.row();
    const int width = textWidth(option);
    const QSize size{width + 2 * horizontalPadding + offsetColumnWidth + 8, 0};
    if (width != m_measuredWidth || m_heights.size() != static_cast<std::size_t>(m_model.rowCount())) {
        m_measuredWidth = width;
        m_heights.assign(static_cast<std::size_t>(m_model.rowCount()), 0);
    }
    if (number < 0 || number >= static_cast<int>(m_heights.size()))
        return size;
    int &height = m_heights[static_cast<std::size_t>(number)];
    if (height == 0) {
        // Measured in the heavier weight, so that a row that turns active still fits.
        QTextLayout layout(QString::fromStdString(m_model.row(number).text), bodyFont(true));
        const qreal textHeight = std::max<qreal>(layoutText(layout, width), QFontMetricsF(bodyFont(true)).height());
        height = static_cast<int>(std::ceil(2 * verticalPadding + QFontMetricsF(speakerFont()).height() + 2 + textHeight));
    }
    return {size.width(), height};
}

void TranscriptRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int number = index.row();
    const TranscriptRecord &row = m_model.row(number);
    const bool active = m_model.isActive(number);
    const bool currentMatch = m_model.isCurrentMatch(number);
    const QPalette &palette = option.palette;
    const QColor accent = palette.color(QPalette::Highlight);
    const QColor primary = palette.color(QPalette::Text);
    const QColor secondary = PopoverStyle::secondary();

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(option.rect).adjusted(1, 1, -1, -1);
    QPainterPath outline;
    outline.addRoundedRect(box, 6, 6);
    if (active) {
        QColor tint = accent;
        tint.setAlphaF(0.15f);
        painter->fillPath(outline, tint);
    }
    if (currentMatch) {
        painter->setPen(QPen(accent, 2));
        painter->drawPath(outline);
    }

    const int left = option.rect.left() + horizontalPadding;
    const int top = option.rect.top() + verticalPadding;

    const QFont caption = PopoverStyle::font(PopoverStyle::TextStyle::caption);
    const QFontMetrics captionMetrics(caption);
    painter->setFont(caption);
    painter->setPen(secondary);
    painter->drawText(QRect(left, top, offsetColumnWidth, captionMetrics.height()), Qt::AlignRight | Qt::AlignTop,
                      Formatting::formatDuration(row.startOffset));

    const int textLeft = left + offsetColumnWidth + 8;
    const QFont speaker = speakerFont();
    painter->setFont(speaker);
    painter->setPen(speakerColor(row.speaker));
    const QFontMetrics speakerMetrics(speaker);
    const int speakerHeight = speakerMetrics.height();
    // A name longer than the row ends in an ellipsis rather than cut mid-letter.
    painter->drawText(QRect(textLeft, top, textWidth(option), speakerHeight), Qt::AlignLeft | Qt::AlignTop,
                      speakerMetrics.elidedText(QString::fromStdString(row.speaker), Qt::ElideRight, textWidth(option)));

    QTextLayout layout(QString::fromStdString(row.text), bodyFont(active));
    QList<QTextLayout::FormatRange> formats;
    for (const FoldedText::Range &range : m_model.highlights(number)) {
        QTextLayout::FormatRange format;
        format.start = static_cast<int>(range.start);
        format.length = static_cast<int>(range.length);
        format.format.setBackground(markColor(currentMatch));
        format.format.setForeground(primary);
        formats.append(format);
    }
    layout.setFormats(formats);
    layoutText(layout, textWidth(option));
    painter->setPen(active ? primary : secondary);
    layout.draw(painter, QPointF(textLeft, top + speakerHeight + 2));
    painter->restore();
}
