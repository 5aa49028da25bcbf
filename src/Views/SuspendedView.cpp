#include "Views/SuspendedView.h"

#include "Views/PopoverStyle.h"
#include "Views/ShownText.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace PopoverStyle;

SuspendedView::SuspendedView(std::function<void()> quit, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("suspendedView"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 8, 0, 8);
    stack->setSpacing(16);
    // Centred in whatever height the popover gives, with the parts 16 apart.
    stack->addStretch(1);
    stack->addWidget(symbol("pause.circle.fill", red(), this, 40), 0, Qt::AlignHCenter);
    stack->addWidget(label(QStringLiteral("Service Unavailable"), TextStyle::headline, this), 0, Qt::AlignHCenter);
    m_message = label(QString(), TextStyle::caption, this, secondary());
    m_message->setObjectName(QStringLiteral("suspendedMessage"));
    m_message->setAlignment(Qt::AlignHCenter);
    m_message->setWordWrap(true);
    stack->addWidget(m_message);

    auto *quitButton = new QPushButton(QStringLiteral("Quit Lumora"), this);
    quitButton->setObjectName(QStringLiteral("quitButton"));
    quitButton->setDefault(true);
    connect(quitButton, &QPushButton::clicked, this, [quit = std::move(quit)] {
        if (quit)
            quit();
    });
    stack->addWidget(quitButton, 0, Qt::AlignHCenter);
    stack->addStretch(1);
}

void SuspendedView::setMessage(const QString &message)
{
    ShownText::setCapped(m_message, message, ShownText::messageCharacters, ShownText::messageLines);
}
