#include "Views/SearchResultRows.h"

#include "Views/PopoverStyle.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <memory>

using SearchStyle::TextStyle;

// ---------------------------------------------------------------------------
// StyledText

struct StyledText::Laid
{
    std::unique_ptr<QTextLayout> body;     // the lines shown in full
    std::unique_ptr<QTextLayout> lastLine; // the cut last line, when the text was cut
    int bodyLines = 0;
    qreal height = 0;
    int shownEnd = 0; // the end of what is shown, in the characters of text()
};

StyledText::StyledText(QWidget *parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void StyledText::setRuns(std::vector<Run> runs)
{
    m_runs = std::move(runs);
    updateGeometry();
    update();
}

QString StyledText::text() const
{
    QString joined;
    for (const Run &run : m_runs)
        joined += run.text;
    return joined;
}

void StyledText::setLineLimit(int lines)
{
    m_lineLimit = lines;
    updateGeometry();
    update();
}

void StyledText::setKeptInView(int start, int length)
{
    m_keptStart = std::max(start, 0);
    m_keptLength = std::max(length, 0);
    update();
}

namespace {

// Line breaks inside the text break lines without starting a paragraph.
QString asOneParagraph(QString text)
{
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

QTextOption wrapping()
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

} // namespace

StyledText::Laid StyledText::layOut(int width) const
{
    Laid whole = layOutFrom(width, 0);
    const int total = static_cast<int>(text().size());
    const int keptEnd = std::min(m_keptStart + m_keptLength, total);
    if (m_keptLength <= 0 || m_keptStart >= total || whole.shownEnd >= keptEnd)
        return whole;
    // Shown from a word before the kept stretch: the latest start keeps the
    // most of the stretch's own line; the earliest that still shows the
    // stretch and a little of what follows it keeps the most before it.
    const QString full = text();
    std::vector<int> starts;
    for (int at = 1; at < m_keptStart; ++at) {
        if (full[at - 1].isSpace() && !full[at].isSpace())
            starts.push_back(at);
    }
    starts.push_back(m_keptStart);
    const int following = std::min(total - keptEnd, std::max(whole.shownEnd / 4, 1));
    const int wanted = keptEnd + following;
    // What shows rises (nearly) steadily with the start: the first start that
    // shows enough is found by halving.
    std::size_t low = 0;
    std::size_t high = starts.size() - 1;
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (layOutFrom(width, starts[middle]).shownEnd >= wanted)
            high = middle;
        else
            low = middle + 1;
    }
    return layOutFrom(width, starts[low]);
}

StyledText::Laid StyledText::layOutFrom(int width, int from) const
{
    Laid laid;
    QString text;
    QList<QTextLayout::FormatRange> formats;
    for (const Run &run : m_runs) {
        formats.append({static_cast<int>(text.size()), static_cast<int>(run.text.size()), run.format});
        text += run.text;
    }
    const int total = static_cast<int>(text.size());
    // The characters before the text's own: the leading ellipsis.
    int lead = 0;
    if (from > 0) {
        const QString ellipsis(QChar(0x2026));
        lead = static_cast<int>(ellipsis.size());
        text = ellipsis + text.mid(from);
        QList<QTextLayout::FormatRange> moved;
        for (const QTextLayout::FormatRange &range : formats) {
            const int start = std::max(range.start - from, 0) + lead;
            const int end = range.start + range.length - from + lead;
            if (end > start)
                moved.append({start, end - start, range.format});
        }
        formats = moved;
    }
    text = asOneParagraph(text);
    const qreal lineWidth = std::max(width, 1);
    laid.shownEnd = total;

    laid.body = std::make_unique<QTextLayout>(text, font());
    laid.body->setFormats(formats);
    laid.body->setTextOption(wrapping());
    laid.body->beginLayout();
    qreal y = 0;
    int cutAt = -1;
    for (;;) {
        if (m_lineLimit > 0 && laid.bodyLines == m_lineLimit - 1) {
            // The last allowed line: cut when more text follows it.
            QTextLine probe = laid.body->createLine();
            if (!probe.isValid())
                break;
            probe.setLineWidth(lineWidth);
            if (probe.textStart() + probe.textLength() < text.size()) {
                cutAt = probe.textStart(); // not drawn: the cut line below takes its place
            } else {
                probe.setPosition(QPointF(0, y));
                y += probe.height();
                ++laid.bodyLines;
            }
            break;
        }
        QTextLine line = laid.body->createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(lineWidth);
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++laid.bodyLines;
    }
    laid.body->endLayout();

    if (cutAt >= 0) {
        const QFontMetricsF metrics(font());
        QString rest = text.mid(cutAt);
        rest.replace(QChar::LineSeparator, QLatin1Char(' '));
        const QString shown = metrics.elidedText(rest, Qt::ElideRight, lineWidth);
        // The elided line ends in one ellipsis character that is not the text's.
        const int shownOfRest = static_cast<int>(shown == rest ? shown.size() : shown.size() - 1);
        laid.shownEnd = std::max(cutAt + shownOfRest - lead, 0) + from;
        QList<QTextLayout::FormatRange> shifted;
        for (const QTextLayout::FormatRange &range : formats) {
            const int start = std::max(range.start - cutAt, 0);
            const int end = std::min(range.start + range.length - cutAt, static_cast<int>(shown.size()));
            if (end > start)
                shifted.append({start, end - start, range.format});
        }
        laid.lastLine = std::make_unique<QTextLayout>(shown, font());
        laid.lastLine->setFormats(shifted);
        laid.lastLine->beginLayout();
        QTextLine line = laid.lastLine->createLine();
        line.setNumColumns(static_cast<int>(shown.size()));
        line.setPosition(QPointF(0, y));
        y += line.height();
        laid.lastLine->endLayout();
    }
    laid.height = y;
    return laid;
}

QStringList StyledText::shownLines(int width) const
{
    const Laid laid = layOut(width);
    QStringList lines;
    const QString text = laid.body->text();
    for (int i = 0; i < laid.bodyLines; ++i) {
        const QTextLine line = laid.body->lineAt(i);
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    if (laid.lastLine)
        lines.append(laid.lastLine->text());
    return lines;
}

int StyledText::heightForWidth(int width) const
{
    if (m_runs.empty())
        return 0;
    return static_cast<int>(std::ceil(layOut(width).height));
}

QSize StyledText::sizeHint() const
{
    const int width = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 1;
    const int shown = std::min(width, 400);
    return QSize(shown, heightForWidth(shown));
}

QSize StyledText::minimumSizeHint() const
{
    return QSize(20, m_runs.empty() ? 0 : QFontMetrics(font()).height());
}

void StyledText::paintEvent(QPaintEvent *)
{
    if (m_runs.empty())
        return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const Laid laid = layOut(width());
    for (int i = 0; i < laid.bodyLines; ++i)
        laid.body->lineAt(i).draw(&painter, QPointF());
    if (laid.lastLine)
        laid.lastLine->draw(&painter, QPointF());
}

void StyledText::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        update();
    }
    QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------
// HighlightedText

namespace {

constexpr std::string_view openTag = "<mark>";
constexpr std::string_view closeTag = "</mark>";

QTextCharFormat textFormat(const QColor &color, bool emphasised)
{
    QTextCharFormat format;
    format.setForeground(color);
    if (emphasised) {
        format.setFontWeight(QFont::Bold);
        format.setFontUnderline(true);
    }
    return format;
}

} // namespace

std::vector<HighlightedText::TextPart> HighlightedText::parseHighlightedText(std::string_view html)
{
    std::vector<TextPart> parts;
    std::string_view remaining = html;
    while (!remaining.empty()) {
        const std::size_t open = remaining.find(openTag);
        if (open == std::string_view::npos) {
            parts.push_back({std::string(remaining), false});
            break;
        }
        if (open > 0)
            parts.push_back({std::string(remaining.substr(0, open)), false});
        const std::string_view afterOpen = remaining.substr(open + openTag.size());
        const std::size_t close = afterOpen.find(closeTag);
        if (close == std::string_view::npos) {
            // An unclosed tag is dropped; what follows it is not emphasised.
            parts.push_back({std::string(afterOpen), false});
            break;
        }
        parts.push_back({std::string(afterOpen.substr(0, close)), true});
        remaining = afterOpen.substr(close + closeTag.size());
    }
    return parts;
}

HighlightedText::HighlightedText(const std::string &html, QWidget *parent) : StyledText(parent)
{
    std::vector<Run> runs;
    int offset = 0;
    bool kept = false;
    for (const TextPart &part : parseHighlightedText(html)) {
        const QString text = QString::fromStdString(part.text);
        if (part.isHighlighted && !kept && !text.isEmpty()) {
            setKeptInView(offset, static_cast<int>(text.size()));
            kept = true;
        }
        offset += static_cast<int>(text.size());
        runs.push_back({text, part.isHighlighted ? textFormat(SearchStyle::primary(), true)
                                                 : textFormat(SearchStyle::secondary(), false)});
    }
    setRuns(std::move(runs));
}

std::string SnippetText::flattened(std::string_view snippet)
{
    std::string text(snippet);
    for (std::string_view tag : {openTag, closeTag}) {
        for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at))
            text.erase(at, tag.size());
    }
    return text;
}

std::optional<std::pair<int, int>> SnippetText::firstMark(std::string_view snippet)
{
    const std::size_t open = snippet.find(openTag);
    if (open == std::string_view::npos)
        return std::nullopt;
    const std::size_t inside = open + openTag.size();
    const std::size_t close = snippet.find(closeTag, inside);
    if (close == std::string_view::npos)
        return std::nullopt;
    const auto length = [](std::string_view part) {
        return static_cast<int>(QString::fromStdString(flattened(part)).size());
    };
    return std::pair(length(snippet.substr(0, open)), length(snippet.substr(inside, close - inside)));
}

// ---------------------------------------------------------------------------
// Rows

namespace {

// A small rounded label on a tinted background.
QWidget *badge(const QString &text, TextStyle style, const QColor &textColor, const QColor &background,
               QMargins margins, QWidget *parent, QFont::Weight weight = QFont::Normal)
{
    auto *box = new RoundedBox(parent, 4);
    box->setFill(background);
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(margins);
    QLabel *label = SearchStyle::label(text, style, box, textColor, weight);
    label->setObjectName(QStringLiteral("badgeText"));
    layout->addWidget(label);
    return box;
}

StyledText *plainText(const QString &text, TextStyle style, const QColor &color, int lines, QWidget *parent)
{
    auto *view = new StyledText(parent);
    view->setFont(SearchStyle::font(style));
    QTextCharFormat format;
    format.setForeground(color);
    view->setRuns({{text, format}});
    view->setLineLimit(lines);
    return view;
}

QString countText(long long count)
{
    char text[32];
    std::snprintf(text, sizeof text, "+%lld", count);
    return QString::fromLatin1(text);
}

} // namespace

SearchResultRow::SearchResultRow(const SearchResultItem &result, bool isSelected, int additionalMatches,
                                 QWidget *parent)
    : RoundedBox(parent, 8), m_resultId(result.id)
{
    auto *columns = new QHBoxLayout(this);
    columns->setContentsMargins(8, 8, 8, 8);
    columns->setSpacing(12);

    auto *slot = new RoundedBox(this, 4);
    slot->setObjectName(QStringLiteral("thumbnailPlaceholder"));
    slot->setFixedSize(80, 50);
    if (result.thumbnail && !result.thumbnail->isNull()) {
        slot->setObjectName(QStringLiteral("thumbnail"));
        auto *picture = new QLabel(slot);
        picture->setGeometry(0, 0, 80, 50);
        const Image &image = *result.thumbnail;
        const QImage source(image.pixels.data(), image.width, image.height, image.bytesPerRow,
                            QImage::Format_RGB32);
        picture->setPixmap(QPixmap::fromImage(
            source.scaled(80, 50, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation).copy(0, 0, 80, 50)));
    } else {
        slot->setFill(SearchStyle::tinted(PopoverStyle::gray(), 0.2));
    }
    columns->addWidget(slot, 0, Qt::AlignTop);

    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    auto *top = new QHBoxLayout;
    if (result.appName) {
        QLabel *app = SearchStyle::label(QString::fromStdString(*result.appName), TextStyle::caption, this,
                                         SearchStyle::secondary(), QFont::Medium);
        app->setObjectName(QStringLiteral("appName"));
        top->addWidget(app);
    }
    if (additionalMatches >= 1) {
        QWidget *count = badge(countText(additionalMatches), TextStyle::caption2, PopoverStyle::blue(),
                               SearchStyle::tinted(PopoverStyle::blue(), 0.2), QMargins(5, 2, 5, 2), this,
                               QFont::Medium);
        count->setObjectName(QStringLiteral("countBadge"));
        top->addWidget(count);
    }
    top->addStretch(1);
    QLabel *time = SearchStyle::label(QString::fromStdString(result.formattedTime()), TextStyle::caption, this,
                                      SearchStyle::secondary());
    time->setObjectName(QStringLiteral("time"));
    top->addWidget(time);
    lines->addLayout(top);

    if (result.windowTitle) {
        StyledText *title = plainText(QString::fromStdString(*result.windowTitle), TextStyle::subheadline,
                                      SearchStyle::primary(), 1, this);
        QFont font = title->font();
        font.setWeight(QFont::Medium);
        title->setFont(font);
        title->setObjectName(QStringLiteral("windowTitle"));
        lines->addWidget(title);
    }
    if (result.snippet) {
        StyledText *snippet = plainText(QString::fromStdString(SnippetText::flattened(*result.snippet)),
                                        TextStyle::caption, SearchStyle::secondary(), 2, this);
        snippet->setObjectName(QStringLiteral("snippet"));
        if (const std::optional<std::pair<int, int>> mark = SnippetText::firstMark(*result.snippet))
            snippet->setKeptInView(mark->first, mark->second);
        lines->addWidget(snippet);
    }
    columns->addLayout(lines, 1);
    setSelected(isSelected);
}

void SearchResultRow::setSelected(bool selected)
{
    m_isSelected = selected;
    setFill(selected ? SearchStyle::tinted(SearchStyle::accent(), 0.2) : QColor(Qt::transparent));
}

void SearchResultRow::mousePressEvent(QMouseEvent *event)
{
    event->accept();
}

void SearchResultRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

TranscriptResultRow::TranscriptResultRow(const TranscriptResultItem &result, QWidget *parent) : RoundedBox(parent, 8)
{
    setFill(SearchStyle::controlBackground());
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(8);

    auto *top = new QHBoxLayout;
    top->addWidget(PopoverStyle::symbol("waveform", PopoverStyle::purple(), this));
    QLabel *time = SearchStyle::label(QString::fromStdString(result.formattedTime()), TextStyle::caption, this,
                                      SearchStyle::secondary());
    time->setObjectName(QStringLiteral("time"));
    top->addWidget(time);
    if (result.duration) {
        QLabel *bullet = SearchStyle::label(QString(QChar(0x2022)), TextStyle::body, this, SearchStyle::secondary());
        bullet->setObjectName(QStringLiteral("bullet"));
        top->addWidget(bullet);
        QLabel *duration = SearchStyle::label(QString::fromStdString(result.formattedDuration()), TextStyle::caption,
                                              this, SearchStyle::secondary());
        duration->setObjectName(QStringLiteral("duration"));
        top->addWidget(duration);
    }
    top->addStretch(1);
    QWidget *offset = badge(QStringLiteral("@ ") + QString::fromStdString(result.formattedOffset()),
                            TextStyle::caption2, SearchStyle::secondary(),
                            SearchStyle::tinted(SearchStyle::secondary(), 0.1), QMargins(6, 2, 6, 2), this);
    offset->setObjectName(QStringLiteral("offsetBadge"));
    top->addWidget(offset);
    stack->addLayout(top);

    StyledText *text = nullptr;
    if (result.snippet) {
        text = new HighlightedText(*result.snippet, this);
        text->setFont(SearchStyle::font(TextStyle::subheadline));
        text->setLineLimit(3);
    } else {
        text = plainText(QString::fromStdString(result.text), TextStyle::subheadline, SearchStyle::primary(), 3,
                         this);
    }
    text->setObjectName(QStringLiteral("text"));
    stack->addWidget(text);
}

void TranscriptResultRow::mousePressEvent(QMouseEvent *event)
{
    event->accept();
}

void TranscriptResultRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}
