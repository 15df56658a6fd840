/*
 * Names and builds the gallery's scenes from three sources: the table here, the control scenes and
 * the bar scenes. The list of names and the search by name take the sources in that same order, so
 * a name held twice would give the earlier source's scene. A name found in neither of the first
 * two goes to barScene, which alone receives the options. The sheets drawn here resolve their
 * colours as they paint, so they follow the appearance at that moment and not the one they were
 * made in.
 */
#include "GalleryScenes.hpp"

#include <cmath>
#include <functional>
#include <utility>

#include <QFontMetricsF>
#include <QPainter>

#include "ControlScenes.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/Symbols.hpp"

namespace vornhale::ui::test {

namespace {

// The theme's fonts as lines of their name and the digits, one a line.
class FontSheet : public QWidget {
public:
    // Measures the very lines that paintEvent draws. Both must walk fonts() with the same
    // rounding, or the last line would be cut off: heights of 17.2 and 20.6 count as 18 and 21,
    // which makes 39.
    FontSheet() {
        double height = 0;
        double width = 0;
        for (const auto& [name, font] : fonts()) {
            const QFontMetricsF metrics(font());
            height += std::ceil(metrics.height());
            width = std::max(width, metrics.horizontalAdvance(line(name)));
        }
        resize(static_cast<int>(std::ceil(width)), static_cast<int>(height));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(Ink().resolved(appearanceOf(*this)));
        double y = 0;
        for (const auto& [name, font] : fonts()) {
            const QFontMetricsF metrics(font());
            painter.setFont(font());
            // drawText places the baseline, so the ascent is added to the top of the line.
            painter.drawText(QPointF(0, y + metrics.ascent()), line(name));
            y += std::ceil(metrics.height());
        }
    }

private:
    static QString line(const char* name) { return QStringLiteral("%1 0123456789").arg(QLatin1String(name)); }
    // Holds the functions and not the fonts, so a font is asked for only when it is measured or
    // drawn.
    static std::vector<std::pair<const char*, const QFont& (*)()>> fonts() {
        return {{"TitleFont", TitleFont},     {"HeadingFont", HeadingFont}, {"BodyLargeFont", BodyLargeFont},
                {"LabelLargeFont", LabelLargeFont}, {"LabelFont", LabelFont}, {"BodyFont", BodyFont},
                {"CaptionFont", CaptionFont}, {"MonoFont", MonoFont}};
    }
};

// Every symbol of the table in a row of 20-point cells, drawn in Ink.
class SymbolRow : public QWidget {
public:
    // One cell a name, so three symbols make a row of 60 by 20. The names are kept, so the
    // painting uses the same count as the size.
    SymbolRow() : names_(symbolNames()) { resize(static_cast<int>(names_.size()) * cell, cell); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor ink = Ink().resolved(appearanceOf(*this));
        for (std::size_t i = 0; i < names_.size(); ++i)
            drawSymbol(painter, QRectF(static_cast<double>(i) * cell, 0, cell, cell), names_[i], 16, ink);
    }

private:
    static constexpr int cell = 20;
    std::vector<std::string> names_;
};

// Holds makers, so that reading the names builds no widget; each call of a maker gives a new one.
const std::vector<std::pair<std::string, std::function<std::unique_ptr<QWidget>()>>>& scenes() {
    static const std::vector<std::pair<std::string, std::function<std::unique_ptr<QWidget>()>>> all{
        {"theme-colours", [] { return std::make_unique<SwatchRow>(themeColoursInTableOrder()); }},
        {"kind-colours", [] { return std::make_unique<SwatchRow>(kindColoursInKindOrder()); }},
        {"fonts", [] { return std::make_unique<FontSheet>(); }},
        {"symbols", [] { return std::make_unique<SymbolRow>(); }},
    };
    return all;
}

} // namespace

SwatchRow::SwatchRow(std::vector<ThemeColor> colours, double side, QWidget* parent)
    : QWidget(parent), colours_(std::move(colours)), side_(side) {
    // Rounded up so that a fractional side does not cut the last square: three colours of side
    // 10.5 give 32 by 11. The count is read from the member, as the parameter has been moved from.
    resize(static_cast<int>(std::ceil(side_ * static_cast<double>(colours_.size()))), static_cast<int>(std::ceil(side_)));
}

void SwatchRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const Appearance appearance = appearanceOf(*this);
    for (std::size_t i = 0; i < colours_.size(); ++i)
        painter.fillRect(QRectF(static_cast<double>(i) * side_, 0, side_, side_), colours_[i].resolved(appearance));
}

// The order decides where a colour is painted: at a side of 10, Ink is fourth and starts at x 30.
// A colour put in between shifts all the squares after it.
std::vector<ThemeColor> themeColoursInTableOrder() {
    return {Canvas(),     Surface(),    Well(),       Ink(),       InkSecondary(), InkTertiary(),
            Line(),       AccentColor(), AccentDeep(), AccentFill(), OnAccent(),     Success(),
            Cream(),      Warning(),    Danger(),     LocalOnly(), Waiting(),      Knob()};
}

// The kinds are listed by hand, so a new ProviderKind gets no square until it is added here.
std::vector<ThemeColor> kindColoursInKindOrder() {
    std::vector<ThemeColor> colours;
    for (const ProviderKind kind : {ProviderKind::s3, ProviderKind::webdav, ProviderKind::sftp, ProviderKind::googleDrive,
                                    ProviderKind::oneDrive, ProviderKind::localFolder})
        colours.push_back(storageKindColor(kind));
    return colours;
}

std::vector<std::string> galleryNames() {
    std::vector<std::string> names;
    // Copied, as the static table keeps its names for later searches.
    for (const auto& scene : scenes()) names.push_back(scene.first);
    for (const auto& scene : controlScenes()) names.push_back(scene.first);
    for (std::string& name : barSceneNames()) names.push_back(std::move(name));
    return names;
}

// Options given with a name from the first two sources, such as fonts, have no effect.
std::unique_ptr<QWidget> galleryScene(const std::string& name, const SceneOptions& options) {
    for (const auto& [sceneName, make] : scenes())
        if (sceneName == name) return make();
    for (const auto& [sceneName, make] : controlScenes())
        if (sceneName == name) return make();
    return barScene(name, options);
}

} // namespace vornhale::ui::test
