#include "Views/FramePreviewView.h"

#include "Storage/TimelineStore.h"
#include "Views/NavigationState.h"
#include "Views/PopoverStyle.h"
#include "Views/SymbolImage.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

enum Page { loadingPage, shownPage, failedPage };

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Recognised text, titles and names can look like markup: never interpret it.
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setSecondary(QWidget *widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

void setPointSizeDelta(QWidget *widget, double delta, bool bold = false)
{
    QFont font = widget->font();
    font.setPointSizeF(std::max(6.0, font.pointSizeF() + delta));
    font.setBold(bold);
    widget->setFont(font);
}

// The frame drawn at the displayed size with the outlines over it.
class PreviewCanvas : public QWidget
{
public:
    explicit PreviewCanvas(const FramePreviewView &preview) : m_preview(preview) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(rect(), m_preview.fullImage());
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor fill(255, 204, 0, int(0.35 * 255));
        const QPen stroke(QColor(255, 149, 0), 1);
        for (const QRectF &box : m_preview.outlineGeometries()) {
            QPainterPath path;
            path.addRoundedRect(box, 2, 2);
            painter.fillPath(path, fill);
            painter.strokePath(path, stroke);
        }
    }

private:
    const FramePreviewView &m_preview;
};

} // namespace

FramePreviewView::FramePreviewView(SearchResultItem result, NavigationState &navigationState,
                                   std::function<void()> onPrevious, std::function<void()> onNext, QWidget *parent)
    : FramePreviewView(std::move(result), navigationState, std::move(onPrevious), std::move(onNext),
                       FrameImageLoader::shared(), TimelineStore::shared(), parent)
{
}

FramePreviewView::FramePreviewView(SearchResultItem result, NavigationState &navigationState,
                                   std::function<void()> onPrevious, std::function<void()> onNext,
                                   FrameImageLoader &loader, TimelineStore &store, QWidget *parent)
    : QWidget(parent), m_result(std::move(result)), m_navigationState(navigationState),
      m_onPrevious(std::move(onPrevious)), m_onNext(std::move(onNext)), m_loader(loader), m_store(store)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader();
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    buildImageArea();

    connect(&m_navigationState, &NavigationState::imageZoomChanged, this, [this] {
        updateCanvasSize();
        resetScrollPosition();
    });

    loadFullImage();
    loadHighlights();
}

FramePreviewView::~FramePreviewView() = default;

void FramePreviewView::buildHeader()
{
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(12, 8, 12, 8);

    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    if (m_result.appName) {
        QLabel *app = plainLabel(QString::fromStdString(*m_result.appName), header);
        setPointSizeDelta(app, 0, true);
        app->setObjectName("appName");
        names->addWidget(app);
    }
    if (m_result.windowTitle) {
        QLabel *title = plainLabel(QString::fromStdString(*m_result.windowTitle), header);
        setPointSizeDelta(title, -1);
        setSecondary(title);
        title->setObjectName("windowTitle");
        names->addWidget(title);
    }
    row->addLayout(names, 1);

    m_countRow = new QWidget(header);
    auto *countLayout = new QHBoxLayout(m_countRow);
    countLayout->setContentsMargins(0, 0, 8, 0);
    countLayout->setSpacing(4);
    auto *icon = new QLabel(m_countRow);
    icon->setObjectName("text.magnifyingglass");
    icon->setPixmap(SymbolImage::pixmap("text.magnifyingglass", PopoverStyle::orange(), 14, devicePixelRatioF()));
    countLayout->addWidget(icon);
    m_countLabel = plainLabel(QString(), m_countRow);
    m_countLabel->setObjectName("outlineCount");
    setPointSizeDelta(m_countLabel, -2);
    setSecondary(m_countLabel);
    countLayout->addWidget(m_countLabel);
    m_countRow->setVisible(false);
    row->addWidget(m_countRow);

    auto *navigation = new QHBoxLayout;
    navigation->setSpacing(12);
    auto *previous = new QToolButton(header);
    previous->setObjectName("previousButton");
    previous->setIcon(SymbolImage::tintedIcon("chevron.left", palette().color(QPalette::WindowText)));
    previous->setAutoRaise(true);
    connect(previous, &QToolButton::clicked, this, [this] {
        if (m_onPrevious)
            m_onPrevious();
    });
    QLabel *time = plainLabel(QString::fromStdString(m_result.formattedDateTime()), header);
    time->setObjectName("dateTime");
    setPointSizeDelta(time, -2);
    setSecondary(time);
    auto *next = new QToolButton(header);
    next->setObjectName("nextButton");
    next->setIcon(SymbolImage::tintedIcon("chevron.right", palette().color(QPalette::WindowText)));
    next->setAutoRaise(true);
    connect(next, &QToolButton::clicked, this, [this] {
        if (m_onNext)
            m_onNext();
    });
    navigation->addWidget(previous);
    navigation->addWidget(time);
    navigation->addWidget(next);
    row->addLayout(navigation);

    layout()->addWidget(header);
}

void FramePreviewView::buildImageArea()
{
    m_stack = new QStackedWidget(this);

    // Loading: a busy indicator in the middle of the area.
    auto *loading = new QWidget(m_stack);
    auto *loadingLayout = new QVBoxLayout(loading);
    auto *spinner = new QProgressBar(loading);
    spinner->setObjectName("loadingIndicator");
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    spinner->setTextVisible(false);
    loadingLayout->addStretch();
    loadingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    loadingLayout->addStretch();
    m_stack->insertWidget(loadingPage, loading);

    // Shown: the image, centred when smaller than the area, scrollable when larger.
    m_scrollArea = new QScrollArea(m_stack);
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setAlignment(Qt::AlignCenter);
    m_scrollArea->setWidgetResizable(false);
    m_canvas = new PreviewCanvas(*this);
    m_scrollArea->setWidget(m_canvas);
    m_scrollArea->installEventFilter(this);
    m_stack->insertWidget(shownPage, m_scrollArea);

    // Failed: what went wrong and a way to try again.
    auto *failed = new QWidget(m_stack);
    auto *failedLayout = new QVBoxLayout(failed);
    failedLayout->setSpacing(8);
    auto *icon = new QLabel(failed);
    icon->setObjectName("photo.badge.exclamationmark");
    icon->setPixmap(SymbolImage::pixmap("photo.badge.exclamationmark", palette().color(QPalette::PlaceholderText), 40,
                                        devicePixelRatioF()));
    QLabel *title = plainLabel("Screenshot unavailable", failed);
    setPointSizeDelta(title, 0, true);
    setSecondary(title);
    QLabel *detail = plainLabel("This frame couldn't be loaded from storage.", failed);
    setPointSizeDelta(detail, -2);
    setSecondary(detail);
    auto *retry = new QPushButton("Try Again", failed);
    retry->setObjectName("tryAgainButton");
    retry->setFlat(true);
    retry->setCursor(Qt::PointingHandCursor);
    QPalette linkPalette = retry->palette();
    linkPalette.setColor(QPalette::ButtonText, linkPalette.color(QPalette::Link));
    retry->setPalette(linkPalette);
    connect(retry, &QPushButton::clicked, this, [this] { loadFullImage(); });
    failedLayout->addStretch();
    failedLayout->addWidget(icon, 0, Qt::AlignHCenter);
    failedLayout->addWidget(title, 0, Qt::AlignHCenter);
    failedLayout->addWidget(detail, 0, Qt::AlignHCenter);
    failedLayout->addSpacing(4);
    failedLayout->addWidget(retry, 0, Qt::AlignHCenter);
    failedLayout->addStretch();
    m_stack->insertWidget(failedPage, failed);

    layout()->addWidget(m_stack);
    static_cast<QVBoxLayout *>(layout())->setStretchFactor(m_stack, 1);
}

void FramePreviewView::loadFullImage()
{
    m_fullImage = QImage();
    m_loadFailed = false;
    showImageState();

    const FrameImageLoader::Source source{m_result.id, m_result.imagePath, m_result.chunkId, m_result.frameIndex};
    m_loader.loadAsync<QImage>(
        this, source,
        [](FrameImageLoader::Picture picture) {
            if (!picture)
                return QImage();
            return QImage(picture->pixels.data(), picture->width, picture->height, picture->bytesPerRow,
                          QImage::Format_RGB32)
                .copy();
        },
        [this](QImage image) {
            m_fullImage = std::move(image);
            m_loadFailed = m_fullImage.isNull();
            showImageState();
        });
}

void FramePreviewView::loadHighlights()
{
    m_highlightRects.clear();
    m_countRow->setVisible(false);
    if (m_result.searchKeywords.empty())
        return;
    QTimer::singleShot(0, this, [this] {
        m_highlightRects = filterMatchingBounds(m_store.getOcrBounds(m_result.id), m_result.searchKeywords);
        m_countLabel->setText(QString::number(m_highlightRects.size()));
        m_countRow->setVisible(!m_highlightRects.empty());
        m_canvas->update();
        emit highlightsChanged();
    });
}

void FramePreviewView::showImageState()
{
    if (!m_fullImage.isNull()) {
        updateCanvasSize();
        m_stack->setCurrentIndex(shownPage);
    } else {
        m_stack->setCurrentIndex(m_loadFailed ? failedPage : loadingPage);
    }
    emit imageStateChanged();
}

void FramePreviewView::updateCanvasSize()
{
    if (m_fullImage.isNull())
        return;
    const QSizeF size = displayedSize(m_fullImage.size(), m_scrollArea->size(), m_navigationState.imageZoom());
    m_canvas->resize(std::max(1, qRound(size.width())), std::max(1, qRound(size.height())));
    m_canvas->update();
}

void FramePreviewView::resetScrollPosition()
{
    m_scrollArea->horizontalScrollBar()->setValue(0);
    m_scrollArea->verticalScrollBar()->setValue(0);
}

bool FramePreviewView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scrollArea && event->type() == QEvent::Resize)
        updateCanvasSize();
    return QWidget::eventFilter(watched, event);
}

std::vector<QRectF> FramePreviewView::outlineGeometries() const
{
    std::vector<QRectF> boxes;
    boxes.reserve(m_highlightRects.size());
    for (const NormalizedRect &box : m_highlightRects)
        boxes.push_back(outlineGeometry(box, m_canvas->size()));
    return boxes;
}

QRect FramePreviewView::displayedImageRect() const
{
    return m_canvas->geometry();
}

std::vector<NormalizedRect> FramePreviewView::filterMatchingBounds(const std::vector<OcrBound> &bounds,
                                                                   const std::vector<std::string> &keywords)
{
    const auto folded = [](const std::string &text) {
        return QString::fromStdString(text).toLower().normalized(QString::NormalizationForm_C);
    };
    std::vector<QString> words;
    for (const std::string &keyword : keywords)
        words.push_back(folded(keyword));

    std::vector<NormalizedRect> matching;
    for (const OcrBound &line : bounds) {
        const QString text = folded(line.text);
        if (std::any_of(words.begin(), words.end(), [&](const QString &word) { return text.contains(word); }))
            matching.push_back(line.bounds);
    }
    return matching;
}

QSizeF FramePreviewView::displayedSize(QSizeF imageSize, QSizeF areaSize, double zoom)
{
    // An image without area has no fit scale: it is not drawn.
    if (imageSize.width() <= 0 || imageSize.height() <= 0)
        return {};
    const double scale = std::min(areaSize.width() / imageSize.width(), areaSize.height() / imageSize.height());
    return {imageSize.width() * scale * zoom, imageSize.height() * scale * zoom};
}

QRectF FramePreviewView::outlineGeometry(const NormalizedRect &box, QSizeF displayed)
{
    return {box.x * displayed.width(), (1 - box.maxY()) * displayed.height(), box.width * displayed.width(),
            box.height * displayed.height()};
}
