/*
 * Checks DomainManager from a client's side: adding, renaming, switching off and on, importing and
 * removing domains, together with the host processes, folders and login entry that go with them.
 * Each test builds a HostWorld, changes domains through DomainManager or by running the host
 * program, and looks at the result on disk, in the list of domains, or through fp::Manager. The
 * helpers visibleFolder and service turn the manager's callbacks into blocking calls that return a
 * value and an error. Tests that need a domain without a host end the host with a signal and wait
 * until HostControl no longer reports it.
 */
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>

#include "fp/DomainManager.hpp"
#include "fp/Manager.hpp"
#include "fphost/HostWorld.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using fp::Domain;
using fp::DomainManager;
using fp::DomainRemovalMode;

namespace {

// The root's visible folder, through the domain's manager; the error when it fails.
std::pair<std::optional<fs::path>, std::optional<fp::Error>> visibleFolder(const Domain& domain) {
    auto manager = fp::Manager::forDomain(domain);
    // forDomain gives no manager for a domain that is not registered. An error in its place lets
    // callers treat both failures alike.
    if (!manager) return {std::nullopt, fp::Error::cocoa(fp::cocoaCode::fileNoSuchFile)};
    std::promise<std::pair<std::optional<fs::path>, std::optional<fp::Error>>> answer;
    manager->getUserVisibleURL(fp::rootContainerItemIdentifier,
                               [&](std::optional<fs::path> path, std::optional<fp::Error> error) {
                                   answer.set_value({std::move(path), std::move(error)});
                               });
    // Waits for the callback, which writes into the local promise; returning sooner would leave it
    // with a dangling reference.
    return answer.get_future().get();
}

// Has three outcomes: a service, an error, or neither when the extension does not offer that name.
// Callers must therefore check the pointer as well as the error.
std::pair<std::shared_ptr<fp::Service>, std::optional<fp::Error>> service(const Domain& domain,
                                                                         const std::string& name = echoServiceName) {
    auto manager = fp::Manager::forDomain(domain);
    if (!manager) return {nullptr, fp::Error::cocoa(fp::cocoaCode::fileNoSuchFile)};
    std::promise<std::pair<std::shared_ptr<fp::Service>, std::optional<fp::Error>>> answer;
    manager->getService(name, fp::rootContainerItemIdentifier,
                        [&](std::shared_ptr<fp::Service> found, std::optional<fp::Error> error) {
                            answer.set_value({std::move(found), std::move(error)});
                        });
    return answer.get_future().get();
}

// The file name holds no domain identifier: one entry serves all domains.
fs::path autostartEntry(const HostWorld& world) {
    return world.home() / ".config/autostart/app.kelvo.vornhale.fileprovider.desktop";
}

// A Python peer that sends one call of `padding` extra bytes to a socket and prints
// "answered" or "closed"; with `asNobody` it runs as uid 65534.
CommandResult peer(const HostWorld& world, const fs::path& socket, std::size_t padding, bool asNobody) {
    const auto script = world.container() / "peer.py";
    // A SOCK_SEQPACKET socket keeps each send as one message, so the padding sets the size of a
    // single message. connect stands outside the try: a socket that cannot be reached ends in a
    // traceback and not in "closed". A timeout is an OSError too and prints "closed".
    writeText(script, "import socket\n"
                      "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
                      "s.connect(" + shellQuote(socket.string()) + ")\n"
                      "s.settimeout(10)\n"
                      "try:\n"
                      "  s.send(b'{\"id\":1,\"message\":{\"call\":\"present\"},\"pad\":\"' + b'x'*" +
                          std::to_string(padding) + " + b'\"}')\n"
                      "  data=s.recv(70000)\n"
                      "except OSError:\n"
                      "  data=b''\n"
                      "print('answered' if data else 'closed')\n");
    ::chmod(script.c_str(), 0644);
    const std::string prefix = asNobody ? "setpriv --reuid 65534 --regid 65534 --clear-groups " : "";
    return run(prefix + "/usr/bin/python3 " + shellQuote(script.string()));
}

// Preserving keeps what was downloaded (nothing here) in a folder of its own, removed here.
void expectKeptNothing(const HostWorld& world, DomainRemovalMode mode, const std::optional<fs::path>& kept) {
    if (mode != DomainRemovalMode::preserveDownloadedUserData) {
        EXPECT_EQ(kept, std::nullopt);
        return;
    }
    ASSERT_EQ(kept, world.container() / "FileProvider" / "Preserved" / "Vornhale-Docs");
    EXPECT_TRUE(fs::is_empty(*kept));
    fs::remove(*kept);
}

} // namespace

TEST(DomainManagerTests, AddingTwiceKeepsOneDomainWithTheNewNameAndTheFirstFolder) {
    HostWorld world;
    DomainManager::add(Domain("d1", "Photos"));
    DomainManager::add(Domain("d1", "Pictures/2024"));
    // The identifier decides which domain is meant, so the second add only changes the name.
    EXPECT_EQ(DomainManager::getDomains(), std::vector<Domain>{Domain("d1", "Pictures/2024", true)});
    const auto shown = visibleFolder(Domain("d1", "Pictures/2024"));
    ASSERT_FALSE(shown.second) << shown.second->what();
    // The folder keeps the name it got at the first add, so paths into the view survive a rename.
    EXPECT_EQ(shown.first, world.cloudStorage() / "Vornhale-Photos");
    EXPECT_TRUE(fs::is_directory(world.cloudStorage() / "Vornhale-Photos"));
    EXPECT_FALSE(fs::exists(world.cloudStorage() / "Vornhale-Pictures-2024"));

    // A second host of the same domain finds it served.
    const auto first = world.hostPid("d1");
    ASSERT_TRUE(first);
    const auto second = world.host("--domain d1");
    // Exit code 75 tells an already served domain apart from a failure (1) and from wrong usage
    // (64).
    EXPECT_EQ(second.exitCode, 75) << second.output;
    EXPECT_EQ(world.hostPid("d1"), first);

    // A host killed outright is started again by the next manager call.
    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !fp::HostControl::isRunning("d1"); }));
    const auto again = visibleFolder(Domain("d1", "Pictures/2024"));
    ASSERT_FALSE(again.second) << again.second->what();
    EXPECT_EQ(again.first, world.cloudStorage() / "Vornhale-Photos");
    const auto restarted = world.hostPid("d1");
    ASSERT_TRUE(restarted);
    EXPECT_NE(*restarted, *first);
}

TEST(DomainManagerTests, DomainsWithTheSameNameGetFoldersOfTheirOwnAndAreListedInTheOrderAdded) {
    HostWorld world;
    DomainManager::add(Domain("b", "Work"));
    DomainManager::add(Domain("a", "Work"));
    // A folder that belongs to no domain occupies the next free name. The suffix is counted past
    // it: b gets "Vornhale-Work", a gets "Vornhale-Work 2", and c skips 3 and gets "Vornhale-Work
    // 4".
    fs::create_directories(world.cloudStorage() / "Vornhale-Work 3");
    DomainManager::add(Domain("c", "Work"));
    // The identifiers are added as b, a, c, so a list sorted by identifier would fail here.
    EXPECT_EQ(DomainManager::getDomains(),
              (std::vector<Domain>{Domain("b", "Work"), Domain("a", "Work"), Domain("c", "Work")}));
    EXPECT_EQ(visibleFolder(Domain("b", "Work")).first, world.cloudStorage() / "Vornhale-Work");
    EXPECT_EQ(visibleFolder(Domain("a", "Work")).first, world.cloudStorage() / "Vornhale-Work 2");
    EXPECT_EQ(visibleFolder(Domain("c", "Work")).first, world.cloudStorage() / "Vornhale-Work 4");
}

TEST(DomainManagerTests, AServiceCallThroughTheExtensionIsAnswered) {
    HostWorld world;
    DomainManager::add(Domain("d1", "Docs"));
    const auto [found, error] = service(Domain("d1", "Docs"));
    ASSERT_FALSE(error) << error->what();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name(), echoServiceName);
    const auto connection = found->connection();
    EXPECT_EQ(connection->call({{"ping", 7}}), XpcMessage({{"echo", {{"ping", 7}}}}));
    // The service runs in the host's process.
    EXPECT_EQ(connection->peerPid(), world.hostPid("d1"));
    // A service the extension does not offer is none, without an error.
    const auto [missing, noError] = service(Domain("d1", "Docs"), "app.kelvo.vornhale.nothing");
    EXPECT_FALSE(missing);
    EXPECT_FALSE(noError);
}

TEST(DomainManagerTests, TheControlSocketClosesAnotherUidAndAMessageOverTheLimitUnanswered) {
    // Both setpriv's change of uid and the test as a whole depend on root.
    if (::geteuid() != 0) GTEST_SKIP() << "running as another uid needs root";
    HostWorld world;
    DomainManager::add(Domain("d1", "Docs"));
    const auto socket = fp::DomainRegistry::controlSocket("d1");
    // Shows that the script gets an answer at all; the "closed" results below mean something only
    // because of it.
    EXPECT_EQ(peer(world, socket, 10, false).output, "answered\n");
    // 65 * 1024 is 66560 bytes of padding in one message. Only this connection suffers, as the
    // last call of the test is answered again.
    EXPECT_EQ(peer(world, socket, 65 * 1024, false).output, "closed\n");
    // Let uid 65534 reach the socket at all: the host's peer check still closes it.
    // Only the world's own folders are opened; the walk stops at its root.
    for (auto folder = socket.parent_path(); folder != world.root().parent_path(); folder = folder.parent_path()) {
        ASSERT_TRUE(folder.string().starts_with(world.root().string())) << folder;
        ::chmod(folder.c_str(), 0711);
    }
    ::chmod(socket.c_str(), 0666);
    EXPECT_EQ(peer(world, socket, 10, true).output, "closed\n");
    // The host goes on answering its own user.
    EXPECT_EQ(peer(world, socket, 10, false).output, "answered\n");
}

TEST(DomainManagerTests, AHostWhoseControlSocketPathIsLongerThanASocketAddressAnswers) {
    // The 150 letters push the socket's path past 200 characters, while sun_path on Linux holds
    // 108 bytes, so the full path does not fit into an address.
    HostWorld world({}, "vornhale-fp-" + std::string(150, 'l'));
    DomainManager::add(Domain("d1", "Docs"));
    const auto socket = fp::DomainRegistry::controlSocket("d1");
    // Guards the premise: with a shorter path the test would pass without testing anything.
    ASSERT_GT(socket.string().size(), 200u);
    EXPECT_TRUE(fs::exists(socket));
    const auto [found, error] = service(Domain("d1", "Docs"));
    ASSERT_FALSE(error) << error->what();
    EXPECT_EQ(found->connection()->call({{"ping", 1}}), XpcMessage({{"echo", {{"ping", 1}}}}));
}

TEST(DomainManagerTests, RemovingEndsTheHostAndRemovesTheDomainInBothModes) {
    // Each mode gets a world of its own, so the first removal leaves nothing for the second to
    // find.
    for (const auto mode : {DomainRemovalMode::removeAll, DomainRemovalMode::preserveDownloadedUserData}) {
        HostWorld world;
        DomainManager::add(Domain("d1", "Docs"));
        // Read before the removal, because afterwards no host is left to ask.
        const auto pid = world.hostPid("d1");
        ASSERT_TRUE(pid);
        expectKeptNothing(world, mode, DomainManager::remove(Domain("d1", "Docs"), mode));
        EXPECT_TRUE(eventually([&] { return processEnded(*pid); }));
        EXPECT_FALSE(fs::exists(world.domains() / "d1"));
        EXPECT_FALSE(fs::exists(world.cloudStorage() / "Vornhale-Docs"));
        EXPECT_TRUE(DomainManager::getDomains().empty());
        EXPECT_FALSE(fp::Manager::forDomain(Domain("d1", "Docs")));
        // The extension was invalidated and the program's shutdown hook ran.
        EXPECT_EQ(world.eventCount("shutdown " + std::to_string(*pid)), 1u);
    }
}

TEST(DomainManagerTests, RemovingADomainNoHostServesRunsTheProgramsRemoval) {
    for (const auto mode : {DomainRemovalMode::removeAll, DomainRemovalMode::preserveDownloadedUserData}) {
        HostWorld world;
        DomainManager::add(Domain("d1", "Docs"));
        const auto pid = world.hostPid("d1");
        ASSERT_TRUE(pid);
        ::kill(*pid, SIGTERM);
        // The removal must not begin while the host still runs, or it would take the path of the
        // test above.
        ASSERT_TRUE(eventually([&] { return !fp::HostControl::isRunning("d1"); }));
        expectKeptNothing(world, mode, DomainManager::remove(Domain("d1", "Docs"), mode));
        EXPECT_FALSE(fs::exists(world.domains() / "d1"));
        EXPECT_FALSE(fs::exists(world.cloudStorage() / "Vornhale-Docs"));
        // No host was started for the removal.
        EXPECT_EQ(world.eventsStartingWith("shutdown "), 1u);
    }
}

TEST(DomainManagerTests, AnIdentifierThatIsNotOneSegmentIsRefusedBeforeAnythingIsMade) {
    HostWorld world;
    // The length is given for the last identifier because a plain literal would end at the null
    // byte and become the valid name "a".
    for (const std::string& id : std::vector<std::string>{"../x", "", ".", "..", "a/b", std::string("a\0b", 3)}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(DomainManager::add(Domain(id, "X")), fp::Error);
        EXPECT_THROW(DomainManager::remove(Domain(id, "X")), fp::Error);
        EXPECT_THROW(DomainManager::import(Domain(id, "X"), world.home()), fp::Error);
        EXPECT_FALSE(fp::Manager::forDomain(Domain(id, "X")));
    }
    // None of the three places exists, so the identifier is checked before the first folder is
    // created.
    EXPECT_FALSE(fs::exists(world.container()));
    EXPECT_FALSE(fs::exists(world.cloudStorage()));
    EXPECT_FALSE(fs::exists(world.home() / ".config"));
}

TEST(DomainManagerTests, RemovingADomainThatIsNotRegisteredFails) {
    HostWorld world;
    try {
        DomainManager::remove(Domain("none", "X"));
        // FAIL returns from the test, so a removal that throws nothing is reported here.
        FAIL() << "removing no domain must fail";
    } catch (const fp::Error& e) {
        EXPECT_TRUE(e.is(fp::ErrorDomain::cocoa, fp::cocoaCode::fileNoSuchFile));
        // The text is compared exactly, typographic apostrophe included.
        EXPECT_EQ(e.description(), "The file doesn’t exist.");
    }
}

TEST(DomainManagerTests, ADomainWhoseHostCannotStartIsNotRegistered) {
    HostWorld world;
    // /bin/false exits at once without serving anything, which stands for a host that breaks at
    // its start. add then has to take back the record, the domain's folder and the login entry.
    fp::System::setHostProgram("/bin/false");
    EXPECT_THROW(DomainManager::add(Domain("d1", "Docs")), fp::Error);
    EXPECT_TRUE(DomainManager::getDomains().empty());
    EXPECT_FALSE(fs::exists(world.domains() / "d1"));
    EXPECT_FALSE(fs::exists(autostartEntry(world)));
}

TEST(DomainManagerTests, SwitchingADomainOffEndsItsHostAndOnStartsItAgain) {
    HostWorld world;
    DomainManager::add(Domain("d1", "Docs"));
    const auto pid = world.hostPid("d1");
    ASSERT_TRUE(pid);
    const auto off = world.host("--disable d1");
    ASSERT_EQ(off.exitCode, 0) << off.output;
    // Checked without polling: --disable returns only after the host has ended.
    EXPECT_TRUE(processEnded(*pid));
    // The third argument is the switch; the domain stays registered while it is off.
    EXPECT_EQ(DomainManager::getDomains(), std::vector<Domain>{Domain("d1", "Docs", false)});
    // A service request normally starts a missing host. For a domain that is switched off it must
    // fail and start none, as the check of isRunning below confirms.
    const auto [none, error] = service(Domain("d1", "Docs"));
    EXPECT_FALSE(none);
    ASSERT_TRUE(error);
    EXPECT_FALSE(fp::HostControl::isRunning("d1"));
    // Adding it again keeps the switch as the user set it.
    DomainManager::add(Domain("d1", "Documents"));
    EXPECT_EQ(DomainManager::getDomains(), std::vector<Domain>{Domain("d1", "Documents", false)});
    EXPECT_FALSE(fp::HostControl::isRunning("d1"));

    const auto on = world.host("--enable d1");
    ASSERT_EQ(on.exitCode, 0) << on.output;
    // Likewise unpolled, so the host is already running when --enable returns.
    EXPECT_TRUE(fp::HostControl::isRunning("d1"));
    EXPECT_EQ(DomainManager::getDomains(), std::vector<Domain>{Domain("d1", "Documents", true)});
    const auto [found, noError] = service(Domain("d1", "Documents"));
    ASSERT_FALSE(noError) << noError->what();
    EXPECT_EQ(found->connection()->call({{"ping", 2}}), XpcMessage({{"echo", {{"ping", 2}}}}));
}

TEST(DomainManagerTests, TheLoginEntryExistsExactlyWhileADomainDoes) {
    HostWorld world;
    // A program path with a space and a quote needs Exec's quoting.
    const auto program = world.home() / "my \"hosts\"" / "fp test host";
    fs::create_directories(program.parent_path());
    fs::copy_file(VORNHALE_FP_TEST_HOST, program);
    // Has to come before the first add, which writes the entry with the program path of that
    // moment.
    fp::System::setHostProgram(program);
    const auto entry = autostartEntry(world);
    EXPECT_FALSE(fs::exists(entry));
    DomainManager::add(Domain("d1", "Docs"));
    ASSERT_TRUE(fs::exists(entry));
    const auto valid = run("desktop-file-validate " + shellQuote(entry.string()));
    EXPECT_EQ(valid.exitCode, 0) << valid.output;
    // The quotes are escaped twice: Exec's quoting turns " into \", and the string rules of
    // desktop files double the backslash. The file therefore holds my \\"hosts\\" within the outer
    // quotes.
    EXPECT_NE(readText(entry).find("Exec=\"" + world.home().string() + "/my \\\\\"hosts\\\\\"/fp test host\" --present-all\n"),
              std::string::npos)
        << readText(entry);
    DomainManager::add(Domain("d2", "More"));
    // d2 is still registered, so the entry stays; it goes with the last domain.
    DomainManager::remove(Domain("d1", "Docs"));
    EXPECT_TRUE(fs::exists(entry));
    DomainManager::remove(Domain("d2", "More"));
    EXPECT_FALSE(fs::exists(entry));
}

TEST(DomainManagerTests, PresentingAllStartsAHostForEveryDomainSwitchedOn) {
    HostWorld world;
    DomainManager::add(Domain("d1", "Docs"));
    DomainManager::add(Domain("d2", "More"));
    DomainManager::add(Domain("d3", "Off"));
    ASSERT_EQ(world.host("--disable d3").exitCode, 0);
    for (const std::string id : {"d1", "d2"}) {
        // Both hosts are ended first, so that any host found running later was started by
        // --present-all.
        const auto pid = world.hostPid(id);
        ASSERT_TRUE(pid);
        ::kill(*pid, SIGTERM);
        ASSERT_TRUE(eventually([&] { return !fp::HostControl::isRunning(id); }));
    }
    const auto all = world.host("--present-all");
    EXPECT_EQ(all.exitCode, 0) << all.output;
    // Not polled, so --present-all returns only once the hosts are up.
    EXPECT_TRUE(fp::HostControl::isRunning("d1"));
    EXPECT_TRUE(fp::HostControl::isRunning("d2"));
    EXPECT_FALSE(fp::HostControl::isRunning("d3"));
}

TEST(DomainManagerTests, AnUnreadableRecordIsNoDomain) {
    HostWorld world;
    DomainManager::add(Domain("d1", "Docs"));
    // The host is ended first, so what the calls below learn about the domain has to come from the
    // record on disk.
    const auto pid = world.hostPid("d1");
    ::kill(*pid, SIGTERM);
    ASSERT_TRUE(eventually([&] { return !fp::HostControl::isRunning("d1"); }));
    writeText(world.domains() / "d1/domain.json", "{not json");
    EXPECT_TRUE(DomainManager::getDomains().empty());
    EXPECT_FALSE(fp::Manager::forDomain(Domain("d1", "Docs")));
    const auto serve = world.host("--domain d1");
    // The arguments are valid and the domain is what cannot be found, hence 1 and not 64.
    EXPECT_EQ(serve.exitCode, 1);
    EXPECT_NE(serve.output.find("no domain d1 is registered"), std::string::npos) << serve.output;
}

TEST(DomainManagerTests, ImportingAnEmptyDirectoryRegistersTheDomainAndAMissingOneNothing) {
    HostWorld world;
    fs::create_directories(world.home() / "source");
    // The failed import must leave nothing under d1, as the same identifier is imported
    // successfully right afterwards.
    EXPECT_THROW(DomainManager::import(Domain("d1", "Docs"), world.home() / "missing"), fp::Error);
    EXPECT_TRUE(DomainManager::getDomains().empty());
    DomainManager::import(Domain("d1", "Docs"), world.home() / "source");
    EXPECT_EQ(DomainManager::getDomains(), std::vector<Domain>{Domain("d1", "Docs")});
    // The extension hears that the import has finished even when there was no item to create.
    EXPECT_TRUE(eventually([&] { return world.eventCount("import finished") == 1; }));
}
