/*
 * Covers a window with a child overlay that dims it and holds, nested in this order, a scroll
 * area, a stage that paints the shadow, a card that paints the background, and the sheet. No list
 * of sheets is kept: the shown one is found by searching the window's children for an overlay that
 * is not hidden. Dismissing hides the overlay at once but deletes it later, so hidden means gone.
 * That lets the dismiss handler present the next sheet while the old overlay still waits for
 * deletion.
 */
#include "Vornhale/UI/SheetHost.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QGridLayout>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/ScrollBars.hpp"

namespace vornhale::ui {

namespace {

constexpr const char* keyScopeProperty = "vornhaleKeyScope";
constexpr double radius = 20;
constexpr double shadowBlur = 28;
constexpr double shadowDrop = 14;
constexpr int stageMargin = 48; // room for the shadow around a sheet that scrolls

// Canvas under the sheet, clipped to the radius.
class SheetCard : public QWidget {
public:
    SheetCard(QWidget* sheet, QWidget* parent) : QWidget(parent) {
        auto* holder = new QVBoxLayout(this);
        holder->setContentsMargins(0, 0, 0, 0);
        holder->addWidget(sheet);
        // Holds the card at its size hint, so it follows a sheet that grows or shrinks; the stage
        // then sees the card's resize.
        holder->setSizeConstraint(QLayout::SetFixedSize);
        outline_ = new Outline(this);
        setRoundedCorners(*this, radius);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), radius), themeColor(*this, Canvas()));
    }
    void resizeEvent(QResizeEvent*) override {
        outline_->setGeometry(rect());
        outline_->raise();
    }

private:
    // The outline above whatever the sheet paints, so that nothing covers it at the edge.
    class Outline : public QWidget {
    public:
        // It covers the whole card and would otherwise take the clicks meant for the sheet.
        explicit Outline(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(themeColor(*this, Line()), 1));
            painter.setBrush(Qt::NoBrush);
            // A pen 1 wide is centred on its path, so the half-point inset keeps the line inside
            // the card; the radius drops to 19.5 to stay parallel to the edge.
            painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
        }
    };
    Outline* outline_;
};

// What scrolls: the card centred, with its shadow around it.
class SheetStage : public QWidget {
public:
    explicit SheetStage(QWidget* sheet) {
        auto* grid = new QGridLayout(this);
        grid->setContentsMargins(stageMargin, stageMargin, stageMargin, stageMargin);
        card_ = new SheetCard(sheet, this);
        grid->addWidget(card_, 0, 0, Qt::AlignCenter);
        card_->installEventFilter(this);
    }
    QWidget* card() const { return card_; }

protected:
    // A sheet that grows or shrinks once its content came moves its card and shadow: the
    // shadow reaches beyond what the card covered, and its old place is drawn again too.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == card_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) update();
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect card = card_->geometry();
        const double ratio = devicePixelRatioF();
        // 28 * 1.5 + 1 gives 43 points of room on each side for the blur to fade out. A 400x300
        // card at ratio 2 needs 486x400 points, with the drop added below, and so a 972x800
        // pixmap.
        const double reach = std::ceil(shadowBlur * 1.5) + 1;
        // The blur is costly; sheets come again and again at the same few sizes.
        const QString key = QStringLiteral("vornhale-sheet-shadow:%1x%2@%3").arg(card.width()).arg(card.height()).arg(ratio);
        QPixmap shadow;
        // The key holds only size and ratio because colour, radius, blur and drop are constants;
        // one that becomes variable must join the key, or a wrong shadow is reused.
        if (!QPixmapCache::find(key, &shadow)) {
            const QSizeF area(card.width() + 2 * reach, card.height() + 2 * reach + shadowDrop);
            shadow = QPixmap(static_cast<int>(std::ceil(area.width() * ratio)), static_cast<int>(std::ceil(area.height() * ratio)));
            shadow.setDevicePixelRatio(ratio);
            shadow.fill(Qt::transparent);
            QPainter onto(&shadow);
            paintShadow(onto, continuousRoundedRect(QRectF(reach, reach, card.width(), card.height()), radius),
                        QColor(0, 0, 0, 71), shadowBlur, QPointF(0, shadowDrop));
            onto.end();
            // The local pixmap is drawn even when the cache does not keep it; the next paint then
            // blurs again.
            QPixmapCache::insert(key, shadow);
        }
        // The card's corner lies at (reach, reach) inside the pixmap, so this offset puts the
        // shadow under the card.
        painter.drawPixmap(QPointF(card.left() - reach, card.top() - reach), shadow);
    }

private:
    SheetCard* card_;
};

class SheetOverlay : public QWidget {
public:
    // The window's focus widget is noted here, before the sheet can take the focus, so that
    // dismiss() can give it back.
    SheetOverlay(QWidget& window, QWidget* sheet, std::function<void()> onDismiss)
        : QWidget(&window), window_(window), sheet_(sheet), onDismiss_(std::move(onDismiss)),
          behindFocus_(window.focusWidget()) {
        setProperty(keyScopeProperty, true);
        // Also holds back moves and wheel turns, which the empty handlers below do not cover.
        setAttribute(Qt::WA_NoMousePropagation);
        setFocusPolicy(Qt::StrongFocus);
        auto* fill = new QVBoxLayout(this);
        fill->setContentsMargins(0, 0, 0, 0);
        scroll_ = new QScrollArea(this);
        scroll_->setFrameShape(QFrame::NoFrame);
        // The stage fills the viewport while there is room, which lets its grid centre the card,
        // and scrolls once its minimum size is larger.
        scroll_->setWidgetResizable(true);
        useThemedScrollBars(*scroll_);
        scroll_->setAutoFillBackground(false);
        scroll_->viewport()->setAutoFillBackground(false);
        auto* stage = new SheetStage(sheet);
        scroll_->setWidget(stage);
        // Set after setWidget, which turns it on: the dimmed window shows around the sheet.
        stage->setAutoFillBackground(false);
        fill->addWidget(scroll_);
        window.installEventFilter(this);
        setGeometry(window.rect());
        raise();
        show();
        // Checked after show(), since a sheet may focus one of its own fields while it is being
        // shown; that choice is kept.
        if (!focusInSheet()) focusFirst();
    }

    QWidget* sheet() const { return sheet_; }

    // The order matters. Hiding comes first so that lookups no longer find this overlay, and focus
    // returns before the handler runs, so a sheet presented there notes the right widget behind
    // it. Deletion is deferred because the call may come from a button inside the sheet whose
    // click is still being handled.
    void dismiss() {
        window_.removeEventFilter(this);
        hide();
        if (behindFocus_) behindFocus_->setFocus(Qt::OtherFocusReason);
        deleteLater();
        // Taken out first: the handler may present the next sheet.
        std::function<void()> onDismiss = std::move(onDismiss_);
        // A moved-from std::function has no specified state; clearing it makes sure the handler
        // cannot run twice.
        onDismiss_ = nullptr;
        if (onDismiss) onDismiss();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The overlay is in no layout of the window, so it follows the size by hand.
        if (watched == &window_ && event->type() == QEvent::Resize) setGeometry(window_.rect());
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0, 0, 0, 56));
    }

    // The clicks meant for the window behind end here.
    void mousePressEvent(QMouseEvent*) override {}
    void mouseReleaseEvent(QMouseEvent*) override {}
    void mouseDoubleClickEvent(QMouseEvent*) override {}

    // Tab and Backtab go round the sheet's own focusable widgets.
    bool focusNextPrevChild(bool next) override {
        const QList<QWidget*> chain = tabChain();
        // Returning true keeps the focus where it is; false would report that no widget was found.
        if (chain.isEmpty()) return true;
        const qsizetype at = chain.indexOf(QApplication::focusWidget());
        const qsizetype count = chain.size();
        // With three widgets, Tab from 2 goes to (2 + 1) % 3 = 0 and Backtab from 0 to (0 + 2) % 3
        // = 2. Focus outside the chain gives -1 and enters at the first or last.
        const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
        chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }

private:
    QList<QWidget*> tabChain() const {
        QList<QWidget*> chain;
        // The focus chain is a ring through the window's widgets, so the walk ends on coming back
        // to the overlay. Visibility is judged relative to the sheet, whether or not the window
        // itself is on screen.
        for (QWidget* widget = nextInFocusChain(); widget && widget != this; widget = widget->nextInFocusChain())
            if (sheet_->isAncestorOf(widget) && (widget->focusPolicy() & Qt::TabFocus) && widget->isVisibleTo(sheet_) &&
                widget->isEnabled())
                chain.append(widget);
        return chain;
    }
    bool focusInSheet() const {
        const QWidget* focused = window_.focusWidget();
        return focused && sheet_->isAncestorOf(focused);
    }
    void focusFirst() {
        const QList<QWidget*> chain = tabChain();
        if (!chain.isEmpty()) chain.front()->setFocus(Qt::OtherFocusReason);
        else setFocus(Qt::OtherFocusReason);
    }

    QWidget& window_;
    QWidget* sheet_;
    QScrollArea* scroll_;
    std::function<void()> onDismiss_;
    // The widget behind may be deleted while the sheet is up; the pointer then reads null and no
    // focus is returned.
    QPointer<QWidget> behindFocus_;
};

SheetOverlay* overlayOf(const QWidget& window) {
    // isHidden() tells an explicit hide() from a window that is merely not shown, which still has
    // its sheet.
    for (QObject* child : window.children())
        if (auto* overlay = dynamic_cast<SheetOverlay*>(child); overlay && !overlay->isHidden()) return overlay;
    return nullptr;
}

} // namespace

void SheetHost::present(QWidget& window, QWidget* sheet, std::function<void()> onDismiss) {
    // The old sheet goes first, so its handler runs and the focus is back in the window before the
    // new overlay notes it.
    dismiss(window);
    new SheetOverlay(window, sheet, std::move(onDismiss));
}

QWidget* SheetHost::presented(const QWidget& window) {
    const SheetOverlay* overlay = overlayOf(window);
    return overlay ? overlay->sheet() : nullptr;
}

bool SheetHost::dismiss(QWidget& window) {
    SheetOverlay* overlay = overlayOf(window);
    if (overlay == nullptr) return false;
    overlay->dismiss();
    return true;
}

bool SheetHost::dismissContaining(const QWidget& inside) {
    // Climbs from the widget to the nearest overlay not yet dismissed, so a second call from the
    // same sheet returns false.
    for (QWidget* up = inside.parentWidget(); up; up = up->parentWidget())
        if (auto* overlay = dynamic_cast<SheetOverlay*>(up); overlay && !overlay->isHidden()) {
            overlay->dismiss();
            return true;
        }
    return false;
}

} // namespace vornhale::ui
