/*
 * Builds the scenes one by one over the shared demo model and hands each to the caller's render
 * function under its name. Order matters: the demo starts and configuration edits between groups
 * decide what the scenes after them show. Window scenes come from a preset turned into a
 * navigation, sheet scenes from a maker that receives the scene's bridge, and the rule list has a
 * host of its own. The last groups build on one another, each edit starting from the configuration
 * the previous one left.
 */
#include "Vornhale/Shell/SceneCatalogue.hpp"

#include <optional>
#include <set>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Shell/Stage.hpp"
#include "Vornhale/Shell/StageScenes.hpp"
#include "Vornhale/Views/CleanupSheet.hpp"
#include "Vornhale/Views/FolderRuleList.hpp"
#include "Vornhale/Views/NewFolderSheet.hpp"
#include "Vornhale/Views/StopKeepingSheet.hpp"
#include "Vornhale/Views/StorageSheet.hpp"
#include "core/config/VornhalePaths.hpp"

#include <QBoxLayout>
#include <QPainter>

#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::shell {

namespace {

using Section = Navigation::Section;
constexpr int rulesPadding = 22;
constexpr int rulesWidth = 760;

// What a window scene's own navigation shows beyond `Stage::navigation`.
struct Preset {
    // The defaults give the folders list at regular size with nothing selected, so a scene names
    // only what differs. Designated initializers must follow the order of these fields, so moving
    // one breaks the calls in `offer`.
    Section section = Section::folders;
    std::optional<std::string> folder{};
    std::optional<std::string> storage{};
    std::set<std::string> expanded{};
    bool suggestions = false;
    bool settingsPanes = false;
    QSize size = StageSizes::regular;
};

QWidget* window(const SectionViews& views, const Preset& preset) {
    auto navigation = Stage::navigation(preset.section, preset.folder, preset.storage);
    // After the selections, which reset the panes and the open directories.
    navigation->setExpandedFolderPaths(preset.expanded);
    navigation->setShowsSuggestions(preset.suggestions);
    if (preset.settingsPanes) {
        // Both panes are set whatever the section, so one flag serves the folder and the storage
        // settings scenes.
        navigation->setFolderPane(FolderPagePane::settings);
        navigation->setStoragePane(StoragePagePane::settings);
    }
    return StageScenes::windowScene(views, std::move(navigation), preset.size);
}

// The rule list alone on Canvas, padded, 760 wide and as tall as it needs.
class RulesScene : public SceneHost {
public:
    explicit RulesScene(const RoomConfig& room) : SceneHost(std::make_unique<Navigation>()) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(rulesPadding, rulesPadding, rulesPadding, rulesPadding);
        column->addWidget(new views::FolderRuleList(bridge(), room, this));
        // Leaves the list 760 - 2 * 22 = 716 wide between the margins.
        setFixedWidth(rulesWidth);
    }
    // The list works on the bridge this host provides. QWidget's own destructor deletes children
    // only after the derived parts are gone, so they are dropped here, while the host is still
    // whole.
    ~RulesScene() override { dropChildren(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), ui::themeColor(*this, ui::Canvas()));
    }
};

QWidget* storageSheet(const SectionViews& views, views::StorageSheet::Step step) {
    // The step is captured by copy, so the temporaries passed in by `offer` need not outlive this
    // call.
    return StageScenes::sheetScene(views, Section::storage, [step](ui::ModelBridge& bridge) {
        auto* sheet = new views::StorageSheet(bridge.model(), bridge.navigation());
        sheet->setStep(step);
        return sheet;
    });
}

void startDemo(Demo::Variant variant) { Demo::shared().start(variant, AppModel::shared(), false); }

// Changes the shared model's configuration in memory, as one change.
template <typename Change> void changeConfig(Change change) {
    AppModel& model = AppModel::shared();
    // Held across the read, the change and the write, so another holder of this mutex cannot alter
    // the configuration in between and have its change overwritten.
    std::lock_guard main(model.mainThread());
    // The change works on a copy: if it throws, the model keeps the configuration it had.
    AppConfig config = model.config();
    change(config);
    model.setConfig(std::move(config));
}

} // namespace

void SceneCatalogue::offer(const SectionViews& views, const Render& render) {
    using Kinds = views::StorageSheet::Kinds;
    using Form = views::StorageSheet::Form;
    AppModel& model = AppModel::shared();
    // The view is built before `render` is called, so each scene is made from the model as it
    // stands at that moment.
    const auto offerWindow = [&](const char* name, const Preset& preset) { render(name, window(views, preset)); };
    const auto offerPanel = [&](const char* name) { render(name, StageScenes::panelScene()); };

    startDemo(Demo::Variant::plain);
    offerWindow("folders", {});
    offerWindow("folder-page", {.folder = "demo-projects"});
    offerWindow("folder-settings", {.folder = "demo-projects", .settingsPanes = true});
    offerWindow("storage", {.section = Section::storage});
    offerWindow("storage-page", {.section = Section::storage, .storage = "demo-nas"});
    offerWindow("storage-settings", {.section = Section::storage, .storage = "demo-nas", .settingsPanes = true});
    offerWindow("wide-folder-tree", {.folder = "demo-projects", .expanded = {"atlas", "atlas/src"}, .size = StageSizes::wide});
    offerWindow("wide-folder-settings", {.folder = "demo-projects", .settingsPanes = true, .size = StageSizes::wide});
    offerWindow("wide-storage-page", {.section = Section::storage, .storage = "demo-nas", .size = StageSizes::wide});
    offerWindow("activity", {.section = Section::activity});
    offerWindow("wide-activity", {.section = Section::activity, .size = StageSizes::wide});
    // No path is proposed here; the next scene opens the same sheet with one.
    render("new-folder", StageScenes::sheetScene(views, Section::folders, [](ui::ModelBridge& bridge) {
               return new views::NewFolderSheet(bridge, std::nullopt);
           }));

    if (const auto suggestions = model.suggestions(); !suggestions.empty()) {
        // Copied out of the list and again into the maker, which then depends on neither local.
        // With no suggestion the scene is skipped, making 42 scenes instead of 43.
        const std::string found = suggestions.front().path;
        render("new-folder-found", StageScenes::sheetScene(views, Section::folders, [found](ui::ModelBridge& bridge) {
                   return new views::NewFolderSheet(bridge, found);
               }));
    }

    offerWindow("folders-suggestions", {.suggestions = true});
    offerWindow("wide-folders", {.suggestions = true, .size = StageSizes::wide});
    render("add-storage-kinds", storageSheet(views, Kinds{}));
    // The same form step, opened for three kinds of storage, gives three different scenes.
    render("add-storage-form", storageSheet(views, Form{ProviderKind::sftp}));
    render("add-storage-sign-in", storageSheet(views, Form{ProviderKind::googleDrive}));
    render("add-storage-folder", storageSheet(views, Form{ProviderKind::localFolder}));

    // Read while the plain demo is still in place; the attention demo starts further down.
    const AppConfig config = model.config();
    const auto projects = config.room("demo-projects");
    const auto nas = config.provider("demo-nas");
    // The probe is part of the condition because the result scene dereferences it. If any of the
    // three is missing, all four scenes are skipped.
    if (projects && nas && nas->probe) {
        const RoomConfig room = *projects;
        render("cleanup", StageScenes::sheetScene(views, Section::folders, [room](ui::ModelBridge& bridge) {
                   return new views::CleanupSheet(bridge, room);
               }));
        render("folder-rules", new RulesScene(room));
        render("stop-keeping", StageScenes::sheetScene(views, Section::folders, [room](ui::ModelBridge& bridge) {
                   return new views::StopKeepingSheet(bridge, room);
               }));
        render("add-storage-result",
               storageSheet(views, views::StorageSheet::Done{nas->config.name, *nas->probe, true}));
    }

    offerPanel("menu-bar-panel");
    render("settings", StageScenes::settingsScene());

    // The scenes up to the next start picture this variant, so a scene added here shows the
    // attention world.
    startDemo(Demo::Variant::attention);
    offerWindow("folders-attention", {});
    offerWindow("folders-invitation", {.suggestions = true});
    offerWindow("folder-page-attention", {.folder = "demo-projects"});
    offerWindow("storage-attention", {.section = Section::storage});
    offerWindow("storage-page-attention", {.section = Section::storage, .storage = "demo-onedrive"});
    offerPanel("menu-bar-panel-attention");

    // Starts the plain world afresh, so that the long names are not laid over the attention one.
    startDemo(Demo::Variant::plain);
    changeConfig([](AppConfig& changed) {
        // The plain world always holds three folders and four storages.
        if (changed.rooms.size() >= 2) {
            // Only the name and path change. The identifiers stay, so the selections below, made
            // by identifier, still find their pages.
            changed.rooms[1].name = longFolderName;
            changed.rooms[1].path = VornhalePaths::realHome().string() + longFolderPlace;
        }
        // Checked apart from the folders, as the index here is 2 and needs at least three
        // storages.
        if (changed.providers.size() >= 3) changed.providers[2].config.name = longStorageName;
    });
    offerWindow("small-folders", {.size = StageSizes::small});
    offerWindow("small-folder-page", {.folder = "demo-footage", .size = StageSizes::small});
    offerWindow("small-folder-tree", {.folder = "demo-projects", .expanded = {"atlas"}, .size = StageSizes::small});
    offerWindow("small-storage", {.section = Section::storage, .size = StageSizes::small});
    offerWindow("small-storage-page", {.section = Section::storage, .storage = "demo-nas", .size = StageSizes::small});
    offerWindow("small-activity", {.section = Section::activity, .size = StageSizes::small});
    offerPanel("small-menu-bar-panel");

    // The storages stay for now, which sets this scene apart from "welcome", where both lists are
    // empty.
    changeConfig([](AppConfig& changed) { changed.rooms.clear(); });
    offerWindow("folders-empty", {});

    // Starts from the configuration already without folders, so from here on neither folders nor
    // storages remain. Clearing the storages first would change what "folders-empty" shows.
    changeConfig([](AppConfig& changed) { changed.providers.clear(); });
    offerWindow("welcome", {});
    offerWindow("storage-empty", {.section = Section::storage});
    offerWindow("activity-empty", {.section = Section::activity});
    offerPanel("menu-bar-panel-empty");
}

} // namespace vornhale::shell
