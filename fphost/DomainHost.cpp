#include "fphost/DomainHost.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fp/Manager.hpp"
#include "fp/System.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "fphost/ExtensionCalls.hpp"
#include "fphost/Preservation.hpp"
#include "fphost/StaleView.hpp"

namespace vornhale::fp {

namespace {

const Logger& hostLog() {
    static const Logger logger("app.kelvo.vornhale.fileprovider", "host");
    return logger;
}

// What waits for the content store of the domain's view.
Error notYetServed() { return Error::cocoa(cocoaCode::featureUnsupported); }

// Pages the view's materialized items; a page is the last node id of the one before, as text.
class MaterializedEnumerator : public Enumerator {
public:
    explicit MaterializedEnumerator(DomainHost& host) : host_(host) {}
    void invalidate() override {}
    void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override {
        try {
            const auto view = host_.view();
            if (!view) throw notYetServed();
            const std::string text(page.begin(), page.end());
            std::uint64_t after = 0;
            if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 20)
                after = std::stoull(text);
            const auto size = static_cast<std::size_t>(std::clamp(observer->suggestedPageSize().value_or(200), 1, 1000));
            std::uint64_t last = after;
            auto items = view->materializedItems(after, size, last);
            const bool followed = !view->store().materializedAfter(last, 1).empty();
            observer->didEnumerateItems(std::move(items));
            if (followed) {
                const auto next = std::to_string(last);
                observer->finishEnumeratingUpToPage(Page(next.begin(), next.end()));
            } else {
                observer->finishEnumeratingUpToPage(std::nullopt);
            }
        } catch (const std::exception& e) {
            observer->finishEnumeratingWithError(Error::from(e));
        }
    }

private:
    DomainHost& host_;
};

// The manager the extension reaches in the host's own process.
class HostManager : public Manager {
public:
    explicit HostManager(DomainHost& host, std::string identifier) : host_(host), identifier_(std::move(identifier)) {}

    void getUserVisibleURL(const ItemIdentifier& identifier,
                           std::function<void(std::optional<fs::path>, std::optional<Error>)> completion) override {
        if (identifier != rootContainerItemIdentifier) return completion(std::nullopt, notYetServed());
        try {
            completion(host_.present(), std::nullopt);
        } catch (const std::exception& e) {
            completion(std::nullopt, Error::cocoa(cocoaCode::fileNoSuchFile, e.what()));
        }
    }
    void evictItem(const ItemIdentifier& identifier, Completion completion) override {
        onView(completion, [&](DomainView& view) { view.evict(identifier); });
    }
    void requestDownloadForItem(const ItemIdentifier& identifier, Completion completion) override {
        onView(completion, [&](DomainView& view) { view.download(identifier); });
    }
    void signalEnumerator(const ItemIdentifier& container, Completion completion) override {
        // Only the working set is followed; a container's listing follows it.
        onView(completion, [&](DomainView& view) {
            if (container != workingSetItemIdentifier) throw Error::noSuchItem(container);
            view.followChanges();
        });
    }
    void signalErrorResolved(const Error& error, Completion completion) override {
        hostLog().info("{}: errors of code {} are resolved", identifier_, error.code());
        if (const auto view = host_.view()) view->delivery().errorResolved(error);
        completion(std::nullopt);
    }
    fs::path temporaryDirectory() override {
        const auto path = DomainRegistry::temporaryDirectory(identifier_);
        files::makeDirectories(path, 0700);
        return path;
    }
    std::shared_ptr<Enumerator> enumeratorForMaterializedItems() override {
        if (!host_.view()) return std::make_shared<FailingEnumerator>(notYetServed());
        return std::make_shared<MaterializedEnumerator>(host_);
    }
    void getService(const std::string& name, const ItemIdentifier& identifier,
                    std::function<void(std::shared_ptr<Service>, std::optional<Error>)> completion) override {
        try {
            const auto endpoint = host_.service(name, identifier);
            completion(endpoint ? std::make_shared<Service>(name, *endpoint) : nullptr, std::nullopt);
        } catch (const std::exception& e) {
            completion(nullptr, Error::from(e));
        }
    }

private:
    // Runs the body on the mounted view and completes with its failure, if any.
    template <typename Body> void onView(const Completion& completion, Body&& body) {
        std::optional<Error> failure;
        try {
            const auto view = host_.view();
            if (!view) throw notYetServed();
            body(*view);
        } catch (const std::exception& e) {
            failure = Error::from(e);
        }
        completion(failure);
    }

    DomainHost& host_;
    std::string identifier_;
};

std::string text(const XpcMessage& message, const char* key) {
    if (!message.contains(key) || !message[key].is_string()) throw Error::posix(EINVAL, std::string("no ") + key);
    return message[key].get<std::string>();
}

} // namespace

struct DomainHost::Ending {
    enum class Why { signal, remove, disable } why = Why::signal;
    DomainRemovalMode mode = DomainRemovalMode::removeAll;
    std::optional<XpcReply> reply;
};

DomainHost::DomainHost(DomainRecord record, ExtensionFactory& factory, std::chrono::seconds idle)
    : record_(record), factory_(factory), slot_(record.domain(), factory, idle) {}

DomainHost::~DomainHost() {
    Manager::setOwnManager(record_.identifier, nullptr);
    unmountView();
    control_.reset();
}

void DomainHost::listen() {
    Manager::setOwnManager(record_.identifier, std::make_shared<HostManager>(*this, record_.identifier));
    const auto socket = DomainRegistry::controlSocket(record_.identifier);
    control_ = std::make_unique<XpcListener>(socket.parent_path(), socket.filename().string(),
                                             [this](XpcConnection& connection) {
                                                 connection.setHandler([this](const XpcMessage& m, XpcReply r) {
                                                     handle(m, std::move(r));
                                                 });
                                                 return true;
                                             });
}

fs::path DomainHost::visibleFolder() const {
    std::lock_guard lock(mutex_);
    return DomainRegistry::visibleFolderPath(record_);
}

fs::path DomainHost::present() {
    // A rename reaches the host as a new display name in the record; the folder stays.
    if (const auto current = DomainRegistry::read(record_.identifier)) {
        std::lock_guard lock(mutex_);
        record_.displayName = current->displayName;
        slot_.setDisplayName(current->displayName);
    }
    const auto folder = visibleFolder();
    mountView(folder);
    return folder;
}

std::shared_ptr<DomainView> DomainHost::view() {
    std::lock_guard lock(viewMutex_);
    if (!view_) return nullptr;
    // Each copy handed out is counted until its owners let go: the view works on the host's
    // store, so the store stays while one is held.
    {
        std::lock_guard counting(loans_->mutex);
        ++loans_->out;
    }
    return std::shared_ptr<DomainView>(view_.get(), [loans = loans_, held = view_](DomainView*) mutable {
        held.reset();
        {
            std::lock_guard counting(loans->mutex);
            --loans->out;
        }
        loans->returned.notify_all();
    });
}

void DomainHost::mountView(const fs::path& folder) {
    std::lock_guard mounting(mountMutex_);
    if (session_) return;
    clearStaleView(folder);
    files::makeDirectories(folder, 0700);
    // Whatever lies in the folder would be hidden under the view, and lost to its owner.
    if (!fs::is_empty(folder))
        throw Error::cocoa(cocoaCode::fileReadUnknown, "The folder " + folder.string() + " is not empty.");
    if (!store_) store_ = std::make_unique<ViewStore>(DomainRegistry::folderOf(record_.identifier));
    const auto view = std::make_shared<DomainView>(*store_, [this] { return slot_.acquire(); }, record_.identifier);
    // The manager finds the view from here on: the extension the steps below wait for may be
    // booting for the view's delivery, and it tells the manager of resolved errors first.
    {
        std::lock_guard lock(viewMutex_);
        view_ = view;
    }
    try {
        view->present();
        try {
            view->resumeImport();
        } catch (const std::exception& e) {
            // What came in is shown; what could not come stays where it was, and the next start
            // tries again.
            hostLog().error("{}: the import could not be finished: {}", record_.identifier, e.what());
        }
        try {
            view->followChanges(); // what changed while no host ran
        } catch (const std::exception& e) {
            hostLog().error("{}: the changes since the last start could not be read: {}", record_.identifier, e.what());
        }
        MountOptions options;
        options.fsname = "vornhale-fileprovider:" + record_.identifier;
        options.subtype = "vornhale-fileprovider";
        options.truncateInOpen = true; // a truncating open of a dataless file fetches nothing
        auto session = std::make_unique<FuseSession>(*view, options);
        session->mount(folder);
        session->serveInBackground();
        session_ = std::move(session);
    } catch (...) {
        {
            std::lock_guard lock(viewMutex_);
            view_.reset();
        }
        view->finish();
        throw;
    }
    hostLog().notice("{}: the view is mounted at {}", record_.identifier, folder.string());
}

bool DomainHost::unmountView() {
    if (callsLeftRunning_) return false; // waited for once already
    std::unique_ptr<FuseSession> session;
    std::shared_ptr<DomainView> view;
    {
        std::lock_guard mounting(mountMutex_);
        session = std::move(session_);
        std::lock_guard lock(viewMutex_);
        view = std::move(view_);
    }
    // Ended without the locks: a thread of the view may be making the extension, which tells
    // the domain's manager of resolved errors, and the manager looks for the view. Waiting for
    // that thread with a lock held would wait forever; now it finds no view and goes on.
    if (session) session->stop();
    if (view) view->finish();
    session.reset();
    // A call the manager or the extension made on the view before it was taken away (the
    // runtime following its changes, say) may still run on it, and the store goes only after
    // it. One that never returns holds the host no longer than the extension's calls may take.
    std::unique_lock lock(loans_->mutex);
    const auto returned = [&] { return loans_->out == 0; };
    if (!loans_->returned.wait_for(lock, std::chrono::seconds(10), returned)) {
        hostLog().notice("{}: waiting for {} calls still on the view", record_.identifier, loans_->out);
        if (!loans_->returned.wait_for(lock, extensionCallLimit, returned)) {
            hostLog().error("{}: {} calls on the view did not return; they are left to the process's end",
                            record_.identifier, loans_->out);
            callsLeftRunning_ = true;
            return false;
        }
    }
    lock.unlock();
    view.reset();
    return true;
}

std::optional<XpcEndpoint> DomainHost::service(const std::string& name, const ItemIdentifier& item) {
    const auto extension = slot_.acquire();
    auto answer = std::make_shared<std::promise<std::pair<ReplicatedExtension::ServiceSources, std::optional<Error>>>>();
    auto future = answer->get_future();
    extension->supportedServiceSources(item, [answer](ReplicatedExtension::ServiceSources sources,
                                                      std::optional<Error> error) {
        answer->set_value({std::move(sources), std::move(error)});
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw Error::cocoa(cocoaCode::xpcConnectionReplyInvalid, "The extension did not name its services in time.");
    auto [sources, error] = future.get();
    if (error) throw *error;
    for (const auto& source : sources) {
        if (!source || source->serviceName() != name) continue;
        auto endpoint = source->makeListenerEndpoint();
        slot_.keepEndpoint(endpoint);
        return endpoint;
    }
    return std::nullopt;
}

void DomainHost::handle(const XpcMessage& message, XpcReply reply) {
    try {
        const auto call = text(message, "call");
        if (call == "present") {
            reply({{"visibleFolder", present().string()}, {"pid", ::getpid()}});
        } else if (call == "service") {
            const auto endpoint = service(text(message, "name"), text(message, "item"));
            reply({{"endpoint", endpoint ? XpcMessage(endpoint->path().string()) : XpcMessage(nullptr)}});
        } else if (call == "import") {
            present();
            const auto shown = view();
            if (!shown) throw notYetServed();
            shown->import(text(message, "directory"));
            reply(XpcMessage::object());
        } else if (call == "remove") {
            auto ending = std::make_unique<Ending>();
            ending->why = Ending::Why::remove;
            ending->mode = text(message, "mode") == "preserve" ? DomainRemovalMode::preserveDownloadedUserData
                                                               : DomainRemovalMode::removeAll;
            ending->reply.emplace(std::move(reply));
            end(std::move(ending));
        } else if (call == "enable") {
            if (!message.contains("enabled") || !message["enabled"].is_boolean())
                throw Error::posix(EINVAL, "no enabled");
            if (message["enabled"].get<bool>()) return reply(XpcMessage::object());
            auto ending = std::make_unique<Ending>();
            ending->why = Ending::Why::disable;
            ending->reply.emplace(std::move(reply));
            end(std::move(ending));
        } else {
            reply.fail(Error::posix(EINVAL, "No control call is named " + call + ".").toJson());
        }
    } catch (const std::exception& e) {
        reply.fail(Error::from(e).toJson());
    }
}

void DomainHost::end(std::unique_ptr<Ending> ending) {
    std::lock_guard lock(mutex_);
    if (ending_) return; // the first ending stands; a later reply answers with an error as it goes
    ending_ = std::move(ending);
    ended_.notify_all();
}

int DomainHost::run(const sigset_t& signals) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (ended_.wait_for(lock, std::chrono::milliseconds(0), [&] { return ending_ != nullptr; })) break;
        }
        const timespec tick{0, 200'000'000};
        const int number = ::sigtimedwait(&signals, nullptr, &tick);
        if (number > 0) {
            hostLog().notice("{}: signal {}; the host ends", record_.identifier, number);
            end(std::make_unique<Ending>());
            continue;
        }
        slot_.invalidateIfIdle();
    }
    std::unique_ptr<Ending> ending;
    {
        std::lock_guard lock(mutex_);
        ending = std::move(ending_);
    }
    finish(*ending);
    return 0;
}

void DomainHost::finish(Ending& ending) {
    const bool viewLetGo = unmountView();
    slot_.invalidate();
    std::optional<fs::path> preserved;
    if (ending.why == Ending::Why::remove && ending.mode == DomainRemovalMode::preserveDownloadedUserData) {
        try {
            if (!store_) store_ = std::make_unique<ViewStore>(DomainRegistry::folderOf(record_.identifier));
            preserved = preserveDownloaded(*store_, System::fileProviderRoot() / "Preserved", record_.visibleFolder);
        } catch (const std::exception& e) {
            // Nothing is removed that could not be kept.
            hostLog().error("{}: keeping the downloaded items failed: {}", record_.identifier, e.what());
            if (ending.reply) ending.reply->fail(Error::cocoa(cocoaCode::fileReadUnknown, e.what()).toJson());
            ending.reply.reset();
            ending.why = Ending::Why::signal;
        }
    }
    if (viewLetGo)
        store_.reset();
    else
        (void)store_.release(); // still in use by the calls left running; the process ends soon
    try {
        factory_.shutdown();
    } catch (const std::exception& e) {
        hostLog().error("{}: the shutdown hook failed: {}", record_.identifier, e.what());
    }
    XpcMessage answer = XpcMessage::object();
    if (preserved) answer["preserved"] = preserved->string();
    if (ending.why == Ending::Why::remove) {
        try {
            // The view is unmounted: the visible folder is empty, and goes with the domain.
            std::error_code ignored;
            fs::remove(visibleFolder(), ignored);
            DomainRegistry::remove(record_.identifier);
            hostLog().notice("removed the domain {}", record_.identifier);
        } catch (const std::exception& e) {
            hostLog().error("removing {} failed: {}", record_.identifier, e.what());
            if (ending.reply) ending.reply->fail(Error::cocoa(cocoaCode::fileReadUnknown, e.what()).toJson());
            ending.reply.reset();
        }
    }
    if (ending.reply) (*ending.reply)(answer);
    // The answer goes before the socket closes; the caller then waits for the lock to go.
    control_.reset();
}

} // namespace vornhale::fp
