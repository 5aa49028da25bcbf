#include "Views/ScreenSettingsView.h"

#include "App/InstalledAppsProvider.h"
#include "Capture/ExclusionManager.h"
#include "Views/AppExclusionListModel.h"
#include "Views/AppExclusionRow.h"
#include "Views/BusyIndicator.h"
#include "Views/HelpWindowController.h"
#include "Views/LinkButton.h"
#include "Views/PopoverStyle.h"
#include "Views/SettingsPage.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

using PopoverStyle::TextStyle;
using PopoverStyle::column;

} // namespace

ScreenSettingsView::ScreenSettingsView(const SettingsServices &services, QWidget *parent)
    : QWidget(parent), m_services(services)
{
    QVBoxLayout *layout = SettingsPage::scrollingColumn(this, 32);
    QWidget *page = layout->parentWidget();
    layout->addWidget(PopoverStyle::label(QStringLiteral("Screen recordings are stored locally and not sent to the cloud."),
                                          TextStyle::headline, page));
    layout->addWidget(makeBanner(page));
    layout->addWidget(makeExclusionSection(page));
    layout->addSpacing(8);
    layout->addWidget(PopoverStyle::divider(page));
    layout->addSpacing(8);
    layout->addWidget(makePrivateBrowsingSection(page));

    connect(m_services.installedApps, &InstalledAppsProvider::isLoadingChanged, this, [this] { updateLoading(); });
    connect(m_services.exclusions, &ExclusionManager::excludedBundleIdsChanged, this, [this] { updateCount(); });
    connect(m_services.exclusions, &ExclusionManager::privateBrowsingEnabledChanged, this,
            [this](bool enabled) { m_privateBrowsing->setChecked(enabled); });
    updateLoading();
    updateCount();
}

QWidget *ScreenSettingsView::makeBanner(QWidget *parent)
{
    auto *banner = new QWidget(parent);
    banner->setObjectName(QStringLiteral("limitationsBanner"));
    PopoverStyle::setTintedBackground(banner, PopoverStyle::blue(), 0.1, 8);
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(12, 10, 12, 10);
    row->addWidget(PopoverStyle::symbol("info.circle", PopoverStyle::blue(), banner, 16));
    row->addWidget(PopoverStyle::label(QStringLiteral("Note: These features have certain limitations."),
                                       TextStyle::body, banner, PopoverStyle::secondary()));
    row->addStretch(1);
    m_limitationsLink = new LinkButton(QStringLiteral("Learn more..."), banner);
    connect(m_limitationsLink, &QPushButton::clicked, this,
            [this] { m_services.help->showHelp(HelpArticle::limitations); });
    row->addWidget(m_limitationsLink);
    return banner;
}

QWidget *ScreenSettingsView::makeExclusionSection(QWidget *parent)
{
    auto *section = new QWidget(parent);
    QVBoxLayout *layout = column(section, 12);
    layout->addWidget(PopoverStyle::label(QStringLiteral("Exclude Apps"), TextStyle::headline, section));
    // A fixed text of the program's own, with its emphasis.
    auto *prompt = new QLabel(QStringLiteral("Select which apps you <b>do not</b> want recorded:"), section);
    prompt->setTextFormat(Qt::RichText);
    QPalette palette = prompt->palette();
    palette.setColor(QPalette::WindowText, PopoverStyle::secondary());
    prompt->setPalette(palette);
    layout->addWidget(prompt);

    auto *searchBox = new QWidget(section);
    searchBox->setObjectName(QStringLiteral("appSearchBox"));
    PopoverStyle::setTintedBackground(searchBox, PopoverStyle::secondary(), 0.1, 6);
    auto *searchRow = new QHBoxLayout(searchBox);
    searchRow->setContentsMargins(8, 6, 8, 6);
    searchRow->addWidget(PopoverStyle::symbol("magnifyingglass", PopoverStyle::secondary(), searchBox));
    m_search = new QLineEdit(searchBox);
    m_search->setFrame(false);
    m_search->setPlaceholderText(QStringLiteral("Search apps..."));
    m_search->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    searchRow->addWidget(m_search, 1);
    layout->addWidget(searchBox);

    m_listOrLoading = new QStackedWidget(section);
    m_loading = new QWidget(m_listOrLoading);
    auto *loadingRow = new QHBoxLayout(m_loading);
    loadingRow->setContentsMargins(0, 40, 0, 40);
    loadingRow->addStretch(1);
    loadingRow->addWidget(new BusyIndicator(13, m_loading));
    loadingRow->addWidget(
        PopoverStyle::label(QStringLiteral("Loading apps..."), TextStyle::body, m_loading, PopoverStyle::secondary()));
    loadingRow->addStretch(1);
    m_listOrLoading->addWidget(m_loading);

    m_model = new AppExclusionListModel(*m_services.installedApps, *m_services.exclusions, this);
    m_list = new QListView(m_listOrLoading);
    m_list->setObjectName(QStringLiteral("appList"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new AppExclusionRow(*m_services.exclusions, m_list));
    // Every row has one height, so the view lays out only the rows in sight.
    m_list->setUniformItemSizes(true);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFixedHeight(200);
    m_list->setStyleSheet(QStringLiteral("QListView#appList { background-color: palette(base); border: 1px solid "
                                         "rgba(110, 110, 115, 51); border-radius: 6px; }"
                                         "QListView#appList::item { border-bottom: 1px solid rgba(0, 0, 0, 25); }"));
    m_listOrLoading->addWidget(m_list);
    layout->addWidget(m_listOrLoading);
    connect(m_search, &QLineEdit::textChanged, m_model, &AppExclusionListModel::setSearchText);

    m_count = PopoverStyle::label(QString(), TextStyle::caption, section, PopoverStyle::secondary());
    layout->addWidget(m_count);
    return section;
}

QWidget *ScreenSettingsView::makePrivateBrowsingSection(QWidget *parent)
{
    auto *section = new QWidget(parent);
    QVBoxLayout *layout = column(section, 12);
    layout->addWidget(PopoverStyle::label(QStringLiteral("Private Browsing"), TextStyle::headline, section));

    auto *option = new QWidget(section);
    QVBoxLayout *lines = column(option, 2);
    m_privateBrowsing = new QCheckBox(QStringLiteral("Do not record Incognito and Private windows"), option);
    m_privateBrowsing->setChecked(m_services.exclusions->privateBrowsingEnabled());
    connect(m_privateBrowsing, &QCheckBox::clicked, this,
            [this](bool checked) { m_services.exclusions->setPrivateBrowsingEnabled(checked); });
    lines->addWidget(m_privateBrowsing);
    auto *browsers = new QWidget(option);
    auto *browsersLine = new QHBoxLayout(browsers);
    // Under the box's title, where the title starts.
    const int indent = m_privateBrowsing->style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                       m_privateBrowsing->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
    browsersLine->setContentsMargins(indent, 0, 0, 0);
    browsersLine->setSpacing(0);
    browsersLine->addWidget(PopoverStyle::label(QStringLiteral("Supported browsers: "), TextStyle::body, browsers));
    browsersLine->addWidget(PopoverStyle::label(QStringLiteral("Chrome and Firefox"), TextStyle::caption,
                                                browsers, PopoverStyle::secondary()));
    browsersLine->addStretch(1);
    lines->addWidget(browsers);
    layout->addWidget(option);

    m_browsersLink = new LinkButton(QStringLiteral("Learn more about supported browsers..."), section);
    m_browsersLink->setFont(PopoverStyle::font(TextStyle::caption));
    connect(m_browsersLink, &QPushButton::clicked, this,
            [this] { m_services.help->showHelp(HelpArticle::privateBrowsing); });
    layout->addWidget(m_browsersLink);
    return section;
}

void ScreenSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The list stays filled for the life of the process; an empty one is scanned again.
    if (m_services.installedApps->installedApps().empty())
        m_services.installedApps->loadApps();
}

void ScreenSettingsView::updateLoading()
{
    m_listOrLoading->setCurrentWidget(m_services.installedApps->isLoading() ? m_loading : m_list);
    // The stack takes the height of the page it shows.
    m_listOrLoading->setFixedHeight(m_services.installedApps->isLoading() ? m_loading->sizeHint().height() : 200);
}

void ScreenSettingsView::updateCount()
{
    const std::size_t excluded = m_services.exclusions->excludedBundleIds().size();
    m_count->setVisible(excluded > 0);
    m_count->setText(QString::number(excluded) + QStringLiteral(" app(s) excluded"));
}
