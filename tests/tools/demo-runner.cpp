// demo-runner [--container DIR] ACTION...
//
// Plays demo mode without windows over a model of its own, whose clock starts at a fixed
// instant and moves only with the ticks, so the same actions print the same in every process.
// The actions, run in order:
//   plain | attention | new    start the world of that variant (its clock left off)
//   tick                       one second passes and the clock's tick runs
//   step=0 | step=1 | step=2   the stability report's busy, later or quiet state
// After each action one JSON line goes to standard output: {"action", "model", "demo"}, the
// model's configuration, statuses, mounts, locations, suggestions and last error, and the demo's
// transfers, queue, events, file and cleanup lists and flags. Wrong arguments exit 64.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Vornhale/Demo/Demo.hpp"
#include "core/config/VornhalePaths.hpp"

using namespace vornhale;
using nlohmann::json;

namespace {

// 2026-03-02 09:00:00 UTC.
constexpr std::chrono::seconds startTime{1772442000};

json mountText(const MountState& state) {
    if (const auto* failed = std::get_if<MountState::Failed>(&state.value)) return {{"failed", failed->message}};
    if (state.is<MountState::Mounted>()) return "mounted";
    if (state.is<MountState::Unmounted>()) return "unmounted";
    if (state.is<MountState::Mounting>()) return "mounting";
    return "extensionDisabled";
}

json modelJson(const AppModel& model) {
    json statuses = json::object();
    for (const auto& [id, status] : model.statuses()) statuses[id] = status.toJson();
    json mounts = json::object();
    for (const auto& [id, state] : model.mounts()) mounts[id] = mountText(state);
    json locations = json::object();
    for (const auto& [id, place] : model.locations()) locations[id] = place.string();
    const auto scan = model.suggestionScan();
    const auto error = model.lastError();
    return {{"config", model.config().toJson()},
            {"statuses", statuses},
            {"mounts", mounts},
            {"locations", locations},
            {"suggestionScan", scan ? json::parse(scan->encode()) : json(nullptr)},
            {"lastError", error ? json(*error) : json(nullptr)},
            {"lookingForFolders", model.lookingForFolders()}};
}

json demoJson(const Demo& demo) {
    json transfers = json::object();
    for (const auto& [id, list] : demo.transfers) {
        transfers[id] = json::array();
        for (const auto& transfer : list) {
            RoomStatus carrier;
            carrier.transfers = {transfer};
            transfers[id].push_back(carrier.toJson().at("transfers").at(0));
        }
    }
    json queue = json::object();
    for (const auto& [id, list] : demo.queue) {
        queue[id] = json::array();
        for (const auto& entry : list)
            queue[id].push_back({{"name", entry.name}, {"size", entry.size}, {"providerID", entry.providerID}});
    }
    json events = json::object();
    for (const auto& [id, list] : demo.events) {
        events[id] = json::array();
        for (const auto& event : list) events[id].push_back(toJson(event));
    }
    json files = json::object();
    for (const auto& [id, list] : demo.files) {
        files[id] = json::array();
        for (const auto& record : list)
            files[id].push_back({{"id", record.id},
                                 {"path", record.path},
                                 {"size", record.size},
                                 {"state", static_cast<int>(record.state)},
                                 {"used", record.used},
                                 {"due", record.due}});
    }
    json cleanup = json::object();
    for (const auto& [id, list] : demo.cleanup) {
        cleanup[id] = json::array();
        for (const auto& item : list) cleanup[id].push_back({{"path", item.path}, {"size", item.size}, {"used", item.used}});
    }
    return {{"isActive", demo.isActive},
            {"opensAtLogin", demo.opensAtLogin},
            {"switchedOff", demo.switchedOff},
            {"previousBuild", demo.previousBuild},
            {"nextEventID", demo.nextEventID},
            {"transfers", transfers},
            {"queue", queue},
            {"events", events},
            {"files", files},
            {"cleanup", cleanup}};
}

int usage() {
    std::cerr << "usage: demo-runner [--container DIR] (plain|attention|new|tick|step=0|step=1|step=2)...\n";
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> actions;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--container" && i + 1 < argc) {
            VornhalePaths::setContainerOverride(std::filesystem::path(argv[++i]));
        } else if (argument == "plain" || argument == "attention" || argument == "new" || argument == "tick" ||
                   argument == "step=0" || argument == "step=1" || argument == "step=2") {
            actions.push_back(argument);
        } else {
            return usage();
        }
    }
    if (actions.empty()) return usage();

    // Seconds past the start; the model's own threads may read the clock too.
    std::atomic<std::int64_t> elapsed{0};
    AppModel model(AppModel::Options{.clock = [&elapsed] { return Date(startTime + std::chrono::seconds(elapsed.load())); }});
    Demo& demo = Demo::shared();
    for (const auto& action : actions) {
        if (action == "plain") {
            demo.start(Demo::Variant::plain, model, false);
        } else if (action == "attention") {
            demo.start(Demo::Variant::attention, model, false);
        } else if (action == "new") {
            demo.start(Demo::Variant::newUser, model, false);
        } else if (action == "tick") {
            std::lock_guard main(model.mainThread());
            ++elapsed;
            demo.refreshStatuses(model);
        } else {
            demo.stabilityStep(action.back() - '0', model);
        }
        std::lock_guard main(model.mainThread());
        std::cout << json{{"action", action}, {"model", modelJson(model)}, {"demo", demoJson(demo)}}.dump() << std::endl;
    }
    // No clock runs, so nothing acts on the model once it goes.
    return 0;
}
