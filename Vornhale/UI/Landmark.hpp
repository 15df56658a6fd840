#pragma once

#include <map>
#include <string>

#include <QRectF>

class QWidget;

namespace vornhale::ui {

// On only while the snapshot stage records; read when a view is built.
extern bool landmarkRecording;

// Marks the widget under `name` while recording is on; otherwise leaves it untouched.
void landmark(QWidget* widget, const std::string& name);

// The frames of the marked widgets below one root, relative to the root's top-left corner.
class LandmarkRecorder {
public:
    explicit LandmarkRecorder(QWidget* root) : root_(root) {}
    // Read afresh from the current layout: a removed or hidden widget is gone, a moved one moved.
    std::map<std::string, QRectF> frames() const;

private:
    QWidget* root_;
};

} // namespace vornhale::ui
