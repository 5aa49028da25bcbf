#include "Views/AudioModelRow.h"

#include "OCR/ModelManager.h"
#include "Platform/Core/ByteCountFormatter.h"
#include "Platform/Core/ConverterCommand.h"
#include "Views/LinkButton.h"
#include "Views/PopoverStyle.h"
#include "Views/SymbolImage.h"

#include <QClipboard>
#include <QGuiApplication>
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

constexpr unsigned sizeUnits = ByteCountFormatter::megabytes | ByteCountFormatter::gigabytes;
// The bytes of a download so far also in kilobytes, so that its start shows.
constexpr unsigned progressUnits = ByteCountFormatter::kilobytes | sizeUnits;

QString byteText(std::int64_t bytes, unsigned units = sizeUnits)
{
    return QString::fromStdString(ByteCountFormatter::fileString(bytes, units));
}

LinkButton *smallLink(const QString &text, QWidget *parent)
{
    auto *button = new LinkButton(text, parent);
    button->setFont(PopoverStyle::font(TextStyle::caption2));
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
    m_size = PopoverStyle::label(byteText(m_model.sizeBytes), TextStyle::caption2, this, PopoverStyle::secondary());
    lines->addWidget(m_size);
    m_converter = makeConverterLines();
    lines->addWidget(m_converter);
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
    m_progressText = PopoverStyle::label(QString(), TextStyle::caption2, this, PopoverStyle::secondary());
    row->addWidget(m_progressText);
    m_cancel = smallLink(QStringLiteral("Cancel"), this);
    m_cancel->setToolTip(QStringLiteral("Cancel download"));
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (onCancel)
            onCancel();
    });
    row->addWidget(m_cancel);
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

QWidget *AudioModelRow::makeConverterLines()
{
    auto *block = new QWidget(this);
    auto *lines = new QVBoxLayout(block);
    lines->setContentsMargins(0, 2, 0, 0);
    lines->setSpacing(2);
    auto *commandLine = new QHBoxLayout;
    commandLine->setSpacing(8);
    m_command = PopoverStyle::label(converterCommands(m_model), TextStyle::caption2, block);
    QFont fixed = m_command->font();
    fixed.setFamily(QStringLiteral("monospace"));
    fixed.setStyleHint(QFont::Monospace);
    m_command->setFont(fixed);
    m_command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_command->setCursor(Qt::IBeamCursor);
    // A command that names a folder can be longer than the row: it wraps at its blanks.
    m_command->setWordWrap(true);
    commandLine->addWidget(m_command, 1);
    m_copy = smallLink(QStringLiteral("Copy"), block);
    m_copy->setToolTip(QStringLiteral("Copy the command"));
    connect(m_copy, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(m_command->text()); });
    commandLine->addWidget(m_copy, 0, Qt::AlignTop);
    lines->addLayout(commandLine);
    m_inputs = PopoverStyle::label(converterInputs(m_model), TextStyle::caption2, block, PopoverStyle::secondary());
    m_inputs->setWordWrap(true);
    m_inputs->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->addWidget(m_inputs);
    m_folder = PopoverStyle::label(QString(), TextStyle::caption2, block, PopoverStyle::secondary());
    m_folder->setWordWrap(true);
    m_folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->addWidget(m_folder);
    return block;
}

namespace {

QString vocabularyFile(const WhisperModel &model)
{
    return QString::fromStdString(model.vocabularyFile());
}

QString checkpointFile(const WhisperModel &model)
{
    return QString::fromStdString(model.checkpointFile());
}

} // namespace

QString AudioModelRow::converterScript()
{
    return QString::fromStdString(ConverterCommand::scriptWord(ConverterCommand::Converter::speechModel));
}

QString AudioModelRow::converterCommands(const WhisperModel &model, const QString &command)
{
    const std::string setup = ConverterCommand::setup(ConverterCommand::Converter::speechModel);
    if (!command.isEmpty())
        return QString::fromStdString(setup) + QLatin1Char('\n') + command;
    return QString::fromStdString(ConverterCommand(ConverterCommand::Converter::speechModel)
                                      .argument(model.checkpointFile())
                                      .argument(model.vocabularyFile())
                                      .withSetup());
}

QString AudioModelRow::converterInputs(const WhisperModel &model)
{
    return QStringLiteral("The first command installs what the converter needs, once. The second takes two published "
                          "files from the folder it runs in: the checkpoint %1 and the vocabulary file %2, which comes "
                          "with the speech model's own package (in its assets folder).")
        .arg(checkpointFile(model), vocabularyFile(model));
}

void AudioModelRow::setModelsFolder(const QString &folder)
{
    m_modelsFolder = folder;
    setState(m_state);
}

void AudioModelRow::setState(const State &state)
{
    m_state = state;
    const char *mark = looksChosen() ? "checkmark.circle.fill" : "circle";
    m_mark->setObjectName(QString::fromLatin1(mark));
    m_mark->setPixmap(SymbolImage::pixmap(
        mark, looksChosen() ? palette().color(QPalette::Highlight) : PopoverStyle::secondary(), markSize,
        devicePixelRatioF()));
    m_progress->setVisible(state.isDownloading);
    m_progressText->setVisible(state.isDownloading);
    m_cancel->setVisible(state.isDownloading);
    // Until the hub has listed the files, nothing is known of the size: the bar
    // shows that the download is under way, and the text says so.
    const bool sized = state.totalBytes > 0;
    m_progress->setRange(0, sized ? progressSteps : 0);
    m_progress->setValue(sized ? int(std::clamp(state.downloadProgress, 0.0, 1.0) * progressSteps) : 0);
    m_progressText->setText(sized ? QStringLiteral("%1 of %2").arg(byteText(state.downloadedBytes, progressUnits),
                                                                 byteText(state.totalBytes, progressUnits))
                                  : QStringLiteral("Starting..."));
    m_delete->setVisible(!state.isDownloading && (state.isDownloaded || state.isOtherFormat));
    m_download->setVisible(!state.isDownloading && !state.isDownloaded && !state.isOtherFormat && state.canDownload);
    // A folder that does not load is replaced only by a conversion: its command is shown whatever the hub serves.
    m_converter->setVisible(!state.isDownloading && !state.isDownloaded && (!state.canDownload || state.isOtherFormat));
    m_command->setText(converterCommands(m_model, state.converterCommand));
    if (!m_modelsFolder.isEmpty())
        m_folder->setText((state.canDownload ? QStringLiteral("The command converts the published checkpoint into ")
                                             : QStringLiteral("The hub's form of this model does not load on Linux; the "
                                                              "command converts the published checkpoint into ")) +
                          m_modelsFolder);
    m_download->setToolTip(state.downloadError.isEmpty() ? QStringLiteral("Download model") : QStringLiteral("Try download again"));
    QString problem = state.downloadError;
    if (problem.isEmpty() && state.isOtherFormat && !state.isDownloading)
        problem = QString::fromStdString(ModelManager::otherFormatReason());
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

bool AudioModelRow::looksChosen() const
{
    // The chosen model id may name a model that is not installed (the default
    // on a fresh machine): nothing would transcribe with it.
    return m_state.isSelected && m_state.isDownloaded;
}

void AudioModelRow::paintEvent(QPaintEvent *)
{
    if (!looksChosen())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor tint = palette().color(QPalette::Highlight);
    tint.setAlphaF(0.1);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(path, tint);
}
