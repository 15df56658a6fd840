#pragma once

// The program's main window over the demo world on the offscreen platform, for the stage's
// checks to run in process: the section views that exist, the landmark recorder over the whole
// window, settling as the stage settles (the event loop for the time given, then the layouts at
// once) and images written as PNG at two pixels per point.
#include <fcntl.h>

#include <memory>

#include <QBuffer>
#include <QImageWriter>
#include <QLayout>
#include <QTest>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Shell/MainWindow.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/ActivityView.hpp"
#include "Vornhale/Views/FolderPage.hpp"
#include "Vornhale/Views/FoldersView.hpp"
#include "Vornhale/Views/StoragePage.hpp"
#include "Vornhale/Views/StorageView.hpp"
#include "platform/Files.hpp"

namespace vornhale::testing {

// The section views the program registers that the walk and the report look at.
inline shell::SectionViews demoSectionViews() {
    shell::SectionViews views;
    views.foldersList = [](AppModel& model, Navigation& navigation) -> QWidget* {
        return new views::FoldersView(model, navigation);
    };
    views.folderPage = [](AppModel& model, Navigation& navigation, const RoomConfig& room) -> QWidget* {
        return new views::FolderPage(model, navigation, room);
    };
    views.storageList = [](AppModel& model, Navigation& navigation) -> QWidget* {
        return new views::StorageView(model, navigation);
    };
    views.storagePage = [](AppModel& model, Navigation& navigation, const ProviderEntry& entry) -> QWidget* {
        return new views::StoragePage(model, navigation, entry);
    };
    views.activity = [](AppModel& model, Navigation& navigation) -> QWidget* {
        return new views::ActivityView(model, navigation);
    };
    return views;
}

// Lets `widget` update for `seconds`, then lays it out at once.
inline void settleWidget(QWidget& widget, double seconds) {
    QTest::qWait(static_cast<int>(seconds * 1000));
    widget.ensurePolished();
    if (QLayout* layout = widget.layout()) layout->activate();
    QCoreApplication::processEvents();
}

// The widget as a PNG at two pixels per point; a place that cannot be opened fails with the
// open's error.
inline void writeWidgetImage(QWidget& widget, const std::filesystem::path& file) {
    const QImage image = ui::renderToImage(widget, 2, ui::Appearance::light);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (image.isNull() || !writer.write(image)) throw Error("The file couldn’t be saved.");
    const files::Fd fd = files::openFile(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    files::writeAll(fd.get(), bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Demo mode on the shared model with still pictures, and everything put back afterwards: demo
// mode off, an empty configuration, the real clock and no landmarks.
class DemoWorld {
public:
    DemoWorld() { ui::UiClock::shared().setMode(ui::UiClock::Mode::settled); }
    ~DemoWorld() {
        std::lock_guard main(AppModel::shared().mainThread());
        Demo::shared().isActive = false;
        AppModel::shared().setConfig(AppConfig());
        AppModel::shared().setStatuses({});
        ui::landmarkRecording = false;
        ui::UiClock::shared().setMode(ui::UiClock::Mode::real);
    }
    DemoWorld(const DemoWorld&) = delete;
    DemoWorld& operator=(const DemoWorld&) = delete;
};

// The main window at `size`, shown off screen over the shared model.
class DemoMainWindow {
public:
    DemoMainWindow(Navigation& navigation, QSize size)
        : window_(std::make_unique<shell::MainWindow>(AppModel::shared(), navigation, views_)) {
        window_->resize(size);
        ui::setWindowAppearance(*window_, ui::Appearance::light);
        window_->show();
    }

    shell::MainWindow& window() { return *window_; }
    std::map<std::string, QRectF> frames() const { return ui::LandmarkRecorder(window_.get()).frames(); }

private:
    shell::SectionViews views_ = demoSectionViews();
    std::unique_ptr<shell::MainWindow> window_;
};

} // namespace vornhale::testing
