#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "Vornhale/Shell/SectionViews.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/Motion.hpp"
#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::shell {

class Toast;

// The main window's content area on Canvas: the section's list or the page of the selected
// folder or storage (a page made afresh for each id, and only while the configuration holds it),
// changing with a fade; the toast over its bottom centre; and, while it exists, the watch of
// switched-off domains on a worker.
class MainContent : public QWidget {
public:
    MainContent(ui::ModelBridge& bridge, const SectionViews& views, QWidget* parent = nullptr);
    ~MainContent() override;

    // What is shown now: "folders", "storage" or "activity" for a list (and the activity), or
    // "folders/<id>" and "storage/<id>" for a page.
    const std::string& shownKey() const { return shownKey_; }
    QWidget* shownView() const { return view_; }
    // The view on its way out, while the fade runs.
    QWidget* leavingView() const { return leaving_; }
    double fadeShare() const { return fade_.value(); }
    bool isFading() const { return leaving_ != nullptr; }
    // The toast shown (or leaving), or none.
    Toast* toast() const { return toast_; }
    double toastShare() const { return toastMotion_.value(); }

    // What the navigation shows against the model's configuration: "folders/<id>" only when the
    // folder is configured, and so on.
    static std::string keyOf(const Navigation& navigation, const AppConfig& config);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow();
    QWidget* make(const std::string& key, const AppConfig& config);
    void step();
    void placeToast();
    void followMessage();

    ui::ModelBridge& bridge_;
    const SectionViews& views_;
    std::string shownKey_;
    QWidget* view_ = nullptr;
    QWidget* leaving_ = nullptr;
    ui::Animation fade_;
    // The toast's message: the model's error over the navigation's notice.
    struct Message {
        QString text;
        bool isFailure = false;
        std::optional<std::filesystem::path> url;
        bool operator==(const Message&) const = default;
    };
    std::optional<Message> message_;
    Toast* toast_ = nullptr;
    QWidget* toastShadow_ = nullptr;
    ui::Animation toastMotion_;
    ui::UiTimer frames_;
    std::jthread watch_;
};

} // namespace vornhale::shell
