/*
 * Hosts one widget in a window placed far off the screen, lets it run on an event loop and reads
 * back its picture or its landmark rectangles. A stage is built around the view, settled, read and
 * closed, in that order; settling comes before reading because it fits the window to the view
 * after its data have come. The shared model is touched on the way, since its statuses are stamped
 * anew on construction and at each settle. The static helpers prepare the navigation, the test
 * folders and the model's folder list for such windows.
 */
#include "Vornhale/Shell/Stage.hpp"

#include <fcntl.h>

#include <cmath>

#include <QApplication>
#include <QBoxLayout>
#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QImageWriter>
#include <QTimer>
#include <QWidget>

#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"

namespace vornhale::shell {

void expect(bool condition, const std::string& message) {
    if (!condition) throw StageError(message);
}

Stage::Stage(QWidget* view, ui::Appearance appearance) : view_(view) {
    // Before the window exists, so that the first layout and the show actions already meet fresh
    // statuses.
    freshenStatuses(AppModel::shared());
    window_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window_->setObjectName("stage-window");
    window_->setAttribute(Qt::WA_TranslucentBackground);
    auto* holder = new QVBoxLayout(window_.get());
    holder->setContentsMargins(0, 0, 0, 0);
    holder->setSpacing(0);
    // The window is sized by the stage alone: no size limits for the platform to be told of.
    holder->setSizeConstraint(QLayout::SetNoConstraint);
    // The layout makes the view a child of the window, which from here on owns it and deletes it.
    holder->addWidget(view_);
    ui::setWindowAppearance(*window_, appearance);
    window_->resize(fittingSize(*window_));
    window_->move(offscreenOrigin, offscreenOrigin);
    // Shown on the offscreen platform only: the views run what they do when they appear.
    window_->show();
    window_->activateWindow();
}

Stage::~Stage() = default;

QSize Stage::fittingSize(const QWidget& window) {
    const QLayout* layout = window.layout();
    if (layout == nullptr) return window.sizeHint().expandedTo(window.minimumSize());
    // The hint never goes below the minimum: a hint of 300 x 200 with a minimum of 320 x 150 gives
    // 320 x 200.
    const QSize hint = layout->totalSizeHint().expandedTo(layout->totalMinimumSize());
    if (!layout->hasHeightForWidth()) return hint;
    return {hint.width(), layout->totalHeightForWidth(hint.width())};
}

void Stage::settle(double seconds) {
    freshenStatuses(AppModel::shared());
    QEventLoop loop;
    QTimer steady;
    steady.setTimerType(Qt::PreciseTimer);
    steady.setSingleShot(true);
    QObject::connect(&steady, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The timer counts whole milliseconds, so 1.2 s becomes 1200. It is the only thing here that
    // ends the loop.
    steady.start(static_cast<int>(std::lround(seconds * 1000)));
    loop.exec();
    // Views whose size changed once their data came are pictured at their new size.
    window_->resize(fittingSize(*window_));
    // A resize alone may leave the layout for a later pass of the event loop; activating it now
    // gives the next picture and landmarks the new geometry.
    if (QLayout* layout = window_->layout()) layout->activate();
}

void Stage::writeImage(const std::filesystem::path& file) const {
    const QSize points = window_->size();
    // A window of 400 x 300 points gives an image of 800 x 600 pixels. With the device pixel ratio
    // set below, the painting itself still counts in points.
    QImage image(static_cast<int>(points.width() * imageScale), static_cast<int>(points.height() * imageScale),
                 QImage::Format_ARGB32_Premultiplied);
    // An image with an empty side, or one too large to allocate, comes out null.
    if (image.isNull()) throw StageError::fileNotSaved();
    image.setDevicePixelRatio(imageScale);
    image.fill(Qt::transparent);
    // Children only: the window's own background stays transparent around the drawn shapes.
    ui::renderChildren(*window_, image);
    // Encoded first, so that a picture that cannot be made leaves an earlier file as it was.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image) || png.isEmpty()) throw StageError::fileNotSaved();
    const files::Fd fd = files::openFile(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    files::writeAll(fd.get(), png.constData(), static_cast<std::size_t>(png.size()));
}

std::map<std::string, QRectF> Stage::frames() const { return ui::LandmarkRecorder(view_).frames(); }

void Stage::close() {
    // A second call returns here, so closing twice does nothing more.
    if (!window_) return;
    window_->close();
    window_.reset();
    // The view was deleted along with its window, so the pointer must not outlive it.
    view_ = nullptr;
}

void Stage::capture(QWidget* view, const std::string& name, ui::Appearance appearance,
                    const std::filesystem::path& directory, const std::string& suffix) {
    const std::filesystem::path file = directory / (name + "-" + suffix + ".png");
    Stage stage(view, appearance);
    stage.settle(captureSettle);
    stage.writeImage(file);
    stage.close();
}

std::unique_ptr<Navigation> Stage::navigation(Navigation::Section section, std::optional<std::string> folder,
                                              std::optional<std::string> storage) {
    auto navigation = std::make_unique<Navigation>();
    // In this order: a different folder or storage resets its page's pane and open directories.
    navigation->setSection(section);
    navigation->setSelectedFolder(std::move(folder));
    navigation->setSelectedStorage(std::move(storage));
    navigation->setExpandedFolderPaths({});
    navigation->setShowsSuggestions(false);
    return navigation;
}

RoomConfig Stage::workspaceFolder(int number) {
    const std::string n = std::to_string(number);
    return RoomConfig("workspace-test-" + n, "Folder " + n, MountKind::fileProvider,
                      VornhalePaths::realHome().string() + "/Folder " + n, {});
}

void Stage::setRooms(std::vector<RoomConfig> rooms) {
    AppModel& model = AppModel::shared();
    std::lock_guard main(model.mainThread());
    // The rest of the configuration is carried over from this copy. The lock is held from the read
    // to the write, so no change made under it in between is lost.
    AppConfig config = model.config();
    config.rooms = std::move(rooms);
    model.setConfig(std::move(config));
}

void Stage::freshenStatuses(AppModel& model) {
    std::lock_guard main(model.mainThread());
    auto statuses = model.statuses();
    // Without statuses the model is left untouched, with no write at all.
    if (statuses.empty()) return;
    // Read once, so that every status carries the same time.
    const Date now = model.now();
    for (auto& [id, status] : statuses) status.updatedAt = now;
    model.setStatuses(std::move(statuses));
}

} // namespace vornhale::shell
