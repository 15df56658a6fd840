/*
 * Shows running transfers as a strip of lanes above a scrolling history of events grouped by day.
 * Transfers are read on model changes and on poll ticks, lanes_ assigns them to lanes, and
 * placeLanes lays these out. Events are loaded when the view appears and again after every
 * reloadEvery ticks: at the top of the history they replace the list, while further down they wait
 * behind a button until it is clicked or the top is reached. The fades and slides pair an animated
 * value with a frame timer that stops once the value has settled.
 */
#include "Vornhale/Views/ActivityView.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <unicode/calendar.h>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/ScrollBars.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/EventRow.hpp"
#include "Vornhale/Views/LaneCell.hpp"
#include "Vornhale/Views/QuietScroller.hpp"
#include "Vornhale/Views/TransferRow.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr int inset = 24;
constexpr double laneSpring = 0.3;
constexpr double newerSpring = 0.2;
constexpr int dayTitleHeight = 30; // a 28-point box and 2 below
constexpr int listBottom = 20;

QFont titleFont() { return systemFont(22, FontWeight::semibold, FontDesign::serif); }

// The button that shows the waiting entries: the arrow, then how many.
class NewerButton : public AppButton {
public:
    explicit NewerButton(QWidget* parent)
        : AppButton(QString(), {.kind = AppButtonStyle::Kind::soft, .compact = true, .fades = true}, parent) {
        setToolTip(QStringLiteral("Show what has happened since"));
    }
    double opacity() const { return opacity_; }
    void setOpacity(double opacity) {
        if (opacity == opacity_) return;
        opacity_ = opacity;
        update();
    }

protected:
    // Drawn whole into a layer that is then laid down at the fade's opacity.
    void paintEvent(QPaintEvent* event) override {
        if (opacity_ <= 0) return;
        // render() below calls this method again for the same widget. layering_ sends that inner
        // call to the plain button painting; without it the two would call each other endlessly.
        if (opacity_ >= 1 || layering_) {
            AppButton::paintEvent(event);
            return;
        }
        const double ratio = devicePixelRatioF();
        // The layer is sized in device pixels so that the text stays sharp: a button of 100 by 30
        // at a ratio of 2 gets an image of 200 by 60.
        QImage layer(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(ratio);
        layer.fill(Qt::transparent);
        layering_ = true;
        render(&layer, QPoint(), QRegion(), QWidget::RenderFlags());
        layering_ = false;
        QPainter painter(this);
        painter.setOpacity(opacity_);
        painter.drawImage(QPointF(0, 0), layer);
    }

    QSizeF contentSize() const override {
        const QSizeF text = AppButton::contentSize();
        // The symbol and a gap of 5 go before the text, so a text 40 wide asks for 57.
        // paintContent moves the text by the same 17.
        return {text.width() + symbolSize() + 5, text.height()};
    }
    void paintContent(QPainter& painter, const QRectF& area) override {
        drawSymbol(painter, QRectF(area.left(), area.top(), symbolSize(), area.height()), "arrow.up", symbolSize(),
                   labelColor());
        AppButton::paintContent(painter, area.adjusted(symbolSize() + 5, 0, 0, 0));
    }

private:
    static double symbolSize() { return 12; }
    // Starts at 0, as newerFade_ does, so the button stays unpainted until entries wait.
    double opacity_ = 0;
    bool layering_ = false;
};

// A day's title over its events, at the bottom of its box.
class DayTitle : public QWidget {
public:
    explicit DayTitle(QWidget* parent) : QWidget(parent) { setFixedHeight(dayTitleHeight); }
    void setTitle(const QString& title) {
        // place() sets titles again on every scroll step, so an unchanged one must not cost a
        // repaint or an accessibility update.
        if (title == title_) return;
        title_ = title;
        setAccessibility(*this, {.label = title, .role = AccessibleRole::heading});
        update();
    }
    const QString& title() const { return title_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QFont font = systemFont(13, FontWeight::medium);
        const QFontMetricsF metrics(font);
        painter.setFont(font);
        painter.setPen(themeColor(*this, InkSecondary()));
        // With a descent of 3 the baseline is at 25, and the tails of the letters end at 28, the
        // bottom of the box.
        painter.drawText(QPointF(0, dayTitleHeight - 2 - metrics.descent()), title_);
    }

private:
    QString title_;
};

// A panel filled with a theme colour, rounded when given a radius.
class Filled : public QWidget {
public:
    Filled(const ThemeColor& color, double opacity, double radius, QWidget* parent)
        : QWidget(parent), color_(color), opacity_(opacity), radius_(radius) {}
    // Drawn at this share of its opacity while it comes or goes.
    void setShare(double share) {
        if (share == share_) return;
        // The share multiplies the panel's own opacity: the empty card at 0.03 with a share of 0.5
        // is filled at 0.015.
        share_ = share;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (radius_ > 0)
            painter.fillPath(continuousRoundedRect(QRectF(rect()), radius_), themeColor(*this, color_, opacity_ * share_));
        else
            painter.fillRect(rect(), themeColor(*this, color_, opacity_ * share_));
    }

private:
    ThemeColor color_;
    double opacity_;
    double radius_;
    double share_ = 1;
};

// A wrapping text in a theme colour; texts of the system's own, never markup.
ThemedLabel* textLabel(const QString& text, const QFont& font, const ThemeColor& color, QWidget* parent) {
    auto* label = new ThemedLabel(QString(), font, color, parent);
    // The label is made empty and filled here, so its format is already plain text when the text
    // arrives.
    setVerbatimText(*label, text);
    label->setWordWrap(true);
    return label;
}

} // namespace

// "Moving now" with the number of transfers on its baseline, over a steady "000".
class ActivityView::NowHeader : public QWidget {
public:
    explicit NowHeader(QWidget* parent) : QWidget(parent) {
        setFixedHeight(30);
        setAccessibility(*this, {.label = QStringLiteral("Moving now"), .role = AccessibleRole::heading});
    }
    void setCount(const QString& count) {
        if (count == count_) return;
        count_ = count;
        setAccessibility(*this, {.label = QStringLiteral("Moving now"), .value = count, .role = AccessibleRole::heading});
        update();
    }
    const QString& count() const { return count_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QFont title = titleFont();
        const QFont figure = monospacedDigits(systemFont(13));
        const QFontMetricsF titleMetrics(title);
        // One baseline serves both texts although their fonts differ in size. In the height of 30,
        // a title font 26 high with an ascent of 21 gives 2 + 21 = 23.
        const double baseline = (height() - titleMetrics.height()) / 2 + titleMetrics.ascent();
        painter.setFont(title);
        painter.setPen(themeColor(*this, Ink()));
        painter.drawText(QPointF(0, baseline), QStringLiteral("Moving now"));
        painter.setFont(figure);
        painter.setPen(themeColor(*this, InkSecondary()));
        painter.drawText(QPointF(titleMetrics.horizontalAdvance(QStringLiteral("Moving now")) + 10, baseline), count_);
    }

private:
    QString count_;
};

// The sideways strip of lane cells, masked so that an edge fades where more lanes lie beyond it.
class ActivityView::LaneStripArea : public QScrollArea {
public:
    LaneStripArea(ActivityView& view, QWidget* parent) : QScrollArea(parent), view_(view) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        useThemedScrollBars(*this);
        // placeLanes sizes the content itself; a resizable widget would be stretched to the
        // viewport instead.
        setWidgetResizable(false);
        viewport()->setAutoFillBackground(false);
        content_ = new QWidget;
        content_->setAutoFillBackground(false);
        scroller_ = new QuietScroller(content_);
        setWidget(content_);
        content_->setAutoFillBackground(false); // the scroll area fills what it is given
        // One effect carries both the fade of the whole strip, through its opacity, and the fading
        // edges, through its mask.
        fade_ = new QGraphicsOpacityEffect(viewport());
        fade_->setOpacity(1);
        viewport()->setGraphicsEffect(fade_);
        connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { report(); });
        connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] { report(); });
    }
    QWidget* content() const { return content_; }
    QuietScroller* scroller() const { return scroller_; }
    void setShare(double share) { fade_->setOpacity(share); }
    std::vector<LaneCell*>& cells() { return cells_; }
    // The strip's scroll geometry and the mask that follows from it.
    void report() {
        const Strip now{double(horizontalScrollBar()->value()), double(content_->width()), double(viewport()->width())};
        // Runs on every scroll step, so the mask is rebuilt just when the geometry differs.
        // maskedWidth_ starts at -1, which lets the first call through whatever strip_ holds.
        if (now == view_.strip_ && maskedWidth_ == viewport()->width()) return;
        view_.strip_ = now;
        maskedWidth_ = viewport()->width();
        // Keeps the division below defined while the viewport has no width.
        const double width = std::max(1.0, now.visible);
        QLinearGradient mask(0, 0, width, 0);
        // The stops are fractions of the width: a fadeWidth of 20 in a viewport of 400 would give
        // 0.05. The limit of 0.5 keeps the two inner stops from crossing in a narrow viewport.
        const double edge = std::min(0.5, fadeWidth / width);
        // Just the alpha of the mask counts: opaque black shows the lanes and transparent black
        // hides them.
        mask.setColorAt(0, leadingFades(now) ? QColor(0, 0, 0, 0) : QColor(0, 0, 0));
        mask.setColorAt(edge, QColor(0, 0, 0));
        mask.setColorAt(1 - edge, QColor(0, 0, 0));
        mask.setColorAt(1, trailingFades(now) ? QColor(0, 0, 0, 0) : QColor(0, 0, 0));
        fade_->setOpacityMask(QBrush(mask));
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        report();
    }

private:
    ActivityView& view_;
    QWidget* content_;
    QuietScroller* scroller_;
    QGraphicsOpacityEffect* fade_;
    int maskedWidth_ = -1;
    std::vector<LaneCell*> cells_;
};

// The history on Surface: day titles and event rows at fixed heights, built only in and near
// the viewport and handed to other entries as it scrolls.
class ActivityView::HistoryList : public QAbstractScrollArea {
public:
    HistoryList(ActivityView& view, ModelBridge& bridge, UiClock& clock, QWidget* parent)
        : QAbstractScrollArea(parent), view_(view), bridge_(bridge), clock_(clock), arrival_(Motion::spring(laneSpring), clock),
          frames_([this] { step(); }, clock) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        useThemedScrollBars(*this);
        viewport()->setAutoFillBackground(false);
        verticalScrollBar()->setSingleStep(EventRow::columnsHeight / 2);
        arrival_.setValue(1);
        connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
            view_.topChanged(value <= atTopLimit);
        });
    }

    // Turns the entries into a flat list of items with fixed positions and leaves the widgets to
    // place(). With rows 40 high, a day of two entries has its title at 0 and rows at 30 and 70; a
    // second day of one entry has its title at 110 and its row at 140, and the total is 180 + 20 =
    // 200.
    void setEntries(const std::vector<Entry>& entries, bool animated) {
        // The old ids have to be gathered first, because the items point by index into the entries
        // about to be replaced.
        std::set<std::string> before;
        for (const Item& item : items_)
            if (item.entry >= 0) before.insert(entries_[std::size_t(item.entry)].id());
        // resizeEvent passes entries_ itself, which a vector's assignment leaves intact. The code
        // below reads entries_ and not the argument.
        entries_ = entries;
        items_.clear();
        int y = 0;
        const bool columns = rowColumns(width());
        const int rowHeight = columns ? EventRow::columnsHeight : EventRow::stackedHeight;
        // days() gives back copies of the entries, so the id is what leads from a copy to its
        // index in entries_. Were an id to occur twice, the later index would win.
        std::map<std::string, std::size_t> index;
        for (std::size_t i = 0; i < entries_.size(); ++i) index[entries_[i].id()] = i;
        for (const DayGroup& group : days(entries_)) {
            items_.push_back({-1, y, dayTitleHeight, dayTitle(group.day)});
            y += dayTitleHeight;
            for (const Entry& entry : group.entries) {
                items_.push_back({int(index[entry.id()]), y, rowHeight, {}});
                y += rowHeight;
            }
        }
        total_ = y + listBottom;
        // Rows still fading in from an earlier change are dropped from the set, and place() then
        // gives them full opacity.
        arriving_.clear();
        // When nothing was listed before, every row would count as new, so the first filling
        // appears without a fade.
        if (animated && !before.empty()) {
            for (const Entry& entry : entries_)
                if (!before.count(entry.id())) arriving_.insert(entry.id());
            if (!arriving_.empty()) {
                arrival_.setValue(0);
                arrival_.animateTo(1);
                frames_.start(1.0 / 60, true);
            }
        }
        place();
    }
    void configChanged() {
        // Hidden rows can be passed over, since place() gives a row its entry again before showing
        // it.
        for (EventRow* row : rows_)
            if (row->isVisible()) row->configChanged();
    }
    std::vector<EventRow*> shown() const {
        std::vector<EventRow*> found;
        for (EventRow* row : rows_)
            if (row->isVisible()) found.push_back(row);
        // rows_ keeps the order in which rows were made, and reuse breaks its tie to the order on
        // screen.
        std::sort(found.begin(), found.end(), [](EventRow* a, EventRow* b) { return a->y() < b->y(); });
        return found;
    }
    std::vector<DayTitle*> shownTitles() const {
        std::vector<DayTitle*> found;
        for (DayTitle* title : titles_)
            if (title->isVisible()) found.push_back(title);
        return found;
    }

protected:
    // The rows and titles are child widgets that paint themselves, and the background is that of
    // the panel behind.
    void paintEvent(QPaintEvent*) override {}
    void resizeEvent(QResizeEvent* event) override {
        QAbstractScrollArea::resizeEvent(event);
        const bool columns = rowColumns(width());
        // Crossing the width limit changes the row height and with it every position below the
        // first row, so the items are laid out again. Otherwise the positions hold and placing the
        // widgets is enough.
        if (!items_.empty() && columns != laidColumns_)
            setEntries(entries_, false);
        else
            place();
    }
    // The widgets stand in viewport coordinates, so scrolling means placing them again with the
    // new offset.
    void scrollContentsBy(int, int) override { place(); }

private:
    struct Item {
        int entry; // index into entries_, or -1 for a day title
        // Measured from the top of the whole list, not of the viewport; place() subtracts the
        // scroll offset.
        int y;
        int height;
        QString title;
    };

    void step() {
        // The value is applied before the check for the end, so the frame in which the animation
        // ends reaches the rows too.
        for (EventRow* row : rows_)
            if (row->isVisible() && arriving_.count(row->entry().id())) row->setOpacity(arrival_.value());
        if (!arrival_.isRunning()) {
            frames_.stop();
            arriving_.clear();
        }
    }

    // Gives widgets to the items in and near the viewport in three steps: collect the ids wanted
    // there, keep the rows that already show one of them, and hand the remaining rows to the items
    // still without one. Keeping matching rows means a small scroll mostly moves widgets and does
    // not refill them.
    void place() {
        const int height = viewport()->height();
        verticalScrollBar()->setPageStep(height);
        // The range is set before the value is read, because a shrinking list can pull the value
        // down with it. A list of 500 in a viewport of 400 scrolls from 0 to 100; one shorter than
        // the viewport has the range 0 to 0.
        verticalScrollBar()->setRange(0, std::max(0, total_ - height));
        const int offset = verticalScrollBar()->value();
        const bool columns = rowColumns(width());
        laidColumns_ = columns;
        const int width = std::max(0, viewport()->width() - 2 * inset);
        // Rows within one screen beyond either edge are built, so that a small scroll finds them made.
        const int from = offset - height;
        // With an offset of 1000 and a height of 600, items between 400 and 2200 get widgets.
        const int to = offset + 2 * height;
        std::map<std::string, EventRow*> kept;
        std::vector<EventRow*> spare;
        std::set<std::string> wanted;
        for (const Item& item : items_)
            if (item.entry >= 0 && item.y + item.height > from && item.y < to)
                wanted.insert(entries_[std::size_t(item.entry)].id());
        for (EventRow* row : rows_) {
            const std::string id = row->entry().id();
            // A hidden row still holds its last entry, so the property and not the id tells
            // whether it is in use. A second row with the same id becomes spare.
            if (row->property("vornhaleBuilt").toBool() && wanted.count(id) && !kept.count(id))
                kept[id] = row;
            else
                spare.push_back(row);
        }
        std::size_t nextTitle = 0;
        for (const Item& item : items_) {
            // This must pick the same rows as the test that filled wanted. A row kept there but
            // skipped here would be neither moved nor hidden.
            if (item.y + item.height <= from || item.y >= to) continue;
            if (item.entry < 0) {
                // Titles are reused by their order and not by their day, since setting the text is
                // all it takes to change one.
                if (nextTitle == titles_.size()) titles_.push_back(new DayTitle(viewport()));
                DayTitle* title = titles_[nextTitle++];
                title->setTitle(item.title);
                title->setGeometry(inset, item.y - offset, width, item.height);
                title->show();
                continue;
            }
            const Entry& entry = entries_[std::size_t(item.entry)];
            EventRow* row = nullptr;
            if (const auto found = kept.find(entry.id()); found != kept.end()) {
                row = found->second;
            } else if (!spare.empty()) {
                row = spare.back();
                spare.pop_back();
            } else {
                row = new EventRow(bridge_.model(), viewport(), clock_);
                rows_.push_back(row);
            }
            row->setProperty("vornhaleBuilt", true);
            row->setEntry(entry, columns);
            // A row scrolled into reach during the fade joins it at the current value.
            row->setOpacity(arriving_.count(entry.id()) ? arrival_.value() : 1);
            row->setGeometry(inset, item.y - offset, width, item.height);
            row->show();
        }
        // Left-over rows are hidden and stay in rows_ for later use, so the pool grows to the
        // largest number needed at once and doesn't shrink.
        for (EventRow* row : spare) {
            row->setProperty("vornhaleBuilt", false);
            row->hide();
        }
        for (std::size_t i = nextTitle; i < titles_.size(); ++i) titles_[i]->hide();
    }

    ActivityView& view_;
    ModelBridge& bridge_;
    UiClock& clock_;
    std::vector<Entry> entries_;
    std::vector<Item> items_;
    int total_ = 0;
    bool laidColumns_ = true;
    std::vector<EventRow*> rows_;
    std::vector<DayTitle*> titles_;
    std::set<std::string> arriving_;
    Animation arrival_;
    UiTimer frames_;
};

ActivityView::ActivityView(ModelBridge& bridge, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), clock_(clock), poll_([this] { poll(); }, clock),
      newerFade_(Motion::spring(newerSpring), clock), presence_(Motion::spring(laneSpring), clock),
      presenceFrames_([this] {
          // As in the other frame callbacks here, the value is applied before the timer may stop,
          // so the last frame is not lost.
          showPresence();
          if (!presence_.isRunning()) presenceFrames_.stop();
      }, clock),
      slide_(Motion::spring(laneSpring), clock), slideFrames_([this] {
          positionLanes();
          if (!slide_.isRunning()) slideFrames_.stop();
      }, clock),
      frames_([this] {
          // The destructor sets the pointer to null before the button is deleted.
          if (newerButton_) static_cast<NewerButton*>(newerButton_)->setOpacity(newerFade_.value());
          if (!newerFade_.isRunning()) frames_.stop();
      }, clock) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The now part.
    auto* now = new QWidget(this);
    landmark(now, "activity-now");
    auto* nowColumn = new QVBoxLayout(now);
    nowColumn->setContentsMargins(inset, 0, inset, 2);
    nowColumn->setSpacing(0);
    auto* headerBox = new QWidget(now);
    auto* headerPad = new QVBoxLayout(headerBox);
    headerPad->setContentsMargins(0, 8, 0, 12);
    nowHeader_ = new NowHeader(headerBox);
    landmark(nowHeader_, "activity-now-header");
    headerPad->addWidget(nowHeader_);
    nowColumn->addWidget(headerBox);
    // This box has no layout: the strip and the empty card overlap in it so that they can
    // cross-fade, and placeLanes sets their geometry.
    stripArea_ = new QWidget(now);
    stripArea_->setFixedHeight(stripHeight);
    laneStrip_ = new LaneStripArea(*this, stripArea_);
    emptyCard_ = new Filled(Ink(), 0.03, 14, stripArea_);
    auto* card = new QVBoxLayout(emptyCard_);
    card->setContentsMargins(16, 0, 16, 0);
    card->setSpacing(4);
    card->addStretch(1);
    emptyCardTitle_ = textLabel(QStringLiteral("Nothing is moving"), systemFont(14, FontWeight::medium), Ink(), emptyCard_);
    card->addWidget(emptyCardTitle_);
    auto* cardMessage = textLabel(QString(), systemFont(13), InkSecondary(), emptyCard_);
    // Room for two lines, rounded up: a line spacing of 16.5 gives 33.
    cardMessage->setMaximumHeight(int(std::ceil(QFontMetricsF(systemFont(13)).lineSpacing() * 2)));
    emptyCardMessage_ = cardMessage;
    card->addWidget(cardMessage);
    card->addStretch(1);
    nowColumn->addWidget(stripArea_);
    column->addWidget(now);

    // The history part.
    historyPart_ = new Filled(Surface(), 1, 0, this);
    landmark(historyPart_, "activity-history");
    auto* history = new QVBoxLayout(historyPart_);
    history->setContentsMargins(0, 0, 0, 0);
    history->setSpacing(0);
    auto* historyHeader = new QWidget(historyPart_);
    // The row of 30 plus the margins of 16 above and 12 below that headerRow sets, 58 in all.
    historyHeader->setFixedHeight(30 + 16 + 12);
    auto* headerRow = new QHBoxLayout(historyHeader);
    headerRow->setContentsMargins(inset, 16, inset, 12);
    auto* earlier = new ThemedLabel(QStringLiteral("Earlier"), titleFont(), Ink(), historyHeader);
    headerRow->addWidget(earlier, 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    newerButton_ = new NewerButton(historyHeader);
    connect(newerButton_, &QAbstractButton::clicked, this, [this] { showNewer(); });
    headerRow->addWidget(newerButton_, 0, Qt::AlignVCenter);
    landmark(historyHeader, "activity-history-header");
    history->addWidget(historyHeader);
    history_ = new HistoryList(*this, bridge_, clock_, historyPart_);
    // The list and the empty message both stretch over the remaining height; setEvents keeps one
    // of them hidden.
    history->addWidget(history_, 1);
    emptyHistory_ = new QWidget(historyPart_);
    auto* empty = new QVBoxLayout(emptyHistory_);
    empty->setContentsMargins(inset, 0, inset, 0);
    empty->setSpacing(4);
    empty->addWidget(
        textLabel(QStringLiteral("Nothing has happened yet"), systemFont(14, FontWeight::medium), Ink(), emptyHistory_));
    emptyHistoryMessage_ = textLabel(QString(), systemFont(13), InkSecondary(), emptyHistory_);
    empty->addWidget(emptyHistoryMessage_);
    empty->addStretch(1);
    history->addWidget(emptyHistory_, 1);
    column->addWidget(historyPart_, 1);
    newerFade_.setValue(0);
    // Gives the button its text, its disabled state and its hidden accessibility before any
    // entries are loaded.
    setNewer({});

    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        // The texts follow the configuration first. The transfers are then read as well, because
        // placeLanes passes the configuration on to the cells.
        if (property == ModelProperty::config) followConfig();
        if (property == ModelProperty::config || property == ModelProperty::statuses || property == ModelProperty::live)
            readTransfers(false);
    });
    // These calls touch the header, the lanes, the cards and the history, so they have to come
    // after all of those are built.
    followConfig();
    setEvents({}, false);
    readTransfers(false);
}

ActivityView::ActivityView(AppModel& model, Navigation& navigation, QWidget* parent)
    : ActivityView(*new ModelBridge(model, navigation), parent) {
    // bridge_ refers to the bridge made with new above; from here on ownBridge_ deletes it
    // together with the view.
    ownBridge_.reset(&bridge_);
}

// Members are destroyed before the QWidget base deletes its children, so an owned bridge would be
// gone while the history widgets still refer to it. The timers stop first because their callbacks
// reach widgets, and newerButton_ is cleared because the button lies inside historyPart_.
ActivityView::~ActivityView() {
    poll_.stop();
    frames_.stop();
    presenceFrames_.stop();
    slideFrames_.stop();
    newerButton_ = nullptr;
    // The widgets that read the bridge go before it.
    delete historyPart_;
    historyPart_ = nullptr;
    history_ = nullptr;
}

std::vector<ActivityView::Entry> ActivityView::load() const {
    AppModel& model = bridge_.model();
    const auto pairs = DemoSeam::active() ? Demo::shared().recentEvents(model, historyLimit) : model.recentEvents(historyLimit);
    std::vector<Entry> entries;
    entries.reserve(pairs.size());
    for (const auto& [room, event] : pairs) entries.push_back({room, event});
    return entries;
}

void ActivityView::reloadEvents() {
    ++reloads_;
    std::vector<Entry> loaded = load();
    // With nothing listed there is no reading position to protect, so the entries go straight in.
    if (events_.empty()) {
        setEvents(std::move(loaded), false);
        return;
    }
    if (atTop_) {
        // Whole entries are compared and not just ids, so a known event whose contents changed
        // refreshes the list too, while an equal result leaves the rows alone.
        if (loaded != events_) setEvents(std::move(loaded), true);
        setNewer({});
        return;
    }
    // Further down, the list stays still under the reader and just the unknown ids are counted.
    // With events 1 to 3 of a folder listed and 2 to 5 loaded, 4 and 5 wait and the button reads
    // "2 new".
    std::set<std::string> shown;
    for (const Entry& entry : events_) shown.insert(entry.id());
    std::vector<Entry> fresh;
    for (Entry& entry : loaded)
        if (!shown.count(entry.id())) fresh.push_back(std::move(entry));
    if (fresh != newer_) setNewer(std::move(fresh));
}

void ActivityView::showNewer() {
    ++reloads_;
    // Loads afresh instead of joining newer_ to the list, so events that came after the last
    // reload are included and historyLimit still holds.
    setEvents(load(), true);
    setNewer({});
}

void ActivityView::setEvents(std::vector<Entry> entries, bool animated) {
    events_ = std::move(entries);
    lastChangeAnimated_ = animated;
    const bool any = !events_.empty();
    history_->setVisible(any);
    emptyHistory_->setVisible(!any);
    // The argument has been moved from by now, so the list is filled from events_.
    history_->setEntries(events_, animated);
}

void ActivityView::setNewer(std::vector<Entry> entries) {
    // Taken before newer_ is replaced, to tell below whether the button has to appear or go.
    const bool wasEmpty = newer_.empty();
    newer_ = std::move(entries);
    newerButton_->setText(newerText(newer_.size()));
    newerButton_->setEnabled(!newer_.empty());
    setAccessibility(*newerButton_, {.label = newerButton_->text(), .help = QStringLiteral("Show what has happened since"),
                                     .role = AccessibleRole::button, .hidden = newer_.empty()});
    newerButton_->updateGeometry();
    // Going from 2 waiting entries to 3 changes just the text. The fade starts when the first
    // entry arrives, when the last one goes, or when it is heading for the wrong end.
    if (wasEmpty != newer_.empty() || newerFade_.target() != (newer_.empty() ? 0 : 1)) {
        newerFade_.animateTo(newer_.empty() ? 0 : 1);
        frames_.start(1.0 / 60, true);
    }
}

QString ActivityView::newerText(std::size_t count) {
    if (count == 1) return QStringLiteral("1 new");
    return QStringLiteral("%1 new").arg(qlonglong(count));
}

// Groups entries under the start of their local day. The map's descending order puts the newest
// day first, and entries within a day keep the order in which they came.
std::vector<ActivityView::DayGroup> ActivityView::days(const std::vector<Entry>& entries) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    const auto dayOf = [&](Date time) -> Date {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
        // Without a usable calendar the day is counted in whole days from the epoch, which ignores
        // the time zone.
        if (!calendar || U_FAILURE(status)) return std::chrono::floor<std::chrono::days>(time);
        UErrorCode error = U_ZERO_ERROR;
        calendar->setTime(static_cast<UDate>(ms), error);
        // All four fields are cleared, since any remainder would give two events of one day
        // different keys. Two hours ahead of UTC, an event at 23:30 UTC falls at 01:30 local time
        // and so belongs to the next day.
        calendar->set(UCAL_HOUR_OF_DAY, 0);
        calendar->set(UCAL_MINUTE, 0);
        calendar->set(UCAL_SECOND, 0);
        calendar->set(UCAL_MILLISECOND, 0);
        const UDate start = calendar->getTime(error);
        if (U_FAILURE(error)) return std::chrono::floor<std::chrono::days>(time);
        return Date(std::chrono::milliseconds(static_cast<std::int64_t>(start)));
    };
    std::map<Date, std::vector<Entry>, std::greater<>> groups;
    for (const Entry& entry : entries) groups[dayOf(entry.event.time)].push_back(entry);
    std::vector<DayGroup> result;
    result.reserve(groups.size());
    for (auto& [day, members] : groups) result.push_back({day, std::move(members)});
    return result;
}

QString ActivityView::dayTitle(Date day) { return QString::fromStdString(dayFormatter().string(day)); }

bool ActivityView::isPolling() const { return poll_.isActive(); }

// A width of 900 gives 825 / 262, which is cut to 3. A width of 200 would give 0 and is raised to
// one lane.
int ActivityView::laneColumns(double width) { return std::max(1, int((width - 75) / 262)); }

double ActivityView::tileWidth(double width) {
    const int n = laneColumns(width);
    // Solves n tiles, n gaps and 0.3 of a further tile for the width, so that part of the next
    // lane shows at the edge. With a width of 900 and a laneGap of 10, three columns would give
    // 870 / 3.3, rounded down to 263.
    return std::floor((width - laneGap * n) / (n + 0.3));
}

// One pixel of tolerance: an offset of 1 still counts as the start, and 2 fades the edge.
bool ActivityView::leadingFades(const Strip& strip) { return strip.offset > 1; }

// With 1000 of content and 600 visible, an offset of 398 fades the edge and 399 already counts as
// the end.
bool ActivityView::trailingFades(const Strip& strip) { return strip.content - 1 > strip.offset + strip.visible; }

// The insets take 48, so rows turn to columns from a width of 808.
bool ActivityView::rowColumns(double width) { return width - 2 * inset >= 760; }

QString ActivityView::countText() const { return nowHeader_->count(); }
QAbstractButton* ActivityView::newerButton() const { return newerButton_; }
// isHidden() asks whether the strip itself was hidden, so the answer also holds while the view is
// not yet on screen.
QScrollArea* ActivityView::laneStrip() const { return laneStrip_->isHidden() ? nullptr : laneStrip_; }
QWidget* ActivityView::emptyCard() const { return emptyCard_->isHidden() ? nullptr : emptyCard_; }
QString ActivityView::emptyCardMessage() const { return static_cast<QLabel*>(emptyCardMessage_)->text(); }
QAbstractScrollArea* ActivityView::historyList() const { return history_->isHidden() ? nullptr : history_; }
QWidget* ActivityView::emptyHistory() const { return emptyHistory_->isHidden() ? nullptr : emptyHistory_; }
QString ActivityView::emptyHistoryMessage() const { return static_cast<QLabel*>(emptyHistoryMessage_)->text(); }

std::vector<LaneCell*> ActivityView::laneCells() const { return laneStrip_->cells(); }
std::vector<EventRow*> ActivityView::builtRows() const { return history_->shown(); }

// Finds rows that currently have a visible widget; an entry scrolled far away gives null although
// it is in the list.
EventRow* ActivityView::rowOf(const std::string& entryID) const {
    for (EventRow* row : builtRows())
        if (row->entry().id() == entryID) return row;
    return nullptr;
}

void ActivityView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show event while the poll already runs must not reload or restart the count.
    if (poll_.isActive()) return;
    reloadEvents();
    lanes_.update(transferIDs_, bridge_.model().now());
    placeLanes();
    // The events have just been loaded, so the next reload comes a full reloadEvery ticks later.
    ticks_ = 0;
    poll_.start(pollInterval, true);
}

void ActivityView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hidden view stops polling, but model changes still reach readTransfers and keep the
    // transfers current.
    poll_.stop();
}

void ActivityView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeLanes();
}

void ActivityView::poll() {
    readTransfers(true);
    ++ticks_;
    if (ticks_ % reloadEvery == 0) reloadEvents();
}

// The model's transfers: the lanes follow when the list of ids changed (or on the poll's tick,
// which lets gaps close), and the tiles show their latest figures.
void ActivityView::readTransfers(bool always) {
    AppModel& model = bridge_.model();
    // The transfers and the time are read under one lock, so that they belong to the same moment.
    // It is released before the widgets are laid out.
    std::unique_lock lock(model.mainThread());
    transfers_ = model.transfers();
    const Date now = model.now();
    lock.unlock();
    std::vector<Uuid> ids;
    ids.reserve(transfers_.size());
    for (const auto& pair : transfers_) ids.push_back(pair.second.id);
    nowHeader_->setCount(transfers_.empty() ? QString() : QString::number(qlonglong(transfers_.size())));
    if (always || ids != transferIDs_) {
        transferIDs_ = std::move(ids);
        lanes_.update(transferIDs_, now);
    }
    // Called even when the ids are the same, because the cells take their figures from transfers_.
    placeLanes();
}

// The strip and the empty card give way to each other with a fade; before the view is first
// shown the one wanted just stands there.
void ActivityView::showPresence() {
    const double share = presence_.value();
    // Both are visible while the share lies between 0 and 1: at 0.4 the strip is drawn at 0.4 and
    // the card at 0.6. At either end the one not wanted is hidden.
    laneStrip_->setVisible(showingLanes_ || share > 0);
    emptyCard_->setVisible(!showingLanes_ || share < 1);
    laneStrip_->setShare(share);
    static_cast<Filled*>(emptyCard_)->setShare(1 - share);
    static_cast<ThemedLabel*>(emptyCardTitle_)->setColor(Ink(), 1 - share);
    static_cast<ThemedLabel*>(emptyCardMessage_)->setColor(InkSecondary(), 1 - share);
}

// Brings the strip in line with lanes_: which of strip and card shows, how many cells there are,
// what they hold and where they stand. It runs on every reading of the transfers and every resize,
// so the animations start just on a real change.
void ActivityView::placeLanes() {
    const bool any = !lanes_.ids.empty();
    if (any != showingLanes_) {
        showingLanes_ = any;
        if (isVisible()) {
            presence_.animateTo(any ? 1 : 0);
            presenceFrames_.start(1.0 / 60, true);
        } else {
            presence_.setValue(any ? 1 : 0);
        }
    }
    showPresence();
    const int width = stripArea_->width();
    laneStrip_->setGeometry(0, 0, width, stripHeight);
    emptyCard_->setGeometry(0, 0, width, LaneCell::height);
    auto& cells = laneStrip_->cells();
    const int tile = int(tileWidth(width));
    // A cell belongs to a lane number and not to a transfer, so cells are added and removed at the
    // end. A lane without an id keeps its cell as a gap.
    while (cells.size() > lanes_.ids.size()) {
        delete cells.back();
        cells.pop_back();
    }
    const AppConfig config = bridge_.model().config();
    while (cells.size() < lanes_.ids.size()) {
        auto* cell = new LaneCell(int(cells.size()), laneStrip_->content(), clock_);
        cell->show();
        cells.push_back(cell);
    }
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i]->setLane(lanes_.ids[i], transfers_, config);
    // A resize alone leaves the occupancy equal, so the cells take their new positions without
    // starting a slide.
    if (lanes_.ids != placedIDs_) {
        // The occupancy changed: a transfer now in another lane slides there from where it
        // was drawn, with a spring; one that is new simply stands in its lane.
        slideFrom_.clear();
        for (std::size_t i = 0; i < lanes_.ids.size(); ++i) {
            if (!lanes_.ids[i]) continue;
            // drawnX_ holds the last position drawn, even halfway through a slide, so a transfer
            // that changes lanes again sets off from there without a jump.
            const auto drawn = drawnX_.find(*lanes_.ids[i]);
            if (drawn != drawnX_.end() && drawn->second != int(i) * (tile + int(laneGap)))
                slideFrom_[*lanes_.ids[i]] = drawn->second;
        }
        placedIDs_ = lanes_.ids;
        if (!slideFrom_.empty() && isVisible()) {
            slide_.setValue(0);
            slide_.animateTo(1);
            slideFrames_.start(1.0 / 60, true);
        } else {
            // At 1 positionLanes ignores slideFrom_ and puts the cells in their lanes.
            slide_.setValue(1);
        }
    }
    // There is one gap fewer than there are tiles: three tiles of 263 with gaps of 10 would take
    // 809. The test for empty is needed because size() - 1 is unsigned and would wrap around.
    const int content = cells.empty() ? 0 : int(cells.size()) * tile + int(cells.size() - 1) * int(laneGap);
    // report() reads this width for the mask, so the resize has to come before it.
    laneStrip_->content()->resize(content, LaneCell::height);
    positionLanes();
    laneStrip_->report();
}

void ActivityView::positionLanes() {
    auto& cells = laneStrip_->cells();
    const int tile = int(tileWidth(stripArea_->width()));
    const double share = slide_.value();
    // Built anew on each call, so transfers that left their lanes are forgotten and would not
    // slide if they came back.
    std::map<Uuid, int> drawn;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        int x = int(i) * (tile + int(laneGap));
        const auto& id = i < lanes_.ids.size() ? lanes_.ids[i] : std::nullopt;
        if (id) {
            // Moves from the old position to the lane's own by the share: from 540 to 270 at 0.5
            // gives 405.
            if (const auto from = slideFrom_.find(*id); from != slideFrom_.end() && share < 1)
                x = int(std::lround(from->second + (x - from->second) * share));
            drawn[*id] = x;
        }
        cells[i]->setGeometry(x, 0, tile, LaneCell::height);
    }
    drawnX_ = std::move(drawn);
}

void ActivityView::followConfig() {
    const AppConfig config = bridge_.model().config();
    // setText leaves the label's plain text format in place, as textLabel set it.
    static_cast<QLabel*>(emptyCardMessage_)
        ->setText(config.paused ? QStringLiteral("Network operations are paused. Resume them to upload or download files.")
                                : QStringLiteral("Uploads, and files coming back, show here while they are under way."));
    static_cast<QLabel*>(emptyHistoryMessage_)
        ->setText(!config.rooms.empty()
                      ? QStringLiteral("Files are uploaded once left alone for a minute after their last change.")
                      : QStringLiteral("Once Vornhale keeps a folder, this is where you see what was uploaded, what "
                                       "gave up its space and what came back."));
    if (history_) history_->configChanged();
}

void ActivityView::topChanged(bool atTop) {
    // Reported on every change of the scroll value, so just the crossing of the limit counts.
    if (atTop == atTop_) return;
    // Set before showNewer(), since replacing the entries can move the scroll bar and lead back
    // here; the repeated value then returns at once.
    atTop_ = atTop;
    // Scrolling back to the top has the same effect as clicking the button.
    if (atTop_ && !newer_.empty()) showNewer();
}

} // namespace vornhale::views
