#include "Views/PermissionRow.h"

#include "Views/PopoverStyle.h"
#include "Views/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

PermissionRow::PermissionRow(const QString &icon, const QString &title, const QString &description, bool isOptional,
                             std::function<void()> onAllow, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);

    auto *iconLabel = new QLabel(this);
    iconLabel->setObjectName(QStringLiteral("symbol"));
    iconLabel->setFixedSize(32, 32);
    iconLabel->setAlignment(Qt::AlignCenter);
    iconLabel->setPixmap(SymbolImage::pixmap(icon.toStdString(), palette().color(QPalette::PlaceholderText), 24,
                                             devicePixelRatioF()));
    layout->addWidget(iconLabel, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    auto *titleLabel = plainLabel(title, this);
    QFont headline = titleLabel->font();
    headline.setBold(true);
    titleLabel->setFont(headline);
    titleLine->addWidget(titleLabel);
    if (isOptional) {
        m_optionalBadge = plainLabel(QStringLiteral("OPTIONAL"), this);
        QFont caption = m_optionalBadge->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.75);
        caption.setWeight(QFont::Medium);
        m_optionalBadge->setFont(caption);
        m_optionalBadge->setStyleSheet(
            QStringLiteral("color: palette(mid); background: rgba(128, 128, 128, 51); border-radius: 4px; "
                           "padding: 2px 6px;"));
        titleLine->addWidget(m_optionalBadge);
    }
    titleLine->addStretch();
    texts->addLayout(titleLine);
    auto *descriptionLabel = plainLabel(description, this);
    descriptionLabel->setWordWrap(true);
    QFont caption = descriptionLabel->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    descriptionLabel->setFont(caption);
    descriptionLabel->setStyleSheet(QStringLiteral("color: palette(mid);"));
    texts->addWidget(descriptionLabel);
    layout->addLayout(texts, 1);

    m_checkmark = new QLabel(this);
    m_checkmark->setObjectName(QStringLiteral("checkmark.circle.fill"));
    m_checkmark->setPixmap(SymbolImage::pixmap("checkmark.circle.fill", PopoverStyle::green(), 24, devicePixelRatioF()));
    m_checkmark->setFixedSize(32, 32);
    m_checkmark->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_checkmark, 0, Qt::AlignTop);

    m_allowButton = new QPushButton(QStringLiteral("Allow"), this);
    m_allowButton->setCursor(Qt::PointingHandCursor);
    m_allowButton->setStyleSheet(QStringLiteral("QPushButton { color: white; background: palette(highlight); "
                                                "border: none; border-radius: 14px; padding: 8px 20px; "
                                                "font-weight: 500; }"));
    connect(m_allowButton, &QPushButton::clicked, this, [onAllow = std::move(onAllow)] {
        if (onAllow)
            onAllow();
    });
    layout->addWidget(m_allowButton, 0, Qt::AlignTop);

    setGranted(false);
}

void PermissionRow::setGranted(bool granted)
{
    m_isGranted = granted;
    m_checkmark->setVisible(granted);
    m_allowButton->setVisible(!granted);
}
