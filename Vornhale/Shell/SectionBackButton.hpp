#pragma once

#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/ModelBridge.hpp"

namespace vornhale::shell {

// "Back to <section>" with Ctrl+[, shown and enabled only while the section shows a page of a
// folder or storage the configuration holds; otherwise it keeps its place unseen.
class SectionBackButton : public ui::IconButton {
public:
    explicit SectionBackButton(ui::ModelBridge& bridge, QWidget* parent = nullptr);

    // A page of a configured folder or storage is shown; never in the activity section.
    static bool showsDetail(const Navigation& navigation, const AppConfig& config);
    bool showsDetailNow() const { return shown_; }

private:
    void follow();

    ui::ModelBridge& bridge_;
    bool shown_ = false;
};

} // namespace vornhale::shell
