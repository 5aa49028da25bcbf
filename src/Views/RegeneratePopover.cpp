#include "Views/RegeneratePopover.h"

#include "OCR/WhisperModel.h"
#include "Platform/Core/ByteCountFormatter.h"
#include "Platform/Core/ConverterCommand.h"
#include "Views/PopoverStyle.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace {

constexpr const char *twoTrackPrefix = "meeting:both:";

} // namespace

QString RegeneratePopover::speakerModeTitle(SmartSpeakerMode mode)
{
    switch (mode) {
    case SmartSpeakerMode::off:
        return QStringLiteral("Off — one label per track");
    case SmartSpeakerMode::others:
        return QStringLiteral("Others (remote speakers)");
    case SmartSpeakerMode::you:
        return QStringLiteral("You (mic)");
    case SmartSpeakerMode::both:
        return QStringLiteral("Both");
    }
    return {};
}

QString RegeneratePopover::explanation(const std::string &source, SmartSpeakerMode mode)
{
    if (mode == SmartSpeakerMode::off)
        return {};
    if (source.starts_with(twoTrackPrefix)) {
        if (SmartSpeakerModes::diarizeOthers(mode))
            return QStringLiteral("Remote participants become \"Others 1\", \"Others 2\", … instead of one \"Others\".");
        return QStringLiteral(
            "Only your mic track is split. Choose \"Others\" or \"Both\" to separate remote participants.");
    }
    return QStringLiteral("This recording has a single track, so its speakers become \"Speaker 1\", \"Speaker 2\", …");
}

QString RegeneratePopover::downloadNotice(const std::string &modelId)
{
    QString size = QStringLiteral("Unknown");
    for (const WhisperModel &model : WhisperModel::availableModels())
        if (model.id == modelId)
            size = QString::fromStdString(ByteCountFormatter::fileString(
                model.sizeBytes, ByteCountFormatter::megabytes | ByteCountFormatter::gigabytes));
    return QStringLiteral("Model will be downloaded first (~") + size + QStringLiteral(")");
}

QString RegeneratePopover::conversionNotice(const std::string &modelId) const
{
    const auto given = m_converterCommands.find(modelId);
    for (const WhisperModel &model : WhisperModel::availableModels()) {
        if (model.id != modelId)
            continue;
        const std::string command = given != m_converterCommands.end()
                                        ? given->second
                                        : ConverterCommand(ConverterCommand::Converter::speechModel)
                                              .argument(model.checkpointFile())
                                              .argument(model.vocabularyFile())
                                              .text();
        return QStringLiteral("Model must be converted first: ") + QString::fromStdString(command);
    }
    return {};
}

void RegeneratePopover::setConverterCommands(std::map<std::string, std::string> commands)
{
    m_converterCommands = std::move(commands);
    refresh();
}

RegeneratePopover::RegeneratePopover(const std::string &source, Choices initial,
                                     std::set<std::string> downloadedModelIds,
                                     std::set<std::string> downloadableModelIds, QWidget *parent)
    : QFrame(parent, Qt::Popup), m_source(source), m_choices(std::move(initial)),
      m_downloaded(std::move(downloadedModelIds)), m_downloadable(std::move(downloadableModelIds))
{
    using PopoverStyle::TextStyle;
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(300);

    auto *column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->addWidget(PopoverStyle::label(QStringLiteral("Re-generate Transcript"), TextStyle::headline, this));
    QLabel *intro = PopoverStyle::label(
        QStringLiteral("Re-transcribe this recording with the model and speaker labelling you pick here. These "
                       "choices apply to this recording only — they don't change your Settings defaults."),
        TextStyle::caption, this, PopoverStyle::secondary());
    intro->setWordWrap(true);
    column->addWidget(intro);
    column->addWidget(PopoverStyle::divider(this));

    auto *modelSection = new QVBoxLayout;
    modelSection->setSpacing(4);
    modelSection->addWidget(PopoverStyle::label(QStringLiteral("Model"), TextStyle::caption, this, PopoverStyle::secondary()));
    m_modelMenu = new QComboBox(this);
    m_modelMenu->setObjectName(QStringLiteral("modelMenu"));
    for (const WhisperModel &model : WhisperModel::availableModels()) {
        QString title = QString::fromStdString(model.displayName);
        if (!m_downloaded.contains(model.id))
            title += QStringLiteral(" (Not downloaded)");
        m_modelMenu->addItem(title, QString::fromStdString(model.id));
    }
    modelSection->addWidget(m_modelMenu);
    column->addLayout(modelSection);

    auto *speakerSection = new QVBoxLayout;
    speakerSection->setSpacing(4);
    speakerSection->addWidget(PopoverStyle::label(QStringLiteral("Split into individual speakers"), TextStyle::caption,
                                                  this, PopoverStyle::secondary()));
    m_speakerMenu = new QComboBox(this);
    m_speakerMenu->setObjectName(QStringLiteral("speakerMenu"));
    for (SmartSpeakerMode mode : SmartSpeakerModes::allCases)
        m_speakerMenu->addItem(speakerModeTitle(mode), static_cast<int>(mode));
    speakerSection->addWidget(m_speakerMenu);
    m_explanation = PopoverStyle::label(QString(), TextStyle::caption2, this, PopoverStyle::secondary());
    m_explanation->setWordWrap(true);
    speakerSection->addWidget(m_explanation);
    column->addLayout(speakerSection);

    m_notice = new QWidget(this);
    auto *noticeRow = new QHBoxLayout(m_notice);
    noticeRow->setContentsMargins(0, 0, 0, 0);
    noticeRow->setSpacing(4);
    noticeRow->addWidget(PopoverStyle::symbol("exclamationmark.triangle.fill", PopoverStyle::orange(), m_notice));
    m_noticeText = PopoverStyle::label(QString(), TextStyle::caption, m_notice, PopoverStyle::secondary());
    // The converter's command is there to be copied.
    m_noticeText->setWordWrap(true);
    m_noticeText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    noticeRow->addWidget(m_noticeText, 1);
    column->addWidget(m_notice);
    column->addWidget(PopoverStyle::divider(this));

    auto *buttons = new QHBoxLayout;
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setShortcut(Qt::Key_Escape);
    m_regenerate = new QPushButton(QStringLiteral("Re-generate"), this);
    m_regenerate->setDefault(true);
    m_regenerate->setAutoDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    buttons->addWidget(m_regenerate);
    column->addLayout(buttons);

    connect(m_modelMenu, &QComboBox::activated, this,
            [this](int index) { setModelId(m_modelMenu->itemData(index).toString().toStdString()); });
    connect(m_speakerMenu, &QComboBox::activated, this,
            [this](int index) { setSpeakerMode(static_cast<SmartSpeakerMode>(m_speakerMenu->itemData(index).toInt())); });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        emit cancelled();
        close();
    });
    connect(m_regenerate, &QPushButton::clicked, this,
            [this] { emit regenerateRequested(m_choices.modelId, m_choices.speakerMode); });
    refresh();
}

void RegeneratePopover::setModelId(const std::string &modelId)
{
    m_choices.modelId = modelId;
    refresh();
}

void RegeneratePopover::setSpeakerMode(SmartSpeakerMode mode)
{
    m_choices.speakerMode = mode;
    refresh();
}

void RegeneratePopover::setRegenerating(bool regenerating)
{
    m_isRegenerating = regenerating;
    refresh();
}

void RegeneratePopover::setDownloadableModelIds(std::set<std::string> modelIds)
{
    m_downloadable = std::move(modelIds);
    refresh();
}

QString RegeneratePopover::explanationText() const
{
    return m_explanation->isHidden() ? QString() : m_explanation->text();
}

QString RegeneratePopover::downloadNoticeText() const
{
    return m_notice->isHidden() ? QString() : m_noticeText->text();
}

void RegeneratePopover::refresh()
{
    // A stored model outside the catalogue selects no entry.
    m_modelMenu->setCurrentIndex(m_modelMenu->findData(QString::fromStdString(m_choices.modelId)));
    m_speakerMenu->setCurrentIndex(m_speakerMenu->findData(static_cast<int>(m_choices.speakerMode)));
    const QString explanationText = explanation(m_source, m_choices.speakerMode);
    m_explanation->setText(explanationText);
    m_explanation->setHidden(explanationText.isEmpty());
    // A model the hub cannot bring in a form that loads here is converted by
    // the user; Re-generate waits for that instead of starting a download
    // that cannot succeed.
    const bool installed = m_downloaded.contains(m_choices.modelId);
    const bool downloadable = m_downloadable.contains(m_choices.modelId);
    const QString conversion = installed || downloadable ? QString() : conversionNotice(m_choices.modelId);
    m_noticeText->setText(conversion.isEmpty() ? downloadNotice(m_choices.modelId) : conversion);
    m_notice->setHidden(installed);
    m_regenerate->setEnabled(!m_isRegenerating && conversion.isEmpty());
    adjustSize();
}
