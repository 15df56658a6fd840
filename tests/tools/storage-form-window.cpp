// storage-form-window --container DIR --storage ID
//
// The storage form of the container's storage ID in a window titled "Storage" on the display
// the environment names. Once shown it presses the form's Copy button and prints "copied",
// then runs until it is ended, holding the clipboard for whoever reads it.
#include <cstdio>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Views/StorageForm.hpp"
#include "core/config/VornhalePaths.hpp"

using namespace vornhale;

int main(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != "--container" || std::string(argv[3]) != "--storage") {
        std::fprintf(stderr, "usage: storage-form-window --container DIR --storage ID\n");
        return 64;
    }
    QApplication application(argc, argv);
    VornhalePaths::setContainerOverride(std::filesystem::path(argv[2]));
    AppModel model;
    model.loadConfig();
    const auto entry = model.config().provider(argv[4]);
    if (!entry) {
        std::fprintf(stderr, "no storage %s\n", argv[4]);
        return 1;
    }
    views::StorageForm form(model, ProviderKindInfo::info(entry->config.kind), entry, {});
    form.setWindowTitle(QStringLiteral("Storage"));
    form.show();
    QTimer::singleShot(0, &form, [&form] {
        if (!form.copyKeyButton() || !form.copyKeyButton()->isEnabled()) {
            std::printf("no key line\n");
        } else {
            form.copyKeyButton()->click();
            std::printf("copied\n");
        }
        std::fflush(stdout);
    });
    return application.exec();
}
