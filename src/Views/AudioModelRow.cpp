#include "Views/AudioModelRow.h"

#include "OCR/ModelManager.h"
#include "Platform/ByteCountFormatter.h"
#include "Views/PopoverStyle.h"
#include "Views/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using PopoverStyle::TextStyle;

constexpr int markSize = 16;
constexpr int progressSteps = 1000;

QToolButton *symbolButton(const char *symbol, const QColor &color, int size, const QString &tip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(SymbolImage::tintedIcon(symbol, color));
    button->setIconSize(QSize(size, size));
    button->setToolTip(tip);
    button->setObjectName(QString::fromLatin1(symbol));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel *badge(const QString &text, QWidget *parent)
{
    QLabel *label = PopoverStyle::label(text, TextStyle::caption2, parent);
    label->setContentsMargins(4, 1, 4, 1);
    PopoverStyle::setTintedBackground(label, label->palette().color(QPalette::Highlight), 0.2, 3);
    return label;
}

} // namespace

AudioModelRow::AudioModelRow(WhisperModel model, QWidget *parent) : QWidget(parent), m_model(std::move(model))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 10, 4);
    m_mark = new QLabel(this);
    m_mark->setFixedSize(markSize, markSize);
    row->addWidget(m_mark);

    auto *lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto *title = new QHBoxLayout;
    title->setSpacing(6);
    m_name = PopoverStyle::label(
        QStringLiteral("%1 (%2)").arg(QString::fromStdString(m_model.displayName), QString::fromStdString(m_model.checkpointName())),
        TextStyle::body, this);
    QFont nameFont = m_name->font();
    nameFont.setPointSizeF(13 * 0.75);
    m_name->setFont(nameFont);
    title->addWidget(m_name);
    if (m_model.isDefault) {
        m_recommended = badge(QStringLiteral("Recommended"), this);
        title->addWidget(m_recommended);
    }
    if (m_model.displayName == "Super") {
        m_note = PopoverStyle::label(QStringLiteral("Slower but accurate"), TextStyle::caption2, this,
                                     PopoverStyle::secondary());
        title->addWidget(m_note);
    }
    title->addStretch(1);
    lines->addLayout(title);
    m_size = PopoverStyle::label(QString::fromStdString(ByteCountFormatter::fileString(
                                     m_model.sizeBytes, ByteCountFormatter::megabytes | ByteCountFormatter::gigabytes)),
                                 TextStyle::caption2, this, PopoverStyle::secondary());
    lines->addWidget(m_size);
    m_problem = PopoverStyle::label(QString(), TextStyle::caption2, this, PopoverStyle::red());
    m_problem->setWordWrap(true);
    m_problem->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->addWidget(m_problem);
    row->addLayout(lines, 1);

    m_progress = new QProgressBar(this);
    m_progress->setFixedWidth(60);
    m_progress->setRange(0, progressSteps);
    m_progress->setTextVisible(false);
    row->addWidget(m_progress);
    m_delete = symbolButton("trash", PopoverStyle::red(), 12, QStringLiteral("Delete model"), this);
    connect(m_delete, &QToolButton::clicked, this, [this] {
        if (onDelete)
            onDelete();
    });
    row->addWidget(m_delete);
    const QColor accent = palette().color(QPalette::Highlight);
    m_download = symbolButton("arrow.down.circle", accent, 14, QStringLiteral("Download model"), this);
    connect(m_download, &QToolButton::clicked, this, [this] {
        if (onDownload)
            onDownload();
    });
    row->addWidget(m_download);
    setCursor(Qt::PointingHandCursor);
    setState({});
}

void AudioModelRow::setState(const State &state)
{
    m_state = state;
    const char *mark = state.isSelected ? "checkmark.circle.fill" : "circle";
    m_mark->setObjectName(QString::fromLatin1(mark));
    m_mark->setPixmap(SymbolImage::pixmap(
        mark, state.isSelected ? palette().color(QPalette::Highlight) : PopoverStyle::secondary(), markSize,
        devicePixelRatioF()));
    m_progress->setVisible(state.isDownloading);
    m_progress->setValue(int(std::clamp(state.downloadProgress, 0.0, 1.0) * progressSteps));
    m_delete->setVisible(!state.isDownloading && (state.isDownloaded || state.isOtherFormat));
    m_download->setVisible(!state.isDownloading && !state.isDownloaded && !state.isOtherFormat);
    m_download->setToolTip(state.downloadError.isEmpty() ? QStringLiteral("Download model") : QStringLiteral("Try download again"));
    QString problem = state.downloadError;
    if (problem.isEmpty() && state.isOtherFormat && !state.isDownloading)
        problem = QString::fromUtf8(ModelManager::otherFormatReason);
    m_problem->setText(problem);
    m_problem->setVisible(!problem.isEmpty() && !state.isDownloading);
    update();
}

void AudioModelRow::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_state.isDownloaded &&
        onSelect)
        onSelect();
}

void AudioModelRow::paintEvent(QPaintEvent *)
{
    if (!m_state.isSelected)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor tint = palette().color(QPalette::Highlight);
    tint.setAlphaF(0.1);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(path, tint);
}
