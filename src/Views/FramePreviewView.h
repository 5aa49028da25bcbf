#pragma once

#include "Platform/Core/NormalizedRect.h"
#include "Storage/Records.h"
#include "Views/FrameImageLoader.h"
#include "Views/SearchModels.h"

#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class NavigationState;
class TimelineStore;
class QLabel;
class QScrollArea;
class QStackedWidget;

// The preview pane of the search window: one frame at full size under a header
// with its application, window title, number of outlined lines, time and
// previous/next buttons. The image is zoomable and scrollable; each recognised
// line holding a search word is outlined. One preview shows one frame: the host
// makes a new preview when another frame is chosen.
class FramePreviewView : public QWidget
{
    Q_OBJECT

public:
    FramePreviewView(SearchResultItem result, NavigationState &navigationState, std::function<void()> onPrevious,
                     std::function<void()> onNext, QWidget *parent = nullptr);
    FramePreviewView(SearchResultItem result, NavigationState &navigationState, std::function<void()> onPrevious,
                     std::function<void()> onNext, FrameImageLoader &loader, TimelineStore &store,
                     QWidget *parent = nullptr);
    ~FramePreviewView() override;

    const SearchResultItem &result() const { return m_result; }
    const QImage &fullImage() const { return m_fullImage; }
    bool loadFailed() const { return m_loadFailed; }
    const std::vector<NormalizedRect> &highlightRects() const { return m_highlightRects; }
    // The outlines as drawn, relative to the image's top-left corner.
    std::vector<QRectF> outlineGeometries() const;
    // Where the image is drawn inside the image area (the scroll area's viewport).
    QRect displayedImageRect() const;
    QScrollArea *imageArea() const { return m_scrollArea; }

    // The rectangles of the lines whose stored text contains a keyword, in the
    // store's order; the comparison ignores case and canonical differences only.
    static std::vector<NormalizedRect> filterMatchingBounds(const std::vector<OcrBound> &bounds,
                                                            const std::vector<std::string> &keywords);
    // The image fitted into the area and scaled by the zoom; empty for an empty image.
    static QSizeF displayedSize(QSizeF imageSize, QSizeF areaSize, double zoom);
    // A stored box (fractions, origin at the lower left) on an image drawn at `displayed`.
    static QRectF outlineGeometry(const NormalizedRect &box, QSizeF displayed);

signals:
    // The image area changed between loading, shown and failed.
    void imageStateChanged();
    void highlightsChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildHeader();
    void buildImageArea();
    void loadFullImage();
    void loadHighlights();
    void showImageState();
    void updateCanvasSize();
    void resetScrollPosition();

    SearchResultItem m_result;
    NavigationState &m_navigationState;
    std::function<void()> m_onPrevious;
    std::function<void()> m_onNext;
    FrameImageLoader &m_loader;
    TimelineStore &m_store;

    QImage m_fullImage;
    std::vector<NormalizedRect> m_highlightRects;
    bool m_loadFailed = false;

    QWidget *m_countRow = nullptr;
    QLabel *m_countLabel = nullptr;
    QStackedWidget *m_stack = nullptr;
    QScrollArea *m_scrollArea = nullptr;
    QWidget *m_canvas = nullptr;
};
