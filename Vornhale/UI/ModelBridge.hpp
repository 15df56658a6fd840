#pragma once

#include <memory>

#include <QObject>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"

namespace vornhale::ui {

// The model's and the navigation's observers, on whatever thread changed them, turned into
// signals on the thread this object lives on (the GUI thread): one per property per turn of the
// event loop however often it changed meanwhile. Views read copies when told.
class ModelBridge : public QObject {
    Q_OBJECT

public:
    ModelBridge(AppModel& model, Navigation& navigation, QObject* parent = nullptr);
    ~ModelBridge() override;
    ModelBridge(const ModelBridge&) = delete;
    ModelBridge& operator=(const ModelBridge&) = delete;

    AppModel& model() const { return model_; }
    Navigation& navigation() const { return navigation_; }

signals:
    void modelChanged(vornhale::ModelProperty property);
    void navigationChanged(vornhale::Navigation::Property property);

private:
    struct Relay;
    void deliver();
    AppModel& model_;
    Navigation& navigation_;
    std::shared_ptr<Relay> relay_;
    int modelToken_ = 0;
    int navigationToken_ = 0;
};

} // namespace vornhale::ui
