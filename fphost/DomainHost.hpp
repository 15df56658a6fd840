#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>

#include "fp/DomainManager.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/ExtensionFactory.hpp"
#include "fphost/DomainView.hpp"
#include "fphost/ExtensionSlot.hpp"
#include "fphost/ViewStore.hpp"
#include "platform/fuse/FuseSession.hpp"
#include "platform/Xpc.hpp"

namespace vornhale::fp {

// The system's side of one domain in its host process: it answers the domain's control
// socket, runs the extension object through its slot and is the domain's own manager.
//
// Control calls: "present" (shows the domain; answers "visibleFolder" and "pid"),
// "service" ("name", "item"; answers "endpoint", null when the extension offers no such
// service), "import" ("directory"), "remove" ("mode": "all" | "preserve"; answers
// "preserved" when files were kept) and "enable" ("enabled": false ends the host).
class DomainHost {
public:
    DomainHost(DomainRecord record, ExtensionFactory& factory, std::chrono::seconds idle);
    ~DomainHost();
    DomainHost(const DomainHost&) = delete;
    DomainHost& operator=(const DomainHost&) = delete;

    // Listens at the control socket and installs the host's manager.
    void listen();
    // Serves until one of `signals` comes or a control call ends the host; then invalidates
    // the extension object and runs the factory's shutdown hook. The exit status.
    int run(const sigset_t& signals);

    // The endpoint of the extension's named service, if it offers one.
    std::optional<XpcEndpoint> service(const std::string& name, const ItemIdentifier& item);
    fs::path visibleFolder() const;
    // Mounts the view at the visible folder the first time, listing the root.
    fs::path present();
    // None before the view is made; it may still be on its way to its mount. Never waits for
    // the mount: the extension that the mount or the view's delivery makes calls the domain's
    // manager, which looks for the view, while the mount may be waiting for that extension.
    // When the host ends, the view and its store go once every copy handed out is let go.
    std::shared_ptr<DomainView> view();

private:
    struct Ending;
    void handle(const XpcMessage& message, XpcReply reply);
    void end(std::unique_ptr<Ending> ending);
    void finish(Ending& ending);
    void mountView(const fs::path& folder);
    // False when calls on the view were still running at the end of the wait.
    bool unmountView();

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    DomainRecord record_;
    ExtensionFactory& factory_;
    ExtensionSlot slot_;
    std::unique_ptr<XpcListener> control_;
    std::unique_ptr<Ending> ending_;
    // Held while the view is made and mounted, and while it is taken away to be unmounted.
    std::mutex mountMutex_;
    std::unique_ptr<ViewStore> store_;
    std::unique_ptr<FuseSession> session_;
    std::mutex viewMutex_; // guards view_ alone, for moments
    std::shared_ptr<DomainView> view_;
    // The copies of view() not yet let go; shared with them, so that one let go late finds it.
    struct Loans {
        std::mutex mutex;
        std::condition_variable returned;
        std::size_t out = 0;
    };
    std::shared_ptr<Loans> loans_ = std::make_shared<Loans>();
    bool callsLeftRunning_ = false; // set by the thread that ends the host
};

} // namespace vornhale::fp
