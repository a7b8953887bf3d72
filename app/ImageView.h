// The layered image view of the preview: the video picture with the watermark layers over it,
// on Qt's graphics view framework. Scene coordinates are frame pixels; the view maps them to
// the control, scaled to fit and keeping the aspect. Main thread only.
#pragma once

#include <QGraphicsItem>
#include <QGraphicsView>
#include <QImage>

#include <cstdint>
#include <functional>
#include <vector>

class QGraphicsScene;
class TImgView;

// A layer of the view. The view keeps its layers in a collection whose order is the z order
// (index 0 lowest, over the picture). A layer belongs to its view's scene; deleting it takes it
// out of the collection.
class TCustomLayer : public QGraphicsItem {
public:
    // Appends the layer at the top of the view's collection.
    explicit TCustomLayer(TImgView& view);
    ~TCustomLayer() override;

    int Index() const;
    // Moves the layer to `index` (clamped to the collection); the others keep their order.
    void SetIndex(int index);
    void BringToFront();

    // The location: a rectangle in frame pixels.
    QRectF Location() const { return QRectF(pos(), FSize); }
    virtual void SetLocation(const QRectF& location);

    QRectF boundingRect() const override { return QRectF(QPointF(0, 0), FSize); }
    // The view's scale is about to change (a layer whose bounds are partly in control pixels
    // tells the scene before they change).
    virtual void ViewScaled() {}

    int Tag = 0;

protected:
    // Leaves the view and its scene. A layer whose bounds reach beyond its location calls it in
    // its own destructor: the scene finds the layer by its bounds, and in the base destructor
    // they are the base's.
    void Detach();

    TImgView& FView;

private:
    QSizeF FSize;
};

class TRubberbandLayer;

// A picture at a location, drawn with its own alpha times the master alpha. A press on it
// selects it (OnMouseDown); when that puts a selection frame around it, the same press drags
// it: the frame takes over the moves and the release.
class TBitmapLayer : public TCustomLayer {
public:
    explicit TBitmapLayer(TImgView& view);
    // Leaves its frame without a child.
    ~TBitmapLayer() override;

    const QImage& Bitmap() const { return FBitmap; }
    // Kept as 32-bit ARGB; a picture without alpha is opaque.
    void SetBitmap(const QImage& bitmap);
    // 0..255, the item's opacity.
    int MasterAlpha() const { return FMasterAlpha; }
    void SetMasterAlpha(int alpha);

    // Called when a mouse button is pressed on the layer.
    std::function<void(TBitmapLayer* layer)> OnMouseDown;

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

private:
    friend class TRubberbandLayer;
    QImage FBitmap;
    int FMasterAlpha = 255;
    TRubberbandLayer* FFrame = nullptr;  // the selection frame around it, if any
};

// The selection frame around one child layer: a frame and a centre handle, no sizing
// handles. Pressing the mouse inside it and moving drags the child.
class TRubberbandLayer : public TCustomLayer {
public:
    explicit TRubberbandLayer(TImgView& view);
    ~TRubberbandLayer() override;

    TBitmapLayer* ChildLayer() const { return FChild; }
    // The frame takes the child's location; none detaches.
    void SetChildLayer(TBitmapLayer* child);
    // Moves the frame and the child with it (never below the minimum size).
    void SetLocation(const QRectF& location) override;
    // Whether mouse buttons reach the frame.
    void SetMouseEvents(bool on);

    double MinWidth = 1;
    double MinHeight = 1;

    // Called when a drag of the child ends (the button released after moving).
    std::function<void(TRubberbandLayer* band)> OnDragEnd;

    // A drag of the child: pressed at `scene_pos`, moved, released. The frame's own mouse
    // events go here, and so do the child's when a press on it selected it.
    void BeginDrag(const QPointF& scene_pos);
    void DragMove(const QPointF& scene_pos);
    void EndDrag();
    bool Dragging() const { return FDragging; }

    QRectF boundingRect() const override;
    void ViewScaled() override { prepareGeometryChange(); }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

private:
    TBitmapLayer* FChild = nullptr;
    bool FDragging = false;
    bool FMoved = false;
    QPointF FDragStart;     // scene position of the press
    QPointF FStartTopLeft;  // the location's top-left then
};

class TImgView : public QGraphicsView {
    Q_OBJECT
public:
    explicit TImgView(QWidget* parent = nullptr);
    // Frees the layers still in the collection.
    ~TImgView() override;

    // The picture under the layers; its size is the frame size. A null picture leaves the
    // view empty with a frame the size of the control.
    void SetBitmap(const QImage& bitmap);
    const QImage& Bitmap() const { return FBitmap; }
    QSize FrameSize() const;
    // Pictures painted so far (each picture counted at its first paint).
    int64_t PicturesPainted() const { return FPicturesPainted; }

    // The layer collection, bottom to top.
    int LayerCount() const { return int(FLayers.size()); }
    TCustomLayer* Layer(int index) const { return FLayers.at(size_t(index)); }
    void ClearLayers();

    // Paints the picture's part `source` (frame pixels) and the visible layers over it into
    // `target` of `painter`, at any scale: what the view shows, at the size asked for.
    void RenderPicture(QPainter& painter, const QRectF& target, const QRectF& source);

    // The control's drawing area, in control pixels.
    QRect ViewportRect() const { return viewport()->rect(); }
    // Control pixels <-> frame pixels.
    QPointF ControlToBitmap(const QPoint& point) const { return mapToScene(point); }
    QPoint BitmapToControl(const QPointF& point) const { return mapFromScene(point); }
    double Scale() const { return transform().m11(); }

    // The background stage: paints the whole control (control pixels) before the picture and
    // the layers. Without it the control is filled with a dark grey.
    std::function<void(QPainter& painter, const QRect& rect)> OnPaintStage;
    // Mouse events of the control, after the layers had them.
    std::function<void(QMouseEvent* event)> OnMouseDown;
    std::function<void(QMouseEvent* event)> OnMouseMove;
    std::function<void(QMouseEvent* event)> OnMouseUp;

protected:
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // A focused view shows it with a frame in the highlight colour.
    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    friend class TCustomLayer;
    void Attach(TCustomLayer* layer);
    void Detach(TCustomLayer* layer);
    void Move(TCustomLayer* layer, int index);
    void Restack();
    // Scene rectangle and scale follow the frame size and the control's size.
    void Fit();

    QGraphicsScene* FScene;
    QImage FBitmap;
    qint64 FPaintedKey = 0;  // cacheKey of the picture painted last
    int64_t FPicturesPainted = 0;
    std::vector<TCustomLayer*> FLayers;
};
