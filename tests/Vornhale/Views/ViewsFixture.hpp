#pragma once

// The views over a model of kept folders: a container of their own, statuses written by real
// room runners or by the test, the window's navigation and a bridge to both. Every render is
// kept as a PNG under the build's renders folder.

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QImage>
#include <QWidget>

#include "Vornhale/Model/ModelFolders.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/RenderToImage.hpp"

namespace vornhale::testing {

class ViewsFixture : public ModelFolders {
protected:
    Navigation navigation;
    std::unique_ptr<ui::ModelBridge> bridge;

    void SetUp() override {
        ModelFolders::SetUp();
        ui::landmarkRecording = true;
        bridge = std::make_unique<ui::ModelBridge>(*model, navigation);
    }
    void TearDown() override {
        ui::landmarkRecording = false;
        bridge.reset();
        ModelFolders::TearDown();
    }

    // config.json with these storages and folders, loaded, and the bridge's signals delivered.
    void configure(const std::vector<ProviderEntry>& providers, const std::vector<RoomConfig>& rooms) {
        AppConfig config;
        config.providers = providers;
        config.rooms = rooms;
        ConfigStore::save(config, container / "config.json");
        for (const auto& room : rooms) fs::create_directories(layout(room.id).root);
        model->loadConfig();
        settle();
    }
    // Delivers what the bridge queued and lays out what changed.
    static void settle() {
        for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    }
    // Renders at device pixel ratio 2 and keeps the picture.
    QImage render(QWidget& widget, const std::string& name) {
        const QImage image = ui::renderToImage(widget, 2, ui::Appearance::light);
        const char* binary = std::getenv("VORNHALE_BINARY_DIR");
        const fs::path folder = binary ? fs::path(binary) / "renders" / "Views" : dir / "renders";
        fs::create_directories(folder);
        image.save(QString::fromStdString((folder / (name + ".png")).string()));
        return image;
    }
    static ProviderEntry disk(const fs::path& folder) { return diskEntry("disk", folder); }
};

} // namespace vornhale::testing
