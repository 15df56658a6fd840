#include "Vornhale/UI/ModelBridge.hpp"

#include <mutex>
#include <set>

#include <QMetaObject>
#include <QPointer>

namespace vornhale::ui {

// Shared with the observers, which may still run on another thread while the bridge goes.
struct ModelBridge::Relay {
    std::mutex lock;
    ModelBridge* bridge = nullptr; // none once the bridge is going
    std::set<ModelProperty> model;
    std::set<Navigation::Property> navigation;
    bool posted = false;

    // Under the lock: one delivery at a time is waiting in the event loop.
    void post() {
        if (posted || bridge == nullptr) return;
        posted = true;
        QMetaObject::invokeMethod(bridge, [self = bridge] { self->deliver(); }, Qt::QueuedConnection);
    }
};

ModelBridge::ModelBridge(AppModel& model, Navigation& navigation, QObject* parent)
    : QObject(parent), model_(model), navigation_(navigation), relay_(std::make_shared<Relay>()) {
    relay_->bridge = this;
    const std::weak_ptr<Relay> relay = relay_;
    modelToken_ = model_.observe([relay](ModelProperty property) {
        if (const auto held = relay.lock()) {
            std::lock_guard guard(held->lock);
            held->model.insert(property);
            held->post();
        }
    });
    navigationToken_ = navigation_.observe([relay](Navigation::Property property) {
        if (const auto held = relay.lock()) {
            std::lock_guard guard(held->lock);
            held->navigation.insert(property);
            held->post();
        }
    });
}

ModelBridge::~ModelBridge() {
    model_.stopObserving(modelToken_);
    navigation_.stopObserving(navigationToken_);
    std::lock_guard guard(relay_->lock);
    relay_->bridge = nullptr;
}

void ModelBridge::deliver() {
    std::set<ModelProperty> model;
    std::set<Navigation::Property> navigation;
    {
        std::lock_guard guard(relay_->lock);
        model.swap(relay_->model);
        navigation.swap(relay_->navigation);
        relay_->posted = false;
    }
    // The navigation first: a page chosen and the configuration changed in one turn are shown
    // against the configuration read afterwards either way.
    for (const auto property : navigation) emit navigationChanged(property);
    for (const auto property : model) emit modelChanged(property);
}

} // namespace vornhale::ui
