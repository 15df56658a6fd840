#include "Vornhale/UI/Landmark.hpp"

#include <QVariant>
#include <QWidget>

namespace vornhale::ui {

bool landmarkRecording = false;

namespace {

constexpr const char* landmarkProperty = "vornhaleLandmark";

// Post-order, children in stacking order: a later sibling and then the outer widget
// overwrite what came before them under the same name.
void collect(const QWidget* root, const QWidget* widget, std::map<std::string, QRectF>& frames) {
    for (const QObject* child : widget->children()) {
        const auto* childWidget = qobject_cast<const QWidget*>(child);
        if (childWidget && !childWidget->isHidden() && !childWidget->isWindow()) collect(root, childWidget, frames);
    }
    const QVariant name = widget->property(landmarkProperty);
    if (!name.isValid()) return;
    const QPoint origin = widget == root ? QPoint(0, 0) : widget->mapTo(root, QPoint(0, 0));
    frames[name.toString().toStdString()] = QRectF(QPointF(origin), QSizeF(widget->size()));
}

} // namespace

void landmark(QWidget* widget, const std::string& name) {
    if (!landmarkRecording || widget == nullptr) return;
    widget->setProperty(landmarkProperty, QString::fromStdString(name));
}

std::map<std::string, QRectF> LandmarkRecorder::frames() const {
    std::map<std::string, QRectF> result;
    if (root_ != nullptr) collect(root_, root_, result);
    return result;
}

} // namespace vornhale::ui
