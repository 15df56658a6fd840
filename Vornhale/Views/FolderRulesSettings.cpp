/*
 * Builds a settings panel with one menu for how many unused days pass before a folder's files are
 * freed, or never. A choice goes from the menu through setFreeAfter into the model, and leaves the
 * panel's own copy of the folder untouched. The panel catches up when setRoom hands it the changed
 * folder, which rebuilds the menu and caption from the new policy.
 */
#include "Vornhale/Views/FolderRulesSettings.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QLabel>

#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/SettingRow.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/ValueMenu.hpp"
#include "Vornhale/Views/FolderPageEdit.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

FolderRulesSettings::FolderRulesSettings(ModelBridge& bridge, RoomConfig room, QWidget* parent)
    : QWidget(parent), bridge_(bridge), room_(std::move(room)), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

void FolderRulesSettings::setRoom(RoomConfig room) {
    // Only these two policy fields affect what is drawn, so other changes to the folder are stored
    // without replacing the menu.
    const bool same = room.policy.keepRecentDays == room_.policy.keepRecentDays && room.policy.frees == room_.policy.frees;
    room_ = std::move(room);
    if (!same) rebuild();
}

const std::vector<FolderRulesSettings::Option>& FolderRulesSettings::freeAfterPresets() {
    static const std::vector<Option> presets = {
        {1.0, QStringLiteral("1 day")},    {3.0, QStringLiteral("3 days")},   {7.0, QStringLiteral("1 week")},
        {14.0, QStringLiteral("2 weeks")}, {30.0, QStringLiteral("1 month")}, {90.0, QStringLiteral("3 months")},
    };
    return presets;
}

std::vector<FolderRulesSettings::Option> FolderRulesSettings::freeAfterOptions(const RoomPolicy& policy) {
    std::vector<Option> options = freeAfterPresets();
    const double own = policy.keepRecentDays;
    // The comparison is exact, so 7 matches "1 week" while 5 gets its own "5 days" entry, sorted
    // between 3 days and 1 week.
    if (std::none_of(options.begin(), options.end(), [own](const Option& option) { return *option.value == own; }))
        options.push_back({own, QStringLiteral("%1 days").arg(QString::fromStdString(defaultNumberFormatter().string(own)))});
    std::stable_sort(options.begin(), options.end(),
                     [](const Option& a, const Option& b) { return *a.value < *b.value; });
    // Added after the sort because the comparator dereferences each value, and this one has none.
    options.push_back({std::nullopt, QStringLiteral("Never")});
    return options;
}

std::optional<double> FolderRulesSettings::freeAfter() const {
    return room_.policy.frees ? std::optional<double>(room_.policy.keepRecentDays) : std::nullopt;
}

void FolderRulesSettings::setFreeAfter(std::optional<double> days) {
    editFolder(bridge_.model(), room_.id, [&](RoomConfig& room) {
        room.policy.frees = days.has_value();
        // With "Never" the old count stays in the policy, so a folder that had 5 days still lists
        // "5 days" in its menu.
        if (days) room.policy.keepRecentDays = *days;
    });
}

QString FolderRulesSettings::caption(const RoomPolicy& policy) {
    return policy.frees ? QStringLiteral("Small files stay, except what can be regenerated. Freed files come back when "
                                         "opened.")
                        : QStringLiteral("Space is freed only when you choose Free Up Space.");
}

void FolderRulesSettings::rebuild() {
    // Later than the menu's own choice, which may be what changed the folder.
    if (body_) {
        // deleteLater leaves the old body alive until control returns to the event loop, so it is
        // hidden to keep it from showing beside the new one.
        body_->hide();
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    // The menu gets this value as a snapshot, so showing a different selection takes another
    // rebuild.
    const std::optional<double> selected = freeAfter();
    auto* menu = new ValueMenu<std::optional<double>>(
        QStringLiteral("Free files unused for"), freeAfterOptions(), [selected] { return selected; },
        [this](const std::optional<double>& days) { setFreeAfter(days); }, {std::nullopt});
    menu_ = menu;
    auto* row = new SettingRow(QStringLiteral("Free files unused for"), caption(room_.policy), InkSecondary(), false,
                               menu);
    caption_ = qobject_cast<QLabel*>(row->captionLabel());
    auto* section = new DetailSection(QStringLiteral("What stays on this computer"), row, body_);
    // The row spans the section, its menu at the trailing end.
    section->layout()->setAlignment(row, Qt::Alignment());
    auto* fill = new QVBoxLayout(body_);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(section);
    column_->addWidget(body_);
}

} // namespace vornhale::views
