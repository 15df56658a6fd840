#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "BarScenes.hpp"
#include "Vornhale/UI/Theme.hpp"

namespace vornhale::ui::test {

// A row of squares of `side` points, one per colour, resolved in the window's appearance each
// time it paints.
class SwatchRow : public QWidget {
public:
    explicit SwatchRow(std::vector<ThemeColor> colours, double side = 10, QWidget* parent = nullptr);
    const std::vector<ThemeColor>& colours() const { return colours_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<ThemeColor> colours_;
    double side_;
};

// The eighteen theme colours in the order of the theme's table, and the six storage kinds' in
// the order of the kinds.
std::vector<ThemeColor> themeColoursInTableOrder();
std::vector<ThemeColor> kindColoursInKindOrder();

// The scenes ui-gallery renders, by name.
std::vector<std::string> galleryNames();
// A scene laid out at its size, or none for a name the gallery does not have; a bad option
// throws std::invalid_argument.
std::unique_ptr<QWidget> galleryScene(const std::string& name, const SceneOptions& options = {});

} // namespace vornhale::ui::test
