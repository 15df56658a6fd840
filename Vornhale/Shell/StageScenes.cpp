/*
 * Builds the widgets that the stage pictures: a drawn main window with title bar and rounded
 * frame, a sheet over such a window, the menu bar panel and the settings. Each scene is a host
 * that owns a navigation and a bridge tying it to the shared model, and the views inside work
 * through that bridge. So the order of destruction matters: views first, then the bridge, then the
 * navigation. Rounded corners are made in two parts, an effect that clips the content and a widget
 * on top that draws the outline.
 */
#include "Vornhale/Shell/StageScenes.hpp"

#include <algorithm>
#include <cmath>

#include <QBoxLayout>
#include <QEvent>
#include <QGraphicsEffect>
#include <QPainter>

#include "Vornhale/Shell/HeaderActions.hpp"
#include "Vornhale/Shell/MainContent.hpp"
#include "Vornhale/Shell/MenuBarPanel.hpp"
#include "Vornhale/Shell/SectionBackButton.hpp"
#include "Vornhale/Shell/SectionTabs.hpp"
#include "Vornhale/Shell/SettingsView.hpp"
#include "Vornhale/Shell/Updater.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/ScrollBars.hpp"

namespace vornhale::shell {

namespace {

// Used for the card's frame and again for its shadow; the two must agree or the shadow shows at
// the corners.
constexpr double sheetRadius = 20;
constexpr double panelRadius = 16;
constexpr double windowOutline = 0.14;
constexpr double cardOutline = 0.10;
constexpr int dimAlpha = 56;     // black at 22 %
constexpr int shadowAlpha = 71;  // black at 28 %
constexpr double shadowBlur = 28;
constexpr double shadowDrop = 14;
constexpr int dotSide = 12;
constexpr int dotSpacing = 8;

// Takes components from 0 to 1 and rounds to the nearest of 255 steps: 0.37 gives 94.35 and so 94,
// 0.34 gives 86.7 and so 87.
QColor srgb(double red, double green, double blue) {
    return QColor(static_cast<int>(std::lround(red * 255)), static_cast<int>(std::lround(green * 255)),
                  static_cast<int>(std::lround(blue * 255)));
}

// One of the title bar's three window dots.
class WindowDot : public QWidget {
public:
    WindowDot(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(dotSide, dotSide); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        // The widget is fixed to a square, so the ellipse is a circle that fills it.
        painter.drawEllipse(QRectF(rect()));
    }

private:
    QColor color_;
};

// The title bar: the dots, the back button and the actions in a row, the tabs centred over it.
class TitleBar : public QWidget {
public:
    TitleBar(ui::ModelBridge& bridge, QWidget* parent) : QWidget(parent) {
        setFixedHeight(WindowFrame::titleBarHeight);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(20, 0, 16, 0);
        row->setSpacing(dotSpacing);
        for (const QColor& color : WindowFrame::dotColors()) row->addWidget(new WindowDot(color, this), 0, Qt::AlignVCenter);
        // The back button keeps 6 points of its own on its leading side.
        auto* back = new QWidget(this);
        // Together with the row's spacing of 8 this leaves 14 points between the last dot and the
        // button.
        auto* padded = new QHBoxLayout(back);
        padded->setContentsMargins(6, 0, 0, 0);
        padded->addWidget(new SectionBackButton(bridge, back));
        row->addWidget(back, 0, Qt::AlignVCenter);
        // Takes up the free width and so pushes the actions to the trailing edge.
        row->addStretch(1);
        row->addWidget(new HeaderActions(bridge, {}, this), 0, Qt::AlignVCenter);
        // Kept out of the row on purpose: in it, the tabs would be centred between their
        // neighbours and not over the whole bar. place() positions them instead.
        tabs_ = new SectionTabs(bridge, this);
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    bool event(QEvent* event) override {
        const bool handled = QWidget::event(event);
        // Tabs whose hint changes ask for a new layout without the bar being resized, so
        // resizeEvent alone would leave them off centre.
        if (event->type() == QEvent::LayoutRequest) place();
        return handled;
    }

private:
    void place() {
        const QSize hint = tabs_->sizeHint();
        // A bar 900 wide with tabs 300 wide puts them at x = 300, whatever room the dots and the
        // actions take.
        tabs_->setGeometry((width() - hint.width()) / 2, (height() - hint.height()) / 2, hint.width(), hint.height());
    }
    SectionTabs* tabs_;
};

// A stack of layers centred on each other: as large as the largest of `sized`, each shown at
// its own fitting size; the other layers fill it.
class CentredStack : public QWidget {
public:
    explicit CentredStack(QWidget* parent = nullptr) : QWidget(parent) {}
    // The stack becomes the layer's parent and owner. Layers added later lie above earlier ones,
    // so the order of the calls is the order of drawing.
    void addLayer(QWidget* layer, bool sized) {
        layer->setParent(this);
        layers_.push_back({layer, sized});
    }
    // Width and height are taken separately: layers of 900 x 600 and 420 x 700 give 900 x 700.
    // Layers that merely fill the stack do not count.
    QSize sizeHint() const override {
        QSize size(0, 0);
        for (const auto& layer : layers_)
            if (layer.sized) size = size.expandedTo(Stage::fittingSize(*layer.widget));
        return size;
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    bool event(QEvent* event) override {
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::LayoutRequest) {
            // Tells the layout around the stack that the hint may have changed. Placing the layers
            // as well covers the case where the stack keeps its size and gets no resize event.
            updateGeometry();
            place();
        }
        return handled;
    }

private:
    struct Layer {
        QWidget* widget;
        bool sized;
    };
    void place() {
        for (const auto& layer : layers_) {
            if (!layer.sized) {
                // A filling layer such as the dim follows the stack's full bounds.
                layer.widget->setGeometry(rect());
                continue;
            }
            const QSize size = Stage::fittingSize(*layer.widget);
            // A layer 420 wide in a stack 900 wide starts at x = 240. One larger than the stack
            // would get a negative origin and stick out evenly on both sides.
            layer.widget->setGeometry((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(),
                                      size.height());
        }
    }
    std::vector<Layer> layers_;
};

// The dim over the window behind a sheet, and the sheet's shadow on it.
class SheetDim : public QWidget {
public:
    // Keeps a reference to the card and reads its geometry at each paint, so the shadow goes where
    // the card was last placed. Both must be children of the same stack, or their coordinates
    // would not match.
    SheetDim(const QWidget& card, QWidget* parent) : QWidget(parent), card_(card) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The same corner radius as the window frame, so that the dim does not darken the clear
        // corners outside a window that fills the stack.
        painter.fillPath(ui::continuousRoundedRect(QRectF(rect()), WindowFrame::radius), QColor(0, 0, 0, dimAlpha));
        // Painted on the dim, below the card in the stack, so the card covers the middle and only
        // the soft rim shows, shifted downwards.
        ui::paintShadow(painter, ui::continuousRoundedRect(QRectF(card_.geometry()), sheetRadius),
                        QColor(0, 0, 0, shadowAlpha), shadowBlur, QPointF(0, shadowDrop));
    }

private:
    const QWidget& card_;
};

// A scene that keeps its own navigation for views that take a bridge.
class BridgedScene : public SceneHost {
public:
    BridgedScene() : SceneHost(std::make_unique<Navigation>()) {
        auto* holder = new QVBoxLayout(this);
        holder->setContentsMargins(0, 0, 0, 0);
        holder->setSpacing(0);
    }
    // Needs the layout the constructor installed; the scene becomes the view's parent.
    void hold(QWidget* view) { layout()->addWidget(view); }
};

} // namespace

// ---- SceneHost

SceneHost::SceneHost(std::unique_ptr<Navigation> navigation, QWidget* parent)
    : QWidget(parent), navigation_(std::move(navigation)),
      bridge_(new ui::ModelBridge(AppModel::shared(), *navigation_, this)) {}

// Must happen here: QWidget's own destructor deletes the children only after the members are gone,
// when the views would still refer to a destroyed navigation.
SceneHost::~SceneHost() { dropChildren(); }

void SceneHost::dropChildren() {
    // A copy: each deletion takes the child out of the list.
    const QObjectList all = children();
    // Widgets only: the bridge is a child too but has to outlive the views that use it, and the
    // layout is left to the base class.
    for (QObject* child : all)
        if (child->isWidgetType()) delete child;
    delete bridge_;
    // Makes a second call harmless: no widgets are left by then, and deleting a null pointer does
    // nothing.
    bridge_ = nullptr;
}

// ---- RoundedFrame

namespace {

// Draws what it is set on only inside a rounded rectangle of the widget's bounds, with smooth
// edges; a cut drawn over the finished picture would punch through whatever lies behind.
class RoundedClip : public QGraphicsEffect {
public:
    RoundedClip(double radius, QObject* parent) : QGraphicsEffect(parent), radius_(radius) {}

protected:
    // Paints the rounded shape into a clear layer, keeps the content only where that shape is, and
    // draws the result in place of the content. What lies behind the widget is not touched.
    void draw(QPainter* painter) override {
        QPoint offset;
        // The picture comes in device coordinates, and `offset` tells where its top-left corner
        // belongs on the device.
        const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::NoPad);
        // Nothing to draw, for instance when the content has no size.
        if (source.isNull()) return;
        const QTransform world = painter->worldTransform();
        QImage layer(source.size(), QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(source.devicePixelRatio());
        layer.fill(Qt::transparent);
        {
            // In a scope of its own, so that this painter has ended before the layer is drawn.
            QPainter onto(&layer);
            onto.setRenderHint(QPainter::Antialiasing);
            // Maps the shape as the widget is mapped, then back by the picture's origin: with a
            // world shift of (40, 30) and an offset of (40, 30) it lands at (0, 0) of the layer.
            onto.setTransform(world * QTransform::fromTranslate(-offset.x(), -offset.y()));
            onto.fillPath(ui::continuousRoundedRect(sourceBoundingRect(Qt::LogicalCoordinates), radius_), Qt::black);
            onto.resetTransform();
            // Each pixel of the content is scaled by the alpha already in the layer: inside the
            // shape it stays whole, outside it vanishes, and on a half-covered edge half of it
            // remains, which makes the edge smooth.
            onto.setCompositionMode(QPainter::CompositionMode_SourceIn);
            onto.drawPixmap(0, 0, source);
        }
        painter->save();
        // The layer is already in device coordinates; with the world transform still set it would
        // be shifted twice.
        painter->setWorldTransform(QTransform());
        painter->drawImage(offset, layer);
        painter->restore();
    }

private:
    double radius_;
};

} // namespace

// Draws only the outline, on top of the content; the clipping itself is RoundedClip's work.
class RoundedFrame::Cut : public QWidget {
public:
    Cut(double radius, const ui::ThemeColor& outline, double opacity, QWidget* parent)
        : QWidget(parent), radius_(radius), outline_(outline), opacity_(opacity) {
        // It covers the whole frame, so without this it would take the clicks meant for the
        // content.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(ui::themeColor(*this, outline_, opacity_), 1));
        painter.setBrush(Qt::NoBrush);
        // A pen 1 point wide lies half on each side of its path. Half a point inwards it stays
        // within the bounds, and the radius shrinks by the same half, from 20 to 19.5, to keep the
        // corners parallel to the edge.
        painter.drawPath(ui::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_ - 0.5));
    }

private:
    double radius_;
    ui::ThemeColor outline_;
    double opacity_;
};

RoundedFrame::RoundedFrame(QWidget* content, double radius, const ui::ThemeColor& outline, double outlineOpacity,
                           std::optional<ui::ThemeColor> background, QWidget* parent)
    : QWidget(parent), content_(content), radius_(radius), background_(std::move(background)) {
    auto* holder = new QVBoxLayout(this);
    holder->setContentsMargins(0, 0, 0, 0);
    holder->setSpacing(0);
    holder->addWidget(content_);
    // Exactly as large as the content wants: a frame never stretches what it holds.
    holder->setSizeConstraint(QLayout::SetFixedSize);
    // Set on the content and not on the frame, so that neither the background nor the outline is
    // clipped. The content owns the effect.
    content_->setGraphicsEffect(new RoundedClip(radius, content_));
    ui::setRoundedCorners(*this, radius);
    cut_ = new Cut(radius, outline, outlineOpacity, this);
    cut_->raise();
}

void RoundedFrame::paintEvent(QPaintEvent*) {
    // Without a background nothing is painted below the content, and its clear parts stay clear in
    // the picture.
    if (!background_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(ui::continuousRoundedRect(QRectF(rect()), radius_), ui::themeColor(*this, *background_));
}

void RoundedFrame::resizeEvent(QResizeEvent*) {
    // The outline is not in the layout, so it has to follow the frame's size by hand.
    cut_->setGeometry(rect());
    cut_->raise();
}

// The constructor adds the content before the outline exists, hence the check for null.
bool RoundedFrame::event(QEvent* event) {
    // A child added later would stack over the outline.
    if (event->type() == QEvent::ChildAdded && cut_ != nullptr) cut_->raise();
    return QWidget::event(event);
}

// ---- WindowFrame

const std::vector<QColor>& WindowFrame::dotColors() {
    // Built on the first call and kept. The title bar adds the dots in this order, from the
    // leading edge.
    static const std::vector<QColor> colors{srgb(1, 0.37, 0.34), srgb(1, 0.74, 0.18), srgb(0.16, 0.78, 0.25)};
    return colors;
}

WindowFrame::WindowFrame(std::unique_ptr<Navigation> navigation, const SectionViews& views, QSize size, QWidget* parent)
    : SceneHost(std::move(navigation), parent) {
    auto* inside = new QWidget;
    auto* column = new QVBoxLayout(inside);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The bridge belongs to the base class and is already built here, so the children can take it
    // at once.
    titleBar_ = new TitleBar(bridge(), inside);
    content_ = new MainContent(bridge(), views, inside);
    column->addWidget(titleBar_);
    // The only stretch in the column: the content gets all the height the fixed title bar leaves.
    column->addWidget(content_, 1);
    // The rounded frame takes exactly its content's size, so fixing it here makes the frame as
    // large as the scene itself, which is fixed to the same size below.
    inside->setFixedSize(size);
    auto* holder = new QVBoxLayout(this);
    holder->setContentsMargins(0, 0, 0, 0);
    holder->addWidget(new RoundedFrame(inside, radius, ui::Ink(), windowOutline, ui::Canvas(), this));
    setFixedSize(size);
}

// Called here as well, so that the views go while the object is still a whole WindowFrame; the
// base destructor then finds none left.
WindowFrame::~WindowFrame() { dropChildren(); }

// ---- StageScenes

WindowFrame* StageScenes::windowScene(const SectionViews& views, std::unique_ptr<Navigation> navigation, QSize size) {
    return new WindowFrame(std::move(navigation), views, size);
}

QWidget* StageScenes::windowScene(const SectionViews& views, Navigation::Section section,
                                  std::optional<std::string> folder, std::optional<std::string> storage, QSize size) {
    // The preset navigation moves into the frame, so every scene has its own and choices in one do
    // not reach another.
    return windowScene(views, Stage::navigation(section, std::move(folder), std::move(storage)), size);
}

QWidget* StageScenes::sheetScene(const SectionViews& views, Navigation::Section section,
                                 const std::function<QWidget*(ui::ModelBridge& bridge)>& sheet) {
    auto* scene = new BridgedScene;
    auto* stack = new CentredStack;
    scene->hold(stack);
    // The sheet works on the outer scene's bridge, while the window behind it has a bridge and a
    // navigation of its own.
    auto* card = new RoundedFrame(sheet(scene->bridge()), sheetRadius, ui::Ink(), cardOutline, ui::Canvas());
    // Bottom to top: the window, the dim over it, the card over both. The dim does not count for
    // the size, so the stack is as large as the window and the card need.
    stack->addLayer(windowScene(views, section), true);
    stack->addLayer(new SheetDim(*card, stack), false);
    stack->addLayer(card, true);
    return scene;
}

QWidget* StageScenes::bareMenuBarPanel() {
    auto* scene = new BridgedScene;
    // The panel as it is, without clip or outline; its callback does nothing, since the scene has
    // no window to open.
    scene->hold(new MenuBarPanel(scene->bridge(), [](const std::optional<std::string>&, const std::optional<std::string>&) {}));
    return scene;
}

QWidget* StageScenes::panelScene() {
    auto* scene = new BridgedScene;
    auto* panel = new MenuBarPanel(scene->bridge(), [](const std::optional<std::string>&, const std::optional<std::string>&) {});
    // No background here: the frame adds only the clip and the outline to what the panel paints
    // itself.
    scene->hold(new RoundedFrame(panel, panelRadius, ui::Ink(), cardOutline, std::nullopt));
    return scene;
}

QWidget* StageScenes::settingsScene() {
    auto* scene = new BridgedScene;
    auto* settings = new SettingsView(scene->bridge(), Updater::shared());
    scene->hold(new RoundedFrame(settings, panelRadius, ui::Ink(), cardOutline, std::nullopt));
    return scene;
}

std::vector<Scene> StageScenes::stabilityScenes(const SectionViews& views) {
    using S = Navigation::Section;
    // The functions below run later and copy this pointer, not the views, so the views must live
    // until the last scene is made.
    const SectionViews* shown = &views;
    // The names end up in the stability report's image files, as in
    // "stability-folder-page-busy.png", so they must be unique and fit for a file name. Only the
    // two page scenes preselect an entry, a folder or a storage.
    return {
        {"folders", [shown] { return windowScene(*shown, S::folders); }},
        {"folder-page", [shown] { return windowScene(*shown, S::folders, "demo-footage"); }},
        {"storage", [shown] { return windowScene(*shown, S::storage); }},
        {"storage-page", [shown] { return windowScene(*shown, S::storage, std::nullopt, "demo-nas"); }},
        {"activity", [shown] { return windowScene(*shown, S::activity); }},
        {"panel", [] { return bareMenuBarPanel(); }},
    };
}

} // namespace vornhale::shell
