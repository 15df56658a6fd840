// activity-window --container DIR
//
// The Activity section alone in a window titled "Activity" on the display the environment
// names, over the container's kept folders, with the model refreshed every second as the
// application does. Prints "lanes N" whenever the number of lanes changes and "offset N"
// whenever the lanes strip scrolls sideways, so that a test can drive it with real input.
#include <cstdio>
#include <string>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/Views/ActivityView.hpp"
#include "core/config/VornhalePaths.hpp"

using namespace vornhale;

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--container") {
        std::fprintf(stderr, "usage: activity-window --container DIR\n");
        return 64;
    }
    QApplication application(argc, argv);
    VornhalePaths::setContainerOverride(std::filesystem::path(argv[2]));
    AppModel model;
    model.loadConfig();
    model.refresh();
    Navigation navigation;
    ui::ModelBridge bridge(model, navigation);
    views::ActivityView view(bridge);
    view.setWindowTitle(QStringLiteral("Activity"));
    view.resize(700, 500);
    view.show();

    std::size_t lanes = 0;
    QScrollBar* watched = nullptr;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        model.refresh();
        if (view.lanes().ids.size() != lanes) {
            lanes = view.lanes().ids.size();
            std::printf("lanes %zu\n", lanes);
            std::fflush(stdout);
        }
        QScrollArea* strip = view.laneStrip();
        if (strip && strip->horizontalScrollBar() != watched) {
            watched = strip->horizontalScrollBar();
            QObject::connect(watched, &QScrollBar::valueChanged, [](int value) {
                std::printf("offset %d\n", value);
                std::fflush(stdout);
            });
        }
    });
    tick.start(200);
    const int code = application.exec();
    VornhalePaths::setContainerOverride(std::nullopt);
    return code;
}
