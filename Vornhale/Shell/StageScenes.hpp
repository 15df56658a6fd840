#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QSize>
#include <QWidget>

#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/Shell/SectionViews.hpp"
#include "Vornhale/Shell/Stage.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/Theme.hpp"

namespace vornhale::shell {

class MainContent;

// The window sizes of the stage's pictures, in points.
struct StageSizes {
    static constexpr QSize regular{880, 600};
    static constexpr QSize wide{1450, 820};
    static constexpr QSize small{780, 520};
};

// A scene's own navigation and bridge over the shared model, for the views it holds. Its
// children go before them, as they observe both.
class SceneHost : public QWidget {
public:
    explicit SceneHost(std::unique_ptr<Navigation> navigation, QWidget* parent = nullptr);
    ~SceneHost() override;

    Navigation& navigation() const { return *navigation_; }
    ui::ModelBridge& bridge() const { return *bridge_; }

protected:
    // Removes every child widget and the bridge: called by the destructor before the navigation goes.
    void dropChildren();

private:
    std::unique_ptr<Navigation> navigation_;
    ui::ModelBridge* bridge_;
};

// Lays `content` out edge to edge and draws it only inside a rounded rectangle with continuous
// corners, outlined inside it by a 1-point line over every child; under the content it paints
// `background` when given. Outside the corners whatever lies behind the frame shows.
class RoundedFrame : public QWidget {
public:
    RoundedFrame(QWidget* content, double radius, const ui::ThemeColor& outline, double outlineOpacity,
                 std::optional<ui::ThemeColor> background, QWidget* parent = nullptr);
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    class Cut;
    QWidget* content_;
    double radius_;
    Cut* cut_ = nullptr;
    std::optional<ui::ThemeColor> background_;
};

// The picture of the main window: a 52-point title bar (the three window dots, the back button,
// the header actions, the section tabs centred) over the content area, on Canvas, cut to radius
// 26 and outlined in Ink at 14 %, exactly `size` points.
class WindowFrame : public SceneHost {
public:
    static constexpr int titleBarHeight = 52;
    static constexpr double radius = 26;

    WindowFrame(std::unique_ptr<Navigation> navigation, const SectionViews& views, QSize size = StageSizes::regular,
                QWidget* parent = nullptr);
    ~WindowFrame() override;

    QWidget* titleBar() const { return titleBar_; }
    MainContent* content() const { return content_; }

    // The dots' sRGB colours: red, yellow, green.
    static const std::vector<QColor>& dotColors();

private:
    QWidget* titleBar_;
    MainContent* content_;
};

// The scene builders over the shared model as demo mode fills it. Each gives a new widget the
// caller owns; `views` must outlive it.
class StageScenes {
public:
    // WindowFrame over Stage::navigation(section, folder, storage), at `size`.
    static QWidget* windowScene(const SectionViews& views, Navigation::Section section,
                                std::optional<std::string> folder = std::nullopt,
                                std::optional<std::string> storage = std::nullopt, QSize size = StageSizes::regular);
    // The same over a navigation the caller has preset.
    static WindowFrame* windowScene(const SectionViews& views, std::unique_ptr<Navigation> navigation, QSize size);

    // A sheet over the regular window of `section`: the window, black at 22 % cut to radius 26,
    // and the sheet on Canvas cut to radius 20, outlined in Ink at 10 %, with its shadow; centred
    // on each other, a sheet larger than the window making the scene larger. `sheet` is made
    // with the scene's own bridge (its own fresh navigation).
    static QWidget* sheetScene(const SectionViews& views, Navigation::Section section,
                               const std::function<QWidget*(ui::ModelBridge& bridge)>& sheet);

    // The menu-bar panel at its own size, cut to radius 16 and outlined in Ink at 10 %; opening
    // anything from it does nothing here.
    static QWidget* panelScene();
    // The panel alone, neither cut nor outlined.
    static QWidget* bareMenuBarPanel();
    // The settings window's content, framed as the panel.
    static QWidget* settingsScene();

    // The six surfaces of the stability report: "folders", "folder-page", "storage",
    // "storage-page", "activity" and "panel".
    static std::vector<Scene> stabilityScenes(const SectionViews& views);
};

} // namespace vornhale::shell
