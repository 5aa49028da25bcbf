#include "Views/MeetingsSettingsView.h"

#include "Platform/Core/UserDefaults.h"
#include "Security/KeychainStore.h"
#include "Views/PopoverStyle.h"
#include "Views/SettingsPage.h"
#include "Views/SettingsRow.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

using PopoverStyle::TextStyle;
using PopoverStyle::caption;

constexpr const char *exportFolderKey = "super_export_folder";
constexpr int pickerWidth = 250;
constexpr int apiKeyFieldWidth = 300;

void addDivider(QVBoxLayout *layout, QWidget *parent)
{
    layout->addSpacing(8);
    layout->addWidget(PopoverStyle::divider(parent));
    layout->addSpacing(8);
}

} // namespace

MeetingsSettingsView::MeetingsSettingsView(const SettingsServices &services, QWidget *parent)
    : QWidget(parent), m_services(services),
      m_exportFolderPath(QString::fromStdString(services.defaults->string(exportFolderKey).value_or("")))
{
    // The page scrolls when the window is too short for it, rather than
    // squeezing its controls.
    QVBoxLayout *layout = SettingsPage::scrollingColumn(this, 32);
    layout->setSpacing(24);

    layout->addWidget(PopoverStyle::label(QStringLiteral("Recording Meetings"), TextStyle::headline, this));
    QLabel *consent = PopoverStyle::label(
        QStringLiteral("Lumora can record, transcribe, and summarize audio from your meetings. Please ask for consent "
                       "before recording others."),
        TextStyle::body, this, PopoverStyle::secondary());
    consent->setWordWrap(true);
    layout->addWidget(consent);
    addDivider(layout, this);

    m_recordPicker = makePicker("autoRecordMeetings", QStringLiteral("Record Automatically"), QStringLiteral("Ask Me"));
    layout->addWidget(new SettingsRow(QStringLiteral("When a Meeting is Detected:"), m_recordPicker, this));

    auto *endColumn = new QWidget(this);
    auto *endLayout = new QVBoxLayout(endColumn);
    endLayout->setContentsMargins(0, 0, 0, 0);
    endLayout->setSpacing(4);
    m_endPicker = makePicker("autoEndMeetings", QStringLiteral("When the End is Detected"),
                             QStringLiteral("Never (Manual Only)"));
    m_endPicker->setParent(endColumn);
    endLayout->addWidget(m_endPicker, 0, Qt::AlignLeft);
    endLayout->addWidget(
        caption(QStringLiteral("If set to never, meetings can be ended using the controls in the menu."), endColumn));
    layout->addWidget(new SettingsRow(QStringLiteral("Automatically End Meeting:"), endColumn, this));

    layout->addSpacing(16);
    layout->addWidget(caption(QStringLiteral("Audio capture settings are in the Audio tab."), this));
    addDivider(layout, this);

    layout->addWidget(makeSuperHeading(this));
    m_apiKey = new QLineEdit(this);
    m_apiKey->setEchoMode(QLineEdit::Password);
    m_apiKey->setPlaceholderText(QStringLiteral("Enter API key"));
    m_apiKey->setFixedWidth(apiKeyFieldWidth);
    // Only the user's edits write: filling the field when the page shows does not.
    connect(m_apiKey, &QLineEdit::textEdited, this, [this](const QString &text) { storeApiKey(text); });
    layout->addWidget(new SettingsRow(QStringLiteral("API Key:"), m_apiKey, this));
    layout->addWidget(new SettingsRow(QStringLiteral("Export Folder:"), makeExportFolderRow(this), this));
    updateExportFolder();
}

QComboBox *MeetingsSettingsView::makePicker(const char *key, const QString &onTitle, const QString &offTitle)
{
    auto *picker = new QComboBox(this);
    picker->addItem(onTitle, true);
    picker->addItem(offTitle, false);
    picker->setFixedWidth(pickerWidth);
    picker->setCurrentIndex(m_services.defaults->boolValue(key, true) ? 0 : 1);
    connect(picker, &QComboBox::activated, this, [this, picker, key = std::string(key)](int index) {
        m_services.defaults->set(key, picker->itemData(index).toBool());
    });
    return picker;
}

QWidget *MeetingsSettingsView::makeSuperHeading(QWidget *parent)
{
    auto *heading = new QWidget(parent);
    auto *row = new QHBoxLayout(heading);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(PopoverStyle::label(QStringLiteral("Super Mode"), TextStyle::headline, heading));
    QLabel *badge = PopoverStyle::label(QStringLiteral("SUPER"), TextStyle::caption2, heading, PopoverStyle::purple());
    badge->setFont(PopoverStyle::font(TextStyle::caption2, true));
    badge->setContentsMargins(6, 2, 6, 2);
    PopoverStyle::setTintedBackground(badge, PopoverStyle::purple(), 0.2, 4);
    row->addWidget(badge);
    row->addStretch(1);
    return heading;
}

QWidget *MeetingsSettingsView::makeExportFolderRow(QWidget *parent)
{
    auto *folderRow = new QWidget(parent);
    auto *row = new QHBoxLayout(folderRow);
    row->setContentsMargins(0, 0, 0, 0);
    m_exportFolder = PopoverStyle::label(QString(), TextStyle::body, folderRow);
    m_exportFolder->setMaximumWidth(exportFolderWidth);
    row->addWidget(m_exportFolder);
    m_chooseFolder = new QPushButton(QStringLiteral("Choose..."), folderRow);
    connect(m_chooseFolder, &QPushButton::clicked, this, [this] { pickExportFolder(); });
    row->addWidget(m_chooseFolder);
    row->addStretch(1);
    return folderRow;
}

void MeetingsSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        loadApiKey();
}

void MeetingsSettingsView::loadApiKey()
{
    KeychainStore::migrateFromUserDefaults(m_services.apiKeyAccount, *m_services.defaults);
    m_apiKey->setText(QString::fromStdString(KeychainStore::get(m_services.apiKeyAccount).value_or("")));
}

void MeetingsSettingsView::storeApiKey(const QString &text)
{
    // Taken as typed: white space is part of the key.
    if (text.isEmpty())
        KeychainStore::remove(m_services.apiKeyAccount);
    else
        KeychainStore::set(text.toStdString(), m_services.apiKeyAccount);
}

void MeetingsSettingsView::pickExportFolder()
{
    const std::optional<std::filesystem::path> folder = m_services.chooseExportFolder(this);
    if (!folder)
        return;
    m_exportFolderPath = QString::fromStdString(folder->string());
    m_services.defaults->set(exportFolderKey, folder->string());
    updateExportFolder();
}

void MeetingsSettingsView::updateExportFolder()
{
    const bool chosen = !m_exportFolderPath.isEmpty();
    QString name = QStringLiteral("Not selected");
    if (chosen) {
        // The folder's own name; a path that ends in a separator names it before that.
        std::filesystem::path path(m_exportFolderPath.toStdString());
        if (!path.has_filename())
            path = path.parent_path();
        name = QString::fromStdString(path.filename().string());
        if (name.isEmpty())
            name = m_exportFolderPath; // the root folder
    }
    m_exportFolder->setText(QFontMetrics(m_exportFolder->font()).elidedText(name, Qt::ElideMiddle, exportFolderWidth));
    m_exportFolder->setToolTip(chosen ? m_exportFolderPath : QString());
    QPalette colours = m_exportFolder->palette();
    colours.setColor(QPalette::WindowText, chosen ? palette().color(QPalette::WindowText) : PopoverStyle::secondary());
    m_exportFolder->setPalette(colours);
}
