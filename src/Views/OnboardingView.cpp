#include "Views/OnboardingView.h"

#include "Views/PermissionHints.h"
#include "Views/PermissionRow.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int viewWidth = 500;
constexpr int viewHeight = 580;

// The application's mark: a ring around a dot, drawn at any size.
QPixmap appLogo(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = QColor(0x3d, 0x5a, 0xfe);
    painter.setPen(QPen(accent, size / 11.0));
    painter.drawEllipse(QRectF(size * 0.1, size * 0.1, size * 0.8, size * 0.8));
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    painter.drawEllipse(QRectF(size * 0.32, size * 0.32, size * 0.36, size * 0.36));
    return pixmap;
}

QLabel *centredLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: palette(midlight);"));
    return line;
}

} // namespace

OnboardingView::OnboardingView(PermissionState::Environment environment, std::function<void()> onComplete,
                               QWidget *parent)
    : QWidget(parent), m_permissionState(new PermissionState(std::move(environment), this))
{
    setFixedSize(viewWidth, viewHeight);
    setAutoFillBackground(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header.
    auto *header = new QVBoxLayout;
    header->setContentsMargins(32, 40, 32, 32);
    header->setSpacing(16);
    auto *logo = new QLabel(this);
    logo->setPixmap(appLogo(80));
    logo->setFixedSize(80, 80);
    header->addWidget(logo, 0, Qt::AlignHCenter);
    auto *title = centredLabel(QStringLiteral("Lumora requires your permission to work"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    auto *subtitle = centredLabel(QStringLiteral("All data is stored securely and locally on your computer.\n"
                                                 "Only you can see it."),
                                  this);
    subtitle->setStyleSheet(QStringLiteral("color: palette(mid);"));
    header->addWidget(subtitle);
    layout->addLayout(header);

    // Permission card.
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("permissionCard"));
    card->setStyleSheet(QStringLiteral("#permissionCard { background: palette(base); border-radius: 12px; }"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);
    PermissionState *state = m_permissionState;
    m_rows[0] = new PermissionRow(QStringLiteral("rectangle.dashed.badge.record"), QStringLiteral("Screen Recording"),
                                  QStringLiteral("Every few seconds, Lumora takes a screenshot and stores it in a "
                                                 "local database on your computer. Only you can see them."),
                                  false,
                                  [this, state] {
                                      state->requestScreenRecording();
                                      m_screenHintAsked = true;
                                      refresh();
                                  },
                                  card);
    // Window titles and the active application come from the same X display as
    // the screen: there is no permission of their own to show here.
    m_rows[1] = new PermissionRow(QStringLiteral("mic"), QStringLiteral("Microphone"),
                                  QStringLiteral("Lumora can use your microphone to record and transcribe meetings."),
                                  true, [state] { state->requestMicrophone(); }, card);
    for (int i = 0; i < 2; ++i) {
        if (i > 0) {
            auto *line = new QHBoxLayout;
            line->setContentsMargins(60, 0, 0, 0);
            line->addWidget(divider(card));
            cardLayout->addLayout(line);
        }
        cardLayout->addWidget(m_rows[i]);
    }
    auto *cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(32, 0, 32, 0);
    cardRow->addWidget(card);
    layout->addLayout(cardRow);

    // Capture starts switched off: say where it is switched on.
    m_captureNote = new QLabel(QStringLiteral("Screen Capture starts off: once you are done here, switch it on in "
                                              "Lumora's menu (its icon in the system tray) to start recording."),
                               this);
    m_captureNote->setTextFormat(Qt::PlainText);
    m_captureNote->setWordWrap(true);
    m_captureNote->setStyleSheet(QStringLiteral("padding: 12px 32px 0 32px;"));
    layout->addWidget(m_captureNote);

    m_hint = new QLabel(this);
    m_hint->setTextFormat(Qt::PlainText);
    m_hint->setWordWrap(true);
    // Advice is read, not glanced at: the text colour of the window, never a faint grey.
    m_hint->setStyleSheet(QStringLiteral("color: palette(window-text); padding: 8px 32px 0 32px;"));
    m_hint->hide();
    layout->addWidget(m_hint);

    layout->addStretch();

    m_finishButton = new QPushButton(this);
    m_finishButton->setCursor(Qt::PointingHandCursor);
    connect(m_finishButton, &QPushButton::clicked, this, [onComplete = std::move(onComplete)] {
        if (onComplete)
            onComplete();
    });
    auto *buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(32, 0, 32, 32);
    buttonRow->addWidget(m_finishButton);
    layout->addLayout(buttonRow);

    connect(m_permissionState, &PermissionState::changed, this, &OnboardingView::refresh);
    // A refused microphone says what to do instead of a settings page.
    connect(m_permissionState, &PermissionState::microphoneRequestAnswered, this, [this](bool granted) {
        m_microphoneHintAsked = !granted;
        refresh();
    });
    refresh();
}

void OnboardingView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each time it comes on screen, and once a second while it stays there.
    m_permissionState->startChecking();
}

void OnboardingView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // However the window went (its close button, the last button, the program), a
    // window nobody sees tests nothing.
    m_permissionState->stopChecking();
}

void OnboardingView::refresh()
{
    m_rows[0]->setGranted(m_permissionState->screenRecordingGranted());
    m_rows[1]->setGranted(m_permissionState->microphoneGranted());
    // The microphone is optional and does not count.
    const bool ready = m_permissionState->screenRecordingGranted();
    m_finishButton->setText(ready ? QStringLiteral("Get Started") : QStringLiteral("Continue Anyway"));
    m_finishButton->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: 10px; "
                       "padding: 12px; font-weight: bold; }")
            .arg(ready ? QStringLiteral("palette(highlight)") : QStringLiteral("gray")));
    updateHint();
}

void OnboardingView::updateHint()
{
    // The advice an "Allow" brought stays only while its permission is missing,
    // and names the refusal's reason as the latest test found it: a sound
    // server that has started since turns "start a server" into "pick a
    // microphone", and a granted microphone takes the advice away.
    // Advice answers one press of "Allow": once granted, it is done with.
    if (m_permissionState->screenRecordingGranted())
        m_screenHintAsked = false;
    if (m_permissionState->microphoneGranted())
        m_microphoneHintAsked = false;
    QStringList hints;
    if (m_screenHintAsked)
        hints << PermissionHints::screenRecording();
    if (m_microphoneHintAsked)
        hints << PermissionHints::microphone(m_permissionState->microphoneRefusal());
    m_hint->setText(hints.join(QStringLiteral("\n\n")));
    m_hint->setVisible(!hints.isEmpty());
}
