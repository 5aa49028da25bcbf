#include "Views/UpdateBanner.h"

#include "Views/SymbolImage.h"

#include "App/AppConfigManager.h"
#include "Views/PopoverStyle.h"
#include "Views/ShownText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

using namespace PopoverStyle;

UpdateBanner::UpdateBanner(AppConfigManager &appConfig, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("updateBanner"));
    setTintedBackground(this, blue(), 0.1, 8);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    row->addWidget(symbol("arrow.down.circle.fill", blue(), this, 18));

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = label(QStringLiteral("Update Available"), TextStyle::caption, this);
    title->setFont(PopoverStyle::font(TextStyle::caption, true));
    texts->addWidget(title);
    m_version = label(QString(), TextStyle::caption2, this, secondary());
    m_version->setObjectName(QStringLiteral("bannerVersion"));
    texts->addWidget(m_version);
    row->addLayout(texts);
    row->addStretch(1);

    auto *update = new QPushButton(QStringLiteral("Update"), this);
    update->setObjectName(QStringLiteral("updateButton"));
    update->setDefault(true);
    update->setFont(PopoverStyle::font(TextStyle::caption));
    // A small control, so that the title beside it keeps its room.
    update->setMaximumWidth(update->fontMetrics().horizontalAdvance(update->text()) + 20);
    connect(update, &QPushButton::clicked, this, [&appConfig] { appConfig.openDownloadURL(); });
    row->addWidget(update);

    auto *close = new QToolButton(this);
    close->setObjectName(QStringLiteral("dismissButton"));
    close->setAutoRaise(true);
    close->setToolTip(QStringLiteral("Dismiss"));
    close->setIcon(SymbolImage::tintedIcon("xmark", secondary()));
    close->setIconSize(QSize(10, 10));
    connect(close, &QToolButton::clicked, this, [&appConfig] { appConfig.setUpdateDismissed(true); });
    row->addWidget(close);
}

void UpdateBanner::setVersion(const QString &version)
{
    ShownText::setCapped(m_version, version, ShownText::versionCharacters, 1, QStringLiteral("Version "));
}
