/*
 * Turns a scene name and its text options into a widget ready to be shown. barScene compares the
 * name with the fixed scenes, then with the status marks made from galleryStates and the numbered
 * pulse frames, and gives null when nothing matches. Options are parsed while the widget is built,
 * and a malformed one throws std::invalid_argument. barSceneNames repeats the fixed names by hand,
 * so a new fixed scene has to be added in both functions, while states and frames follow their
 * shared table and count.
 */
#include "BarScenes.hpp"

#include <functional>
#include <stdexcept>

#include <QPainter>
#include <QStringList>

#include "Vornhale/Model/FolderState.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/BarFill.hpp"
#include "Vornhale/UI/MenuBarIcon.hpp"
#include "Vornhale/UI/ProgressLine.hpp"
#include "Vornhale/UI/ShapeCut.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/TuvellShape.hpp"
#include "Vornhale/UI/UsageBar.hpp"
#include "Vornhale/UI/UsageDetails.hpp"

namespace vornhale::ui::test {

namespace {

double number(const SceneOptions& options, const std::string& key, double fallback) {
    const auto found = options.find(key);
    if (found == options.end()) return fallback;
    bool ok = false;
    const double value = QString::fromStdString(found->second).toDouble(&ok);
    if (!ok) throw std::invalid_argument("--" + key + " takes a number, not " + found->second);
    return value;
}

// Without the option the usage is all zeros, the empty bar. "1,0,2,3" gives four counts in the
// order of FolderUsage's fields; spaces around a number are trimmed.
FolderUsage usageOption(const SceneOptions& options) {
    const auto found = options.find("usage");
    if (found == options.end()) return {};
    const QStringList parts = QString::fromStdString(found->second).split(QLatin1Char(','));
    std::vector<std::int64_t> counts;
    for (const QString& part : parts) {
        bool ok = false;
        counts.push_back(part.trimmed().toLongLong(&ok));
        // Emptying the list sends an unreadable number to the same error as a wrong number of
        // parts: "1,x,2,3" stops at the second part with no counts left.
        if (!ok) counts.clear();
        if (!ok) break;
    }
    if (counts.size() != 4) throw std::invalid_argument("--usage takes L,P,U,F, not " + found->second);
    return {counts[0], counts[1], counts[2], counts[3]};
}

// Paints whatever it is told in a fixed size, in its window's appearance.
class Drawing : public QWidget {
public:
    using Paint = std::function<void(QPainter&, Appearance)>;
    Drawing(QSize size, Paint paint) : paint_(std::move(paint)) { resize(size); }

protected:
    // The appearance is looked up at each paint rather than stored, so the drawing follows its
    // window.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paint_(painter, appearanceOf(*this));
    }

private:
    Paint paint_;
};

std::unique_ptr<QWidget> tuvell(double side, const SceneOptions&) {
    // The lambda keeps its own copy of side, because it runs at paint time, long after this
    // function has returned.
    return std::make_unique<Drawing>(QSize(static_cast<int>(side), static_cast<int>(side)),
                                     [side](QPainter& painter, Appearance appearance) {
                                         painter.fillPath(TuvellShape::path(QRectF(0, 0, side, side)),
                                                          AccentColor().resolved(appearance));
                                     });
}

std::unique_ptr<QWidget> icon(QIcon image) {
    return std::make_unique<Drawing>(QSize(18, 18), [image](QPainter& painter, Appearance) {
        // The icon is rendered for the painter's scale, so on a denser screen it is drawn from
        // more pixels instead of being stretched.
        painter.drawImage(QRectF(0, 0, 18, 18), iconImage(image, paintScale(painter)));
    });
}

const std::vector<std::pair<std::string, FolderState>>& galleryStates() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // The order here is the order of folderStateNames, and each key becomes the end of a
    // status-mark scene name.
    static const std::vector<std::pair<std::string, FolderState>> states{
        {"uploading", {FolderState::Uploading{3, 2'500'000}}},
        {"bringingBack", {FolderState::BringingBack{3}}},
        {"waiting", {FolderState::Waiting{3}}},
        {"importing", {FolderState::Importing{3, 3}}},
        {"leaving", {FolderState::Leaving{2'500'000, false}}},
        {"puttingBack", {FolderState::PuttingBack{}}},
        {"storageTrouble", {FolderState::StorageTrouble{"Disk full"}}},
        {"failed", {FolderState::Failed{"Disk full"}}},
        {"upToDate", {FolderState::UpToDate{}}},
        {"networkPaused", {FolderState::NetworkPaused{}}},
        {"starting", {FolderState::Starting{}}},
        {"mounting", {FolderState::Mounting{}}},
        {"notMounted", {FolderState::NotMounted{}}},
        {"extensionOff", {FolderState::ExtensionOff{}}},
        {"switchedOff", {FolderState::SwitchedOff{}}},
    };
    return states;
}

std::unique_ptr<QWidget> statusMark(const FolderState& state, const SceneOptions& options) {
    std::optional<double> progress;
    // Progress left out stays empty, which differs from a given progress of 0.
    if (options.count("progress")) progress = number(options, "progress", 0);
    auto mark = std::make_unique<StatusMark>(FolderActivity{state, progress}, true);
    mark->resize(mark->sizeHint());
    return mark;
}

} // namespace

std::vector<std::string> folderStateNames() {
    std::vector<std::string> names;
    for (const auto& [name, state] : galleryStates()) names.push_back(name);
    return names;
}

std::vector<std::string> barSceneNames() {
    std::vector<std::string> names{"usage-bar", "usage-details", "bar-fill-hatched", "progress-line"};
    for (const std::string& state : folderStateNames()) names.push_back("status-mark-" + state);
    for (const char* name : {"tuvell-18", "tuvell-14", "menubar-idle", "menubar-active", "menubar-paused"})
        names.emplace_back(name);
    for (int i = 0; i < pulseFrameCount; ++i) names.push_back("menubar-frame-" + std::to_string(i));
    return names;
}

std::unique_ptr<QWidget> barScene(const std::string& name, const SceneOptions& options) {
    if (name == "usage-bar") {
        const double height = number(options, "height", 12);
        auto bar = std::make_unique<UsageBar>(usageOption(options), height);
        // The bar is built with the height as given, while the widget's size is cut to whole
        // points: 12.5 makes a widget 12 high.
        bar->resize(static_cast<int>(number(options, "width", 200)), static_cast<int>(height));
        return bar;
    }
    if (name == "usage-details") {
        // The legend on the popover's card, as it opens below a bar.
        auto card = std::make_unique<Drawing>(QSize(), [](QPainter&, Appearance) {});
        // The card is the parent and deletes the details with itself, so handing back the card
        // alone is enough.
        auto* details = new UsageDetails(usageOption(options), card.get());
        // The details find their own size first; the card was made with an empty size and then
        // takes theirs.
        details->adjustSize();
        card->resize(details->size());
        return card;
    }
    if (name == "bar-fill-hatched") {
        auto fill = std::make_unique<BarFillView>(BarFill::hatched(AccentColor()));
        fill->resize(20, 12);
        return fill;
    }
    if (name == "progress-line") {
        auto line = std::make_unique<ProgressLine>(number(options, "value", 0.5), AccentColor(), 4);
        line->resize(200, 4);
        return line;
    }
    // The state names come from the same table as the list of scenes, so each listed status mark
    // can be built.
    for (const auto& [stateName, state] : galleryStates())
        if (name == "status-mark-" + stateName) return statusMark(state, options);
    if (name == "tuvell-18") return tuvell(18, options);
    if (name == "tuvell-14") return tuvell(14, options);
    if (name == "menubar-idle") return icon(menuBarIcon(MenuBarIconState::idle));
    if (name == "menubar-active") return icon(menuBarIcon(MenuBarIconState::active));
    if (name == "menubar-paused") return icon(menuBarIcon(MenuBarIconState::paused));
    for (int i = 0; i < pulseFrameCount; ++i)
        if (name == "menubar-frame-" + std::to_string(i)) return icon(pulseFrames()[static_cast<std::size_t>(i)]);
    // Null means an unknown name; bad options have thrown before this point.
    return nullptr;
}

} // namespace vornhale::ui::test
