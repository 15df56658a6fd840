/*
 * Checks how long a domain's host process and the extension object inside it live, and how the
 * host reads its command line. The tests that register a domain go through DomainManager::add,
 * reach the extension with echoService, and read back the events the hosts record ("made",
 * "invalidated", "shutdown"), because the objects they ask about live in another process. Hosts
 * act on their own time, so such changes are polled for with eventually. The slot test needs no
 * host: it drives ExtensionSlot in this process and passes in the clock values itself, and the
 * argument test calls only the parser.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fp/DomainManager.hpp"
#include "fp/Manager.hpp"
#include "fphost/ExtensionSlot.hpp"
#include "fphost/HostProgram.hpp"
#include "fphost/HostWorld.hpp"
#include "support/MountNamespaceCopy.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using fp::Domain;
using fp::DomainManager;
using fp::HostOptions;

namespace {

// Turns the manager's callback into a blocking call. The callback captures the promise by
// reference, which holds because get() keeps this frame alive until the value is set; a callback
// that never came would hang the test here.
std::shared_ptr<fp::Service> echoService(const Domain& domain) {
    auto manager = fp::Manager::forDomain(domain);
    std::promise<std::shared_ptr<fp::Service>> answer;
    manager->getService(echoServiceName, fp::rootContainerItemIdentifier,
                        [&](std::shared_ptr<fp::Service> found, std::optional<fp::Error> error) {
                            // The message after << is evaluated only when the expectation fails,
                            // so error->what() is not reached with an empty optional.
                            EXPECT_FALSE(error) << error->what();
                            // The value is set after an error too, so the caller is released in
                            // both cases.
                            answer.set_value(std::move(found));
                        });
    return answer.get_future().get();
}

// Counts the objects it makes and invalidates, in this process.
class CountingFactory : public fp::ExtensionFactory {
public:
    // Counts the call and leaves the making to a temporary FolderExtensionFactory, so events land
    // under folders just as a host's would. folders must be set before the first call.
    std::shared_ptr<fp::ReplicatedExtension> make(const Domain& domain) override {
        ++made;
        return FolderExtensionFactory(folders).make(domain);
    }
    fs::path folders;
    int made = 0;
};

} // namespace

TEST(DomainHostTests, TheExtensionObjectGoesAfterItsIdleSpanButNeverWhileAServiceConnectionIsOpen) {
    // One second of idle span keeps the waits short; the parser's default is 60.
    HostWorld world({"--idle-seconds", "1"});
    DomainManager::add(Domain("d1", "Docs"));
    // The view's first listing needs the object; idle afterwards, it goes.
    EXPECT_EQ(world.eventCount("made d1"), 1u);
    EXPECT_TRUE(eventually([&] { return world.eventCount("invalidated d1") == 1; }));
    auto connection = echoService(Domain("d1", "Docs"))->connection();
    // One object for the view's listing and a second for this service request, since the first was
    // already invalidated.
    EXPECT_EQ(world.eventCount("made d1"), 2u);
    EXPECT_EQ(connection->call({{"ping", 1}}), XpcMessage({{"echo", {{"ping", 1}}}}));
    // Three idle spans with the connection open: the object stays.
    std::this_thread::sleep_for(3s);
    // Still the one invalidation from before the connection was opened.
    EXPECT_EQ(world.eventCount("invalidated d1"), 1u);
    EXPECT_EQ(connection->call({{"ping", 2}}), XpcMessage({{"echo", {{"ping", 2}}}}));
    connection->invalidate();
    // Closing the connection lets the idle span run out, which brings the second invalidation.
    EXPECT_TRUE(eventually([&] { return world.eventCount("invalidated d1") == 2; }));
    // The host goes on; the next call makes a new object.
    auto again = echoService(Domain("d1", "Docs"))->connection();
    EXPECT_EQ(again->call({{"ping", 3}}), XpcMessage({{"echo", {{"ping", 3}}}}));
    EXPECT_EQ(world.eventCount("made d1"), 3u);
    // With no shutdown recorded, one host process has gone through all three objects.
    EXPECT_EQ(world.eventsStartingWith("shutdown "), 0u);
}

TEST(DomainHostTests, ATerminatedHostInvalidatesItsObjectAndRunsTheShutdownHook) {
    HostWorld world;
    DomainManager::add(Domain("d1", "Docs"));
    echoService(Domain("d1", "Docs"));
    const auto pid = world.hostPid("d1");
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return processEnded(*pid); }));
    const auto events = FolderExtensionFactory::events(world.folders());
    // Comparing the whole list also fixes the order: the object is invalidated before the shutdown
    // hook runs. The single "made" shows that the view and the service request shared one object.
    EXPECT_EQ(events, (std::vector<std::string>{"made d1", "invalidated d1", "shutdown " + std::to_string(*pid)}));
    // The domain stays registered, and the next call starts a host again.
    EXPECT_EQ(DomainManager::getDomains().size(), 1u);
    EXPECT_TRUE(echoService(Domain("d1", "Docs")));
}

TEST(DomainHostTests, AHostEndsWhileItsViewIsMakingTheExtensionForADelivery) {
    HostWorld world({"--idle-seconds", "1"});
    DomainManager::add(Domain("d1", "Docs"));
    ASSERT_TRUE(echoService(Domain("d1", "Docs")));
    const auto pid = world.hostPid("d1");
    ASSERT_TRUE(pid);
    // The first object has to be gone, or the delivery below would use it and make nothing.
    ASSERT_TRUE(eventually([&] { return world.eventCount("invalidated d1") == 1; }));
    // The next object takes its time and then reaches for the domain's manager, as a runtime
    // that boots does; a new file makes the view's delivery ask for it.
    files::writeFileAtomic(world.folders() / "slow-make", std::string("2"));
    std::ofstream(world.cloudStorage() / "Vornhale-Docs" / "new.txt") << "hello";
    // "making d1" is recorded once the slow make has begun, so the signal arrives in the middle of
    // it.
    ASSERT_TRUE(eventually([&] { return world.eventCount("making d1") == 1; }));
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    // Only the end of the process is required here; which events the interrupted make leaves
    // behind is not checked. The longer limit leaves room for the slow make.
    EXPECT_TRUE(eventually([&] { return processEnded(*pid); }, 30s));
}

// The view detached here, lazily, while a copy of it lives on in another mount namespace: the
// kernel keeps the connection for the copy, and the host ends anyway once it was told to.
TEST(DomainHostTests, AHostWhoseDetachedViewAnotherNamespaceStillHoldsEndsOnSigterm) {
    HostWorld world;
    DomainManager::add(Domain("d1", "Docs"));
    const auto pid = world.hostPid("d1");
    ASSERT_TRUE(pid);
    const auto view = world.cloudStorage() / "Vornhale-Docs";
    // Copied before the unmount below, so that the copy still contains the view.
    MountNamespaceCopy copy(view);
    const auto listing = "ls " + shellQuote(view.string());
    // The copy must be able to list the view first; otherwise the failure expected at the end
    // would prove nothing.
    ASSERT_EQ(copy.inside(listing).exitCode, 0);
    ASSERT_EQ(run("fusermount3 -u -z " + shellQuote(view.string())).exitCode, 0);
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return processEnded(*pid); }, 60s));
    // This is the kernel's text for ENOTCONN, given when a FUSE mount still exists but its server
    // is gone. The copy's mount has outlived the host.
    EXPECT_NE(copy.inside(listing).output.find("Transport endpoint is not connected"), std::string::npos);
    EXPECT_EQ(world.eventsStartingWith("shutdown "), 1u);
}

TEST(DomainHostTests, TheSlotKeepsItsObjectWhileAnEndpointItHandedOutHasConnections) {
    TempDir dir;
    CountingFactory factory;
    factory.folders = dir / "folders";
    // The span is 60 seconds, but nothing sleeps for it: invalidateIfIdle takes the time as an
    // argument.
    fp::ExtensionSlot slot(Domain("d1", "Docs"), factory, std::chrono::seconds(60));
    const auto start = fp::ExtensionSlot::Clock::now();
    EXPECT_FALSE(slot.invalidateIfIdle(start + std::chrono::hours(1))); // nothing to invalidate
    auto extension = slot.acquire();
    EXPECT_EQ(slot.acquire(), extension); // one at a time
    EXPECT_EQ(factory.made, 1);
    std::promise<fp::ReplicatedExtension::ServiceSources> sources;
    extension->supportedServiceSources(fp::rootContainerItemIdentifier,
                                       [&](auto found, auto) { sources.set_value(std::move(found)); });
    const auto endpoint = sources.get_future().get().at(0)->makeListenerEndpoint();
    slot.keepEndpoint(endpoint);
    // Without this reference the object stays only through what the slot and its endpoint keep,
    // which is what the test is about.
    extension.reset();
    auto connection = XpcConnection::connect(endpoint);
    connection->call({{"ping", 1}});
    const auto now = fp::ExtensionSlot::Clock::now();
    EXPECT_FALSE(slot.invalidateIfIdle(now + std::chrono::seconds(59)));
    // Two hours is far past the span, yet the open connection counts as use. The call also moves
    // the start of the idle span to now + 2 h.
    EXPECT_FALSE(slot.invalidateIfIdle(now + std::chrono::hours(2))); // open: the span starts again
    EXPECT_TRUE(slot.holdsExtension());
    connection->invalidate();
    // The endpoint learns of the close asynchronously, so the idle checks wait until its count is
    // zero.
    ASSERT_TRUE(eventually([&] { return endpoint.openConnections() == 0; }));
    // Measured from the restart at now + 2 h, this is 59 seconds of idling, one short of the span.
    // The next line is exactly 60, so the limit itself counts as idle.
    EXPECT_FALSE(slot.invalidateIfIdle(now + std::chrono::hours(2) + std::chrono::seconds(59)));
    EXPECT_TRUE(slot.invalidateIfIdle(now + std::chrono::hours(2) + std::chrono::seconds(60)));
    EXPECT_FALSE(slot.holdsExtension());
    EXPECT_EQ(FolderExtensionFactory::events(factory.folders),
              (std::vector<std::string>{"made d1", "invalidated d1"}));
    slot.acquire();
    EXPECT_EQ(factory.made, 2);
}

TEST(DomainHostTests, TheHostsArgumentsAreReadAsTheirActions) {
    using Action = HostOptions::Action;
    // An empty expected value means that the parser refuses the arguments.
    struct Case {
        std::vector<std::string> arguments;
        std::optional<HostOptions> expected;
    };
    const auto options = [](Action action, std::string id, int idle = 60, bool foreground = false,
                            fp::DomainRemovalMode mode = fp::DomainRemovalMode::removeAll) {
        return HostOptions{action, std::move(id), idle, foreground, mode};
    };
    // Options may come in any order. --remove needs --domain beside it, while --disable and
    // --enable carry the identifier themselves and --present-all takes none. The idle span must be
    // a whole number above zero, so "0" and "5s" are both refused.
    const std::vector<Case> cases = {
        {{"--domain", "d1"}, options(Action::serve, "d1")},
        {{"--idle-seconds", "5", "--domain", "d1"}, options(Action::serve, "d1", 5)},
        {{"--domain", "d1", "--foreground"}, options(Action::serve, "d1", 60, true)},
        {{"--remove", "all", "--domain", "d1"}, options(Action::remove, "d1")},
        {{"--domain", "d1", "--remove", "preserve"},
         options(Action::remove, "d1", 60, false, fp::DomainRemovalMode::preserveDownloadedUserData)},
        {{"--disable", "d1"}, options(Action::disable, "d1")},
        {{"--enable", "d1"}, options(Action::enable, "d1")},
        {{"--present-all"}, options(Action::presentAll, "")},
        {{}, std::nullopt},
        {{"--domain"}, std::nullopt},
        {{"--remove", "some", "--domain", "d1"}, std::nullopt},
        {{"--remove", "all"}, std::nullopt},
        {{"--disable", "d1", "--domain", "d2"}, std::nullopt},
        {{"--present-all", "--domain", "d1"}, std::nullopt},
        {{"--domain", "d1", "--idle-seconds", "0"}, std::nullopt},
        {{"--domain", "d1", "--idle-seconds", "5s"}, std::nullopt},
        {{"--domain", "d1", "extra"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // Whole option sets are compared, so a field that should have kept its default is checked
        // as well.
        EXPECT_EQ(HostOptions::parse(c.arguments), c.expected);
    }
}

TEST(DomainHostTests, AWrongUseOfTheProgramExits64) {
    HostWorld world;
    EXPECT_EQ(world.host("--nonsense").exitCode, 64);
    // The command line is well formed here and the identifier is what gets refused, so the exit
    // code is 1 and not the usage code 64.
    EXPECT_EQ(world.host("--domain ../x").exitCode, 1);
    EXPECT_FALSE(fs::exists(world.container()));
}
