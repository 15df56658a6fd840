#pragma once

#include <functional>

#include <QMainWindow>

#include "Vornhale/Shell/SectionViews.hpp"
#include "Vornhale/UI/ModelBridge.hpp"

namespace vornhale::shell {

class HeaderActions;
class MainContent;
class SectionBackButton;
class SectionTabs;

// The main window "main": a 52-point header row on Canvas (the back button, the section tabs
// centred, the header actions) over the content area, 880 × 600 at first and never under
// 780 × 520. It presents the navigation's sheet. Closing it only hides it.
class MainWindow : public QMainWindow {
public:
    static constexpr int headerHeight = 52;

    MainWindow(AppModel& model, Navigation& navigation, const SectionViews& views,
               std::function<void()> openSettings = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows the window again (or for the first time), raised and active.
    void open();

    ui::ModelBridge& bridge() { return *bridge_; }
    QWidget* header() const { return header_; }
    SectionBackButton* backButton() const { return back_; }
    SectionTabs* tabs() const { return tabs_; }
    HeaderActions* actions() const { return actions_; }
    MainContent* content() const { return content_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void followSheet();

    ui::ModelBridge* bridge_;
    const SectionViews& views_;
    QWidget* header_;
    SectionBackButton* back_;
    SectionTabs* tabs_;
    HeaderActions* actions_;
    MainContent* content_;
    std::optional<Navigation::Sheet> presented_;
};

} // namespace vornhale::shell
