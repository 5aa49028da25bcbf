#include "Views/ForceUpdateView.h"

#include "App/AppConfigManager.h"
#include "Views/PopoverStyle.h"
#include "Views/ShownText.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace PopoverStyle;

ForceUpdateView::ForceUpdateView(AppConfigManager &appConfig, std::function<void()> quit, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("forceUpdateView"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 8, 0, 8);
    stack->setSpacing(16);
    // Centred in whatever height the popover gives, with the parts 16 apart.
    stack->addStretch(1);
    stack->addWidget(symbol("exclamationmark.triangle.fill", orange(), this, 40), 0, Qt::AlignHCenter);
    stack->addWidget(label(QStringLiteral("Update Required"), TextStyle::headline, this), 0, Qt::AlignHCenter);
    m_message = label(QString(), TextStyle::caption, this, secondary());
    m_message->setObjectName(QStringLiteral("forceUpdateMessage"));
    m_message->setAlignment(Qt::AlignHCenter);
    m_message->setWordWrap(true);
    stack->addWidget(m_message);
    m_version = label(QString(), TextStyle::caption, this, secondary());
    m_version->setObjectName(QStringLiteral("forceUpdateVersion"));
    stack->addWidget(m_version, 0, Qt::AlignHCenter);

    auto *download = new QPushButton(QStringLiteral("Download Update"), this);
    download->setObjectName(QStringLiteral("downloadButton"));
    download->setDefault(true);
    connect(download, &QPushButton::clicked, this, [&appConfig] { appConfig.openDownloadURL(); });
    stack->addWidget(download, 0, Qt::AlignHCenter);

    auto *quitButton = new QPushButton(QStringLiteral("Quit Lumora"), this);
    quitButton->setObjectName(QStringLiteral("quitButton"));
    quitButton->setFlat(true);
    QPalette palette = quitButton->palette();
    palette.setColor(QPalette::ButtonText, secondary());
    quitButton->setPalette(palette);
    connect(quitButton, &QPushButton::clicked, this, [quit = std::move(quit)] {
        if (quit)
            quit();
    });
    stack->addWidget(quitButton, 0, Qt::AlignHCenter);
    stack->addStretch(1);
}

void ForceUpdateView::setContent(const QString &version, const QString &message)
{
    ShownText::setCapped(m_message, message, ShownText::messageCharacters, ShownText::messageLines);
    ShownText::setCapped(m_version, version, ShownText::versionCharacters, 1, QStringLiteral("Version "),
                         QStringLiteral(" is available"));
}
