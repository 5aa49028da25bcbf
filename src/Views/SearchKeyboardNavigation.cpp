#include "Views/SearchKeyboardNavigation.h"

#include "Platform/Core/DateFormatting.h"
#include "Views/NavigationState.h"
#include "Views/SymbolImage.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <QWheelEvent>

#include <cmath>

KeyboardScrollView::KeyboardScrollView(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::ClickFocus);
    // Application-wide, like the watching of every event before its delivery;
    // removed with the view.
    qApp->installEventFilter(this);
}

KeyboardScrollView::~KeyboardScrollView()
{
    qApp->removeEventFilter(this);
}

double KeyboardScrollView::scrollDelta(const QWheelEvent &event)
{
    // A trackpad reports pixels, taken as points; a mouse wheel reports eighths of
    // a degree, 120 to a notch, taken as one unit per notch.
    const QPoint pixels = event.pixelDelta();
    if (!pixels.isNull())
        return pixels.y() != 0 ? pixels.y() : pixels.x();
    const QPoint angle = event.angleDelta();
    return (angle.y() != 0 ? angle.y() : angle.x()) / 120.0;
}

bool KeyboardScrollView::eventFilter(QObject *watched, QEvent *event)
{
    // Events reach a window object first and then its widgets; only the widget
    // deliveries are judged, so each press is judged once.
    if (watched == this || !watched->isWidgetType())
        return false;
    auto *receiver = static_cast<QWidget *>(watched);
    if (event->type() == QEvent::KeyPress)
        return handleKey(receiver, static_cast<QKeyEvent *>(event));
    if (event->type() == QEvent::Wheel)
        return handleWheel(receiver, static_cast<QWheelEvent *>(event));
    return false;
}

bool KeyboardScrollView::handleKey(QWidget *receiver, QKeyEvent *event)
{
    if (receiver->window() != window())
        return false;
    std::function<void()> *callback = nullptr;
    switch (event->key()) {
    case Qt::Key_R:
        if (!(event->modifiers() & Qt::ControlModifier))
            return false;
        callback = &onRefresh;
        break;
    case Qt::Key_F5:
        callback = &onRefresh;
        break;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Down:
    case Qt::Key_Up:
        if (isTextFieldFirstResponder())
            return false;
        callback = event->key() == Qt::Key_Left    ? &onLeftArrow
                   : event->key() == Qt::Key_Right ? &onRightArrow
                   : event->key() == Qt::Key_Down  ? &onDownArrow
                                                   : &onUpArrow;
        break;
    default:
        return false;
    }
    // Consumed also when nobody listens, so the key does nothing else here.
    if (*callback)
        (*callback)();
    return true;
}

bool KeyboardScrollView::handleWheel(QWidget *receiver, QWheelEvent *event)
{
    if (!scrollEnabled || receiver->window() != window())
        return false;
    const double delta = scrollDelta(*event);
    if (std::abs(delta) <= scrollThreshold)
        return false;
    if (onScroll)
        onScroll(delta);
    return true;
}

bool KeyboardScrollView::isTextFieldFirstResponder() const
{
    const QWidget *focus = window()->focusWidget();
    if (!focus)
        return false;
    if (qobject_cast<const QLineEdit *>(focus) || qobject_cast<const QTextEdit *>(focus) ||
        qobject_cast<const QPlainTextEdit *>(focus) || qobject_cast<const QAbstractSpinBox *>(focus))
        return true;
    if (const auto *combo = qobject_cast<const QComboBox *>(focus); combo && combo->isEditable())
        return true;
    return focus->testAttribute(Qt::WA_InputMethodEnabled);
}

void KeyboardScrollView::keyPressEvent(QKeyEvent *event)
{
    const std::function<void()> *callback = nullptr;
    switch (event->key()) {
    case Qt::Key_Left: callback = &onLeftArrow; break;
    case Qt::Key_Right: callback = &onRightArrow; break;
    case Qt::Key_Down: callback = &onDownArrow; break;
    case Qt::Key_Up: callback = &onUpArrow; break;
    default: QWidget::keyPressEvent(event); return;
    }
    if (*callback)
        (*callback)();
}

void KeyboardScrollView::wheelEvent(QWheelEvent *event)
{
    const double delta = scrollDelta(*event);
    if (std::abs(delta) > scrollThreshold && onScroll)
        onScroll(delta);
}

namespace {

QLabel *captionLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(std::max(6.0, font.pointSizeF() - 2));
    label->setFont(font);
    return label;
}

// A borderless button showing one symbol in a 28 x 28 square.
QToolButton *iconButton(const char *symbol, const QString &name, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(SymbolImage::tintedIcon(symbol, parent->palette().color(QPalette::WindowText)));
    button->setIconSize(QSize(16, 16));
    button->setAutoRaise(true);
    button->setFixedSize(28, 28);
    return button;
}

} // namespace

NavigationControlsBar::NavigationControlsBar(NavigationState &navigationState, std::function<void()> onJumpToLatest,
                                             QWidget *parent)
    : QWidget(parent), m_navigationState(navigationState), m_onJumpToLatest(std::move(onJumpToLatest))
{
    setAutoFillBackground(true);
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(12, 8, 12, 8);
    m_grid->setHorizontalSpacing(groupSpacing);
    m_grid->setVerticalSpacing(4);
    m_grid->setColumnStretch(1, 1);

    // The step and the position on the left; "Latest", the date and the zoom
    // on the right, or under them when the bar is too narrow for one row.
    m_leftGroup = new QWidget(this);
    auto *left = new QHBoxLayout(m_leftGroup);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(groupSpacing);
    m_rightGroup = new QWidget(this);
    auto *right = new QHBoxLayout(m_rightGroup);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(groupSpacing);
    m_grid->addWidget(m_leftGroup, 0, 0);
    m_grid->addWidget(m_rightGroup, 0, 2);

    auto *step = new QHBoxLayout;
    step->setSpacing(8);
    step->addWidget(captionLabel("Step:", this));
    m_stepDown = iconButton("minus.magnifyingglass", "stepDownButton", this);
    m_stepLabel = captionLabel(QString(), this);
    m_stepLabel->setObjectName("stepLabel");
    m_stepLabel->setFixedWidth(40);
    m_stepLabel->setAlignment(Qt::AlignCenter);
    m_stepUp = iconButton("plus.magnifyingglass", "stepUpButton", this);
    step->addWidget(m_stepDown);
    step->addWidget(m_stepLabel);
    step->addWidget(m_stepUp);
    left->addLayout(step);
    connect(m_stepDown, &QToolButton::clicked, this, [this] { m_navigationState.decreaseMagnitude(); });
    connect(m_stepUp, &QToolButton::clicked, this, [this] { m_navigationState.increaseMagnitude(); });

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedHeight(20);
    left->addWidget(divider);

    m_positionLabel = captionLabel(QString(), this);
    m_positionLabel->setObjectName("positionLabel");
    left->addWidget(m_positionLabel);

    auto *latest = new QPushButton("Latest", this);
    latest->setIcon(SymbolImage::tintedIcon("arrow.forward.to.line", palette().color(QPalette::WindowText)));
    latest->setIconSize(QSize(10, 10));
    latest->setObjectName("latestButton");
    latest->setFlat(true);
    latest->setToolTip("Jump to the most recent screenshot");
    connect(latest, &QPushButton::clicked, this, [this] {
        if (m_onJumpToLatest)
            m_onJumpToLatest();
    });
    right->addWidget(latest);

    m_dateButton = new QPushButton(this);
    m_dateButton->setObjectName("dateButton");
    m_dateButton->setFlat(true);
    // The chevron stands after the text.
    m_dateButton->setLayoutDirection(Qt::RightToLeft);
    m_dateButton->setIcon(SymbolImage::tintedIcon("chevron.down", palette().color(QPalette::WindowText)));
    m_dateButton->setIconSize(QSize(10, 10));
    connect(m_dateButton, &QPushButton::clicked, this, [this] { setShowDatePicker(!m_showDatePicker); });
    right->addWidget(m_dateButton);

    auto *zoom = new QHBoxLayout;
    zoom->setSpacing(4);
    QToolButton *fit = iconButton("arrow.up.left.and.arrow.down.right", "fitButton", this);
    fit->setToolTip("Fit to view");
    QToolButton *zoomOut = iconButton("minus", "zoomOutButton", this);
    m_zoomLabel = captionLabel(QString(), this);
    m_zoomLabel->setObjectName("zoomLabel");
    m_zoomLabel->setFixedWidth(40);
    m_zoomLabel->setAlignment(Qt::AlignCenter);
    QToolButton *zoomIn = iconButton("plus", "zoomInButton", this);
    zoom->addWidget(fit);
    zoom->addWidget(zoomOut);
    zoom->addWidget(m_zoomLabel);
    zoom->addWidget(zoomIn);
    right->addLayout(zoom);
    connect(fit, &QToolButton::clicked, this, [this] { m_navigationState.setImageZoom(1.0); });
    connect(zoomOut, &QToolButton::clicked, this, [this] {
        m_navigationState.setImageZoom(std::max(m_navigationState.imageZoom() - zoomStep, minimumZoom));
    });
    connect(zoomIn, &QToolButton::clicked, this, [this] {
        m_navigationState.setImageZoom(std::min(m_navigationState.imageZoom() + zoomStep, maximumZoom));
    });

    connect(&m_navigationState, &NavigationState::scrollMagnitudeChanged, this, &NavigationControlsBar::refresh);
    connect(&m_navigationState, &NavigationState::imageZoomChanged, this, &NavigationControlsBar::refresh);
    refresh();
}

void NavigationControlsBar::setCurrentIndex(int index)
{
    m_currentIndex = index;
    refresh();
}

void NavigationControlsBar::setTotalCount(int count)
{
    m_totalCount = count;
    refresh();
}

void NavigationControlsBar::setCurrentTime(std::optional<TimePoint> time)
{
    m_currentTime = time;
    refresh();
}

void NavigationControlsBar::setShowDatePicker(bool show)
{
    if (m_showDatePicker == show)
        return;
    m_showDatePicker = show;
    emit showDatePickerChanged(show);
}

void NavigationControlsBar::refresh()
{
    const int magnitude = m_navigationState.scrollMagnitude();
    m_stepLabel->setText(QString::number(magnitude));
    m_stepDown->setEnabled(magnitude != NavigationState::magnitudeOptions.front());
    m_stepUp->setEnabled(magnitude != NavigationState::magnitudeOptions.back());
    m_positionLabel->setVisible(m_totalCount >= 1);
    m_positionLabel->setText(QString::fromStdString(positionText(m_currentIndex, m_totalCount)));
    m_dateButton->setText(QString::fromStdString(dateText(m_currentTime)));
    m_zoomLabel->setText(QString::fromStdString(zoomText(m_navigationState.imageZoom())));
    // The texts changed the groups' widths.
    arrange();
}

int NavigationControlsBar::oneRowWidth() const
{
    const QMargins margins = m_grid->contentsMargins();
    return margins.left() + m_leftGroup->sizeHint().width() + groupSpacing + m_rightGroup->sizeHint().width() +
           margins.right();
}

int NavigationControlsBar::rowsHeight(int rows) const
{
    const QMargins margins = m_grid->contentsMargins();
    const int left = m_leftGroup->sizeHint().height();
    const int right = m_rightGroup->sizeHint().height();
    const int content = rows == 1 ? std::max(left, right) : left + m_grid->verticalSpacing() + right;
    return margins.top() + content + margins.bottom();
}

void NavigationControlsBar::arrange()
{
    const bool wrap = width() < oneRowWidth();
    if (wrap == m_wrapped)
        return;
    m_wrapped = wrap;
    m_grid->removeWidget(m_rightGroup);
    if (wrap)
        m_grid->addWidget(m_rightGroup, 1, 0, 1, 3, Qt::AlignRight);
    else
        m_grid->addWidget(m_rightGroup, 0, 2);
    // The bar's height follows: the layout around it asks again.
    updateGeometry();
}

QSize NavigationControlsBar::sizeHint() const
{
    return {oneRowWidth(), rowsHeight(m_wrapped ? 2 : 1)};
}

QSize NavigationControlsBar::minimumSizeHint() const
{
    const QMargins margins = m_grid->contentsMargins();
    const int widest = std::max(m_leftGroup->sizeHint().width(), m_rightGroup->sizeHint().width());
    return {margins.left() + widest + margins.right(), rowsHeight(m_wrapped ? 2 : 1)};
}

void NavigationControlsBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

std::string NavigationControlsBar::zoomText(double zoom)
{
    return std::to_string(static_cast<long long>(zoom * 100)) + "%";
}

std::string NavigationControlsBar::positionText(int currentIndex, int totalCount)
{
    return std::to_string(currentIndex + 1) + " / " + std::to_string(totalCount);
}

std::string NavigationControlsBar::dateText(std::optional<TimePoint> time)
{
    return time ? DateFormatting::format(*time, "MMM d h:mm a") : "Jump to Date";
}
