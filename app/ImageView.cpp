/*
 * Implements the preview's layered view on a QGraphicsScene whose coordinates are frame pixels.
 * TImgView keeps the layers in a vector whose order sets each item's z value, paints the picture
 * itself in drawBackground and fits the scene into the control. Layers join the collection in
 * their constructor and leave it in their destructor. A TRubberbandLayer frames one TBitmapLayer
 * and the two point at each other; a press on the bitmap can start the frame's drag, and the frame
 * then moves the child with it and reports the end of the drag through OnDragEnd.
 */
#include "app/ImageView.h"

#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <algorithm>
#include <cmath>

namespace {
// Half the side of the centre handle, in control pixels.
constexpr double kHandleHalf = 3.5;
}  // namespace

// ---- TCustomLayer ----

TCustomLayer::TCustomLayer(TImgView& view) : FView(view) {
    // Attach appends the layer and restacks, so a new layer starts above all earlier ones.
    view.Attach(this);
}

TCustomLayer::~TCustomLayer() {
    // Calling Detach a second time is harmless: the view finds the layer neither in the collection
    // nor in its scene.
    FView.Detach(this);
}

void TCustomLayer::Detach() {
    FView.Detach(this);
}

int TCustomLayer::Index() const {
    const auto& layers = FView.FLayers;
    // A layer not in the collection gets LayerCount(), the position find reaches at the end.
    return int(std::find(layers.begin(), layers.end(), this) - layers.begin());
}

void TCustomLayer::SetIndex(int index) {
    FView.Move(this, index);
}

void TCustomLayer::BringToFront() {
    FView.Move(this, FView.LayerCount() - 1);
}

void TCustomLayer::SetLocation(const QRectF& location) {
    const QRectF r = location.normalized();
    if (r.size() != FSize) {
        // boundingRect depends on FSize, so the scene is told before the size changes; a move
        // alone only needs setPos.
        prepareGeometryChange();
        FSize = r.size();
    }
    setPos(r.topLeft());
    update();
}

// ---- TBitmapLayer ----

TBitmapLayer::TBitmapLayer(TImgView& view) : TCustomLayer(view) {
    setAcceptedMouseButtons(Qt::AllButtons);
}

TBitmapLayer::~TBitmapLayer() {
    if (FFrame) FFrame->SetChildLayer(nullptr);
}

void TBitmapLayer::SetBitmap(const QImage& bitmap) {
    // Converting up front lets paint draw one known format whatever format the caller passed.
    FBitmap = bitmap.convertToFormat(QImage::Format_ARGB32);
    update();
}

void TBitmapLayer::SetMasterAlpha(int alpha) {
    // Example: 300 becomes 255 (opacity 1.0) and -5 becomes 0 (invisible).
    FMasterAlpha = std::clamp(alpha, 0, 255);
    setOpacity(FMasterAlpha / 255.0);
}

void TBitmapLayer::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    if (FBitmap.isNull()) return;
    // Layers follow the view's scale; the picture under them is drawn without smoothing.
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The bounding rectangle is the location's size, so the picture is stretched to it; smoothing
    // keeps the stretched copy from looking blocky.
    painter->drawImage(boundingRect(), FBitmap);
}

void TBitmapLayer::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    // Accepting the press makes this item the scene's mouse grabber, so the moves and the release
    // below come here.
    event->accept();
    // The handler runs first because it is what may put a frame around this layer; only then can
    // the check below see the frame's child.
    if (OnMouseDown) OnMouseDown(this);
    // Selected by this press: the same press drags it.
    if (event->button() == Qt::LeftButton && FFrame && FFrame->ChildLayer() == this)
        FFrame->BeginDrag(event->scenePos());
}

void TBitmapLayer::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    if (FFrame && FFrame->Dragging()) FFrame->DragMove(event->scenePos());
}

void TBitmapLayer::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::LeftButton && FFrame && FFrame->Dragging()) FFrame->EndDrag();
}

// ---- TRubberbandLayer ----

TRubberbandLayer::TRubberbandLayer(TImgView& view) : TCustomLayer(view) {
    setAcceptedMouseButtons(Qt::LeftButton);
}

TRubberbandLayer::~TRubberbandLayer() {
    // Out of the scene while its bounds are still the frame's (with the handle's margin).
    Detach();
    // The child's back pointer is cleared only while it still points here, so a child moved to
    // another frame keeps that frame.
    if (FChild && FChild->FFrame == this) FChild->FFrame = nullptr;
}

void TRubberbandLayer::SetChildLayer(TBitmapLayer* child) {
    if (FChild && FChild->FFrame == this) FChild->FFrame = nullptr;
    FChild = child;
    FDragging = false;
    if (child) {
        child->FFrame = this;
        // The base SetLocation is used so the frame matches the child exactly, without the minimum
        // size and without setting the child's location again.
        TCustomLayer::SetLocation(child->Location());
    }
}

void TRubberbandLayer::SetLocation(const QRectF& location) {
    QRectF r = location.normalized();
    r.setWidth(std::max(r.width(), MinWidth));
    // Example: a location 0.4 wide with MinWidth 1 becomes 1 wide. The child keeps its own size;
    // only its top-left follows the frame.
    r.setHeight(std::max(r.height(), MinHeight));
    TCustomLayer::SetLocation(r);
    if (FChild) FChild->SetLocation(QRectF(r.topLeft(), FChild->Location().size()));
}

void TRubberbandLayer::SetMouseEvents(bool on) {
    setAcceptedMouseButtons(on ? Qt::LeftButton : Qt::NoButton);
    // Turning the buttons off also ends a drag, so a later move event cannot move the child.
    if (!on) FDragging = false;
}

QRectF TRubberbandLayer::boundingRect() const {
    // The frame's line and the centre handle may reach a little beyond the location; the
    // margin is in control pixels, so it is taken large enough for small scales.
    const double m = 2 * kHandleHalf / std::max(0.05, FView.Scale());
    return TCustomLayer::boundingRect().adjusted(-m, -m, m, m);
}

void TRubberbandLayer::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) {
    const QRectF r = TCustomLayer::boundingRect();
    const double lod =
        std::max(0.05, option->levelOfDetailFromTransform(painter->worldTransform()));
    // Width 0 gives cosmetic one-pixel pens, so the black dashes drawn over the solid white line
    // alternate black and white at any scale.
    painter->setRenderHint(QPainter::Antialiasing, false);
    // A dashed frame that shows on dark and light pictures alike.
    QPen white(Qt::white, 0);
    painter->setPen(white);
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(r);
    QPen dash(Qt::black, 0, Qt::DashLine);
    painter->setPen(dash);
    painter->drawRect(r);
    // The centre handle, a fixed size on the screen.
    const double h = kHandleHalf / lod;
    painter->setPen(QPen(Qt::black, 0));
    painter->setBrush(Qt::white);
    painter->drawRect(QRectF(r.center() - QPointF(h, h), QSizeF(2 * h, 2 * h)));
}

void TRubberbandLayer::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    // Ignoring a press in the margin outside the location, or without a child, lets the scene
    // offer it to the items below.
    if (event->button() != Qt::LeftButton || !FChild ||
        !TCustomLayer::boundingRect().contains(event->pos())) {
        event->ignore();
        return;
    }
    event->accept();
    BeginDrag(event->scenePos());
}

void TRubberbandLayer::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    DragMove(event->scenePos());
}

void TRubberbandLayer::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::LeftButton) EndDrag();
}

void TRubberbandLayer::BeginDrag(const QPointF& scene_pos) {
    if (!FChild) return;
    FDragging = true;
    FMoved = false;
    FDragStart = scene_pos;
    // Moves are measured from these start values rather than added step by step, so rounding never
    // builds up during the drag.
    FStartTopLeft = Location().topLeft();
}

void TRubberbandLayer::DragMove(const QPointF& scene_pos) {
    if (!FDragging) return;
    const QPointF delta = scene_pos - FDragStart;
    // The override is used so the child follows and the minimum size still applies; any move marks
    // the drag as moved, even with a zero delta.
    SetLocation(QRectF(FStartTopLeft + delta, Location().size()));
    FMoved = true;
}

void TRubberbandLayer::EndDrag() {
    if (!FDragging) return;
    // Cleared before the handler runs, and no member is touched after it, because the handler may
    // free the frame.
    FDragging = false;
    // The handler may free the frame.
    if (FMoved && OnDragEnd) OnDragEnd(this);
}

// ---- TImgView ----

TImgView::TImgView(QWidget* parent) : QGraphicsView(parent), FScene(new QGraphicsScene(this)) {
    // A handful of layers that move, resize and go all the time: no index to keep up to date.
    FScene->setItemIndexMethod(QGraphicsScene::NoIndex);
    setScene(FScene);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    // Fit always scales the whole scene into the control, so there is nothing to scroll.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAlignment(Qt::AlignCenter);
    // The background stage paints the whole control, so every repaint redraws it whole.
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    setCacheMode(QGraphicsView::CacheNone);
    setMouseTracking(true);
    // Without a picture the frame is the control's own size.
    Fit();
}

TImgView::~TImgView() {
    ClearLayers();
}

void TImgView::ClearLayers() {
    // Each layer takes itself out of the collection as it goes.
    while (!FLayers.empty())
        delete FLayers.back();
}

void TImgView::Attach(TCustomLayer* layer) {
    FLayers.push_back(layer);
    FScene->addItem(layer);
    Restack();
}

void TImgView::Detach(TCustomLayer* layer) {
    auto it = std::find(FLayers.begin(), FLayers.end(), layer);
    if (it != FLayers.end()) FLayers.erase(it);
    // The scene check makes a second Detach for the same layer a no-op.
    if (layer->scene() == FScene) FScene->removeItem(layer);
    Restack();
}

void TImgView::Move(TCustomLayer* layer, int index) {
    auto it = std::find(FLayers.begin(), FLayers.end(), layer);
    if (it == FLayers.end()) return;
    FLayers.erase(it);
    // Clamped after the erase, so the largest index is the top. Example: with 3 layers,
    // Move(bottom, 5) clamps to 2 and puts it on top; BringToFront asks for LayerCount() - 1,
    // which lands there too.
    index = std::clamp(index, 0, int(FLayers.size()));
    FLayers.insert(FLayers.begin() + index, layer);
    Restack();
}

void TImgView::Restack() {
    for (size_t i = 0; i < FLayers.size(); ++i)
        FLayers[i]->setZValue(double(i));
}

void TImgView::SetBitmap(const QImage& bitmap) {
    // A new picture of the same size keeps the current scale; only a change of size, or to or from
    // a null picture, refits.
    const bool resized = bitmap.size() != FBitmap.size() || bitmap.isNull() != FBitmap.isNull();
    FBitmap = bitmap;
    if (resized) Fit();
    viewport()->update();
}

QSize TImgView::FrameSize() const {
    if (!FBitmap.isNull()) return FBitmap.size();
    // At least 1x1, so Fit never divides by zero.
    return viewport()->size().expandedTo(QSize(1, 1));
}

void TImgView::Fit() {
    const QSize frame = FrameSize();
    FScene->setSceneRect(QRectF(QPointF(0, 0), QSizeF(frame)));
    setSceneRect(FScene->sceneRect());
    const QSize area = viewport()->size();
    const double scale =
        std::min(double(area.width()) / frame.width(), double(area.height()) / frame.height());
    // A control of zero size gives scale 0, taken as 1.
    const double applied = scale > 0 ? scale : 1;
    if (applied == Scale()) return;
    // Before the scale changes: a layer whose bounds depend on it tells the scene now.
    for (TCustomLayer* layer : FLayers)
        layer->ViewScaled();
    setTransform(QTransform::fromScale(applied, applied));
}

void TImgView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    Fit();
}

void TImgView::drawBackground(QPainter* painter, const QRectF&) {
    painter->save();
    // The stage is painted in control pixels; restore brings back the scene transform so the
    // picture below lands in frame pixels at the origin.
    painter->resetTransform();
    const QRect area = viewport()->rect();
    if (OnPaintStage)
        OnPaintStage(*painter, area);
    else
        painter->fillRect(area, QColor(96, 96, 96));
    painter->restore();
    if (!FBitmap.isNull()) {
        if (FBitmap.cacheKey() != FPaintedKey) {
            // A repaint of the same picture keeps its cacheKey and is not counted again.
            FPaintedKey = FBitmap.cacheKey();
            ++FPicturesPainted;
        }
        // The on-screen picture is drawn unsmoothed; RenderPicture turns smoothing on for its own
        // output.
        painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter->drawImage(QRectF(QPointF(0, 0), QSizeF(FBitmap.size())), FBitmap);
    }
}

void TImgView::RenderPicture(QPainter& painter, const QRectF& target, const QRectF& source) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (!FBitmap.isNull()) painter.drawImage(target, FBitmap, source);
    // Scene and picture use the same source-to-target mapping, so the layers land where the view
    // shows them; the aspect is ignored so `source` fills `target` exactly.
    FScene->render(&painter, target, source, Qt::IgnoreAspectRatio);
    painter.restore();
}

void TImgView::mousePressEvent(QMouseEvent* event) {
    QGraphicsView::mousePressEvent(event);
    if (OnMouseDown) OnMouseDown(event);
}

void TImgView::mouseMoveEvent(QMouseEvent* event) {
    QGraphicsView::mouseMoveEvent(event);
    if (OnMouseMove) OnMouseMove(event);
}

void TImgView::mouseReleaseEvent(QMouseEvent* event) {
    QGraphicsView::mouseReleaseEvent(event);
    if (OnMouseUp) OnMouseUp(event);
}

void TImgView::drawForeground(QPainter* painter, const QRectF&) {
    if (!hasFocus()) return;
    painter->save();
    painter->resetTransform();
    QPen pen(palette().color(QPalette::Highlight), 2);
    pen.setJoinStyle(Qt::MiterJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // Inset by one pixel so the 2-pixel pen falls inside the viewport.
    painter->drawRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1));
    painter->restore();
}

void TImgView::focusInEvent(QFocusEvent* event) {
    QGraphicsView::focusInEvent(event);
    // drawForeground draws the focus frame only with focus, so a focus change needs a repaint for
    // it to appear or vanish.
    viewport()->update();
}

void TImgView::focusOutEvent(QFocusEvent* event) {
    QGraphicsView::focusOutEvent(event);
    viewport()->update();
}
