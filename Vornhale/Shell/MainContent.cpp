/*
 * Shows one section view or detail page at a time, cross-fading between them, with a toast on top
 * for the model's last error or the navigation's notice. follow and followMessage compare what is
 * wanted with what is shown, swap the widgets and set the animations going. step then applies the
 * animated values, removes what has finished and keeps the frame timer running while something
 * moves. A background thread runs the model's folder health watch for as long as this widget
 * lives.
 */
#include "Vornhale/Shell/MainContent.hpp"

#include <QGraphicsOpacityEffect>
#include <QPainter>

#include "Vornhale/Shell/Toast.hpp"
#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::shell {

namespace {

constexpr double screenResponse = 0.2;
constexpr double toastResponse = 0.25;
constexpr int toastInset = 16;
constexpr double frameInterval = 1.0 / 60;

// A layer that takes no clicks and paints at an opacity of its own.
class FadingLayer : public QWidget {
public:
    explicit FadingLayer(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
    void setOpacity(double opacity) {
        opacity_ = opacity;
        update();
    }

protected:
    virtual void paint(QPainter& painter) = 0;
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(opacity_);
        paint(painter);
    }

private:
    double opacity_ = 1;
};

// The outgoing view as it last looked, fading out over the incoming one.
class Snapshot : public FadingLayer {
public:
    Snapshot(QPixmap picture, QWidget* parent) : FadingLayer(parent), picture_(std::move(picture)) {}

protected:
    void paint(QPainter& painter) override { painter.drawPixmap(0, 0, picture_); }

private:
    QPixmap picture_;
};

// The toast's shadow, just under it: black at 16 %, blurred 16, dropped 6.
class ToastShadow : public FadingLayer {
public:
    explicit ToastShadow(QWidget* parent) : FadingLayer(parent) {}
    static constexpr int margin = 28;

protected:
    void paint(QPainter& painter) override {
        // placeToast makes this layer larger than the card by the margin on each side; taking it
        // off again gives the card's outline and leaves room for the blur.
        const QRectF card = QRectF(rect()).adjusted(margin, margin, -margin, -margin);
        ui::paintShadow(painter, ui::continuousRoundedRect(card, 12), QColor(0, 0, 0, 41), 16, QPointF(0, 6));
    }
};

void setOpacity(QWidget* widget, double opacity) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    // At full opacity the effect is removed, which also deletes it, so a widget at rest paints
    // directly.
    if (opacity >= 1) {
        if (effect) widget->setGraphicsEffect(nullptr);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

} // namespace

MainContent::MainContent(ui::ModelBridge& bridge, const SectionViews& views, QWidget* parent)
    : QWidget(parent), bridge_(bridge), views_(views), fade_(ui::Motion::spring(screenResponse)),
      toastMotion_(ui::Motion::spring(toastResponse)), frames_([this] { step(); }) {
    setObjectName("MainContent");
    fade_.setValue(1);
    connect(&bridge_, &ui::ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        using P = Navigation::Property;
        if (property == P::section || property == P::selectedFolder || property == P::selectedStorage) follow();
        if (property == P::notice) followMessage();
    });
    connect(&bridge_, &ui::ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config) follow();
        if (property == ModelProperty::lastError) followMessage();
    });
    follow();
    followMessage();
    AppModel& model = bridge_.model();
    // The thread holds a reference to the model, which must therefore outlive this widget.
    watch_ = std::jthread([&model](std::stop_token stop) { model.folderHealth().watch(model, stop); });
}

MainContent::~MainContent() {
    // The jthread joins when it is destroyed, so this widget's destruction waits until the watch
    // has returned.
    watch_.request_stop();
}

// A selected id that the config no longer holds falls back to the list. With room "a" selected the
// key is "folders/a", and once that room is removed it becomes "folders", which makes follow leave
// the page.
std::string MainContent::keyOf(const Navigation& navigation, const AppConfig& config) {
    switch (navigation.section()) {
    case Navigation::Section::folders: {
        const auto id = navigation.selectedFolder();
        return id && config.room(*id) ? "folders/" + *id : "folders";
    }
    case Navigation::Section::storage: {
        const auto id = navigation.selectedStorage();
        return id && config.provider(*id) ? "storage/" + *id : "storage";
    }
    case Navigation::Section::activity: return "activity";
    }
    return "activity";
}

QWidget* MainContent::make(const std::string& key, const AppConfig& config) {
    AppModel& model = bridge_.model();
    Navigation& navigation = bridge_.navigation();
    QWidget* made = nullptr;
    if (key == "folders" && views_.foldersList) made = views_.foldersList(model, navigation);
    if (key == "storage" && views_.storageList) made = views_.storageList(model, navigation);
    if (key == "activity" && views_.activity) made = views_.activity(model, navigation);
    // Both prefixes are eight characters long, hence substr(8). The lookups can be dereferenced
    // because keyOf found the id in the same config copy.
    if (key.rfind("folders/", 0) == 0 && views_.folderPage)
        made = views_.folderPage(model, navigation, *config.room(key.substr(8)));
    if (key.rfind("storage/", 0) == 0 && views_.storagePage)
        made = views_.storagePage(model, navigation, *config.provider(key.substr(8)));
    // A section whose view is not built in shows the bare Canvas.
    if (!made) made = new QWidget;
    made->setParent(this);
    return made;
}

void MainContent::follow() {
    const AppConfig config = bridge_.model().config();
    const std::string key = keyOf(bridge_.navigation(), config);
    // An unchanged key keeps the view, so a config change alone does not rebuild an open page.
    if (key == shownKey_ && view_) return;
    const bool first = view_ == nullptr;
    shownKey_ = key;
    // A switch in the middle of a fade drops the older picture, so at most one is leaving.
    if (leaving_) {
        delete leaving_;
        leaving_ = nullptr;
    }
    if (view_) {
        // The picture has to be taken before the view is deleted.
        auto* snapshot = new Snapshot(view_->grab(), this);
        snapshot->setGeometry(rect());
        leaving_ = snapshot;
        delete view_;
    }
    view_ = make(key, config);
    view_->setGeometry(rect());
    view_->show();
    // Raised from the bottom up: the new view, the outgoing picture, the toast's shadow, the
    // toast.
    if (leaving_) leaving_->raise();
    if (toastShadow_) toastShadow_->raise();
    if (toast_) toast_->raise();
    if (first) {
        fade_.setValue(1);
        return;
    }
    fade_.setValue(0);
    fade_.animateTo(1);
    // Applies the starting opacity at once, so the new view is not painted at full strength before
    // the first frame.
    step();
}

void MainContent::followMessage() {
    std::optional<Message> wanted;
    // An error goes before a notice; a notice still set appears once the error is cleared.
    if (const auto error = bridge_.model().lastError()) {
        wanted = Message{QString::fromStdString(*error), true, std::nullopt};
    } else if (const auto notice = bridge_.navigation().notice()) {
        wanted = Message{QString::fromStdString(notice->text), false, notice->url};
    }
    if (wanted == message_) return;
    message_ = wanted;
    if (!message_) {
        // Leaves the way it came; removed once down.
        toastMotion_.animateTo(0);
        step();
        return;
    }
    delete toast_;
    delete toastShadow_;
    AppModel& model = bridge_.model();
    Navigation& navigation = bridge_.navigation();
    std::function<void()> dismiss;
    // Dismissing clears the message at its source instead of touching the toast, which leaves when
    // followMessage finds nothing to show.
    if (message_->isFailure) {
        dismiss = [&model] { model.setLastError(std::nullopt); };
    } else {
        dismiss = [&navigation] { navigation.setNotice(std::nullopt); };
    }
    toastShadow_ = new ToastShadow(this);
    toast_ = new Toast(message_->text, message_->isFailure, message_->url, std::move(dismiss), this);
    toastShadow_->show();
    toast_->show();
    toastShadow_->raise();
    toast_->raise();
    // A toast that replaces one already up finds the target at 1 and takes its place without
    // sliding in again.
    if (toastMotion_.target() < 1) toastMotion_.animateTo(1);
    step();
}

void MainContent::placeToast() {
    if (!toast_) return;
    const int width = std::min(Toast::maximumWidth, std::max(0, this->width() - 2 * toastInset));
    const int height = toast_->heightForWidth(width);
    const double share = toastMotion_.isRunning() ? toastMotion_.value() : toastMotion_.target();
    // Up from the bottom edge while fading in.
    const int drop = static_cast<int>(std::lround((1 - share) * (height + toastInset)));
    const QRect card((this->width() - width) / 2, this->height() - toastInset - height + drop, width, height);
    toast_->setGeometry(card);
    setOpacity(toast_, share);
    const int margin = ToastShadow::margin;
    toastShadow_->setGeometry(card.adjusted(-margin, -margin, margin, margin));
    static_cast<ToastShadow*>(toastShadow_)->setOpacity(share);
}

void MainContent::step() {
    if (leaving_) {
        const double share = fade_.value();
        setOpacity(view_, share);
        // The two opacities add up to 1: at a share of 0.25 the picture is still at 0.75.
        static_cast<Snapshot*>(leaving_)->setOpacity(1 - share);
        if (!fade_.isRunning()) {
            delete leaving_;
            leaving_ = nullptr;
            setOpacity(view_, 1);
        }
    }
    placeToast();
    // message_ is already empty while the toast slides down, so the widgets go only when that
    // motion has ended.
    if (toast_ && !message_ && !toastMotion_.isRunning()) {
        delete toast_;
        delete toastShadow_;
        toast_ = nullptr;
        toastShadow_ = nullptr;
    }
    const bool moving = leaving_ != nullptr || toastMotion_.isRunning();
    // A timer already running is left alone, since step is also called directly between frames.
    if (moving && !frames_.isActive()) frames_.start(frameInterval, true);
    if (!moving) frames_.stop();
}

void MainContent::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ui::themeColor(*this, ui::Canvas()));
}

void MainContent::resizeEvent(QResizeEvent*) {
    // No layout manages these children, so each resize has to place them by hand.
    if (view_) view_->setGeometry(rect());
    if (leaving_) leaving_->setGeometry(rect());
    placeToast();
}

} // namespace vornhale::shell
