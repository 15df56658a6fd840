#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/config/KeychainSecretStore.hpp"
#include "storage/ProviderError.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::run;
using vornhale::testing::shellQuote;

namespace {

// Run as a child with no reachable Secret Service: every operation must fail as an error.
int unreachableProbe() {
    KeychainSecretStore store("app.kelvo.vornhale.test-unreachable");
    int wrong = 0;
    auto expectOther = [&](const char* what, auto&& op) {
        try {
            op();
            std::fprintf(stderr, "%s did not fail\n", what);
            ++wrong;
        } catch (const ProviderError& e) {
            std::fprintf(stderr, "%s: %s\n", what, e.what());
            if (e.code() != ProviderError::Code::other || std::string(e.what()).empty()) ++wrong;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s failed with another error: %s\n", what, e.what());
            ++wrong;
        }
    };
    expectOther("read", [&] { (void)store.secret("x"); });
    expectOther("store", [&] { store.setSecret(std::string("v"), "x"); });
    expectOther("remove", [&] { store.setSecret(std::nullopt, "x"); });
    expectOther("names", [&] { (void)store.names(); });
    return wrong == 0 ? 0 : 1;
}

// Run as a child in a keyring of its own: once the keyring is locked, reading is an error.
int lockedProbe() {
    KeychainSecretStore store("app.kelvo.vornhale.test-locked");
    try {
        store.setSecret(std::string("v"), "x");
        if (store.secret("x") != "v") return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "setting up: %s\n", e.what());
        return 3;
    }
    auto lock = run("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                    "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login");
    if (lock.exitCode != 0) {
        std::fprintf(stderr, "locking: %s\n", lock.output.c_str());
        return 4;
    }
    try {
        auto value = store.secret("x");
        std::fprintf(stderr, "a locked keyring read as %s\n", value ? "a value" : "no secret");
        return 1;
    } catch (const ProviderError& e) {
        std::fprintf(stderr, "locked: %s\n", e.what());
        return e.code() == ProviderError::Code::other ? 0 : 5;
    }
}

[[maybe_unused]] const bool probed = [] {
    if (std::getenv("VORNHALE_KEYCHAIN_UNREACHABLE_PROBE")) std::_Exit(unreachableProbe());
    if (std::getenv("VORNHALE_KEYCHAIN_LOCKED_PROBE")) std::_Exit(lockedProbe());
    return false;
}();

bool keyringAvailable() { return std::getenv("VORNHALE_TEST_KEYRING") != nullptr; }

// A service of this test run alone, so runs never see each other's items.
std::string testService(const std::string& tag) {
    return "app.kelvo.vornhale.test-" + std::to_string(::getpid()) + "-" + tag;
}

int itemsInKeyring(const std::string& service, const std::string& account) {
    auto r = run("secret-tool search --all service " + shellQuote(service) + " account " + shellQuote(account) +
                 " 2>/dev/null");
    // Each item starts with its object path in brackets on a line of its own.
    int count = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("[/")) ++count;
    return count;
}

#define REQUIRE_KEYRING()                                                                                              \
    VORNHALE_REQUIRE_PEER(keyringAvailable(), "a gnome-keyring in the D-Bus session (run under "                       \
                                              "scripts/with-services)")

} // namespace

TEST(KeychainSecretStore, StoresReadsReplacesAndDeletes) {
    REQUIRE_KEYRING();
    const std::string service = testService("cycle");
    KeychainSecretStore store(service);
    const std::string name = "P1.password";
    EXPECT_EQ(store.secret(name), std::nullopt);

    store.setSecret(std::string("first secret"), name);
    EXPECT_EQ(store.secret(name), "first secret");
    // The keyring itself holds it, as other programs see it.
    auto lookup = run("secret-tool lookup service " + shellQuote(service) + " account " + shellQuote(name));
    EXPECT_EQ(lookup.output, "first secret");

    store.setSecret(std::string("second secret"), name);
    EXPECT_EQ(store.secret(name), "second secret");
    EXPECT_EQ(itemsInKeyring(service, name), 1);

    store.setSecret(std::nullopt, name);
    EXPECT_EQ(store.secret(name), std::nullopt);
    EXPECT_EQ(itemsInKeyring(service, name), 0);
    EXPECT_NO_THROW(store.setSecret(std::nullopt, name)); // removing nothing succeeds
}

TEST(KeychainSecretStore, AnItemRemovedWhileItIsReadIsNoSecretRatherThanAFailure) {
    REQUIRE_KEYRING();
    KeychainSecretStore store(testService("race"));
    std::atomic<bool> done{false};
    // Another program writing and removing the item the whole time.
    std::thread churn([&] {
        KeychainSecretStore other(testService("race"));
        for (int i = 0; i < 150; ++i) {
            other.setSecret(std::string("v") + std::to_string(i), "raced");
            other.setSecret(std::nullopt, "raced");
        }
        done = true;
    });
    int failures = 0;
    std::string firstFailure;
    while (!done) {
        try {
            const auto value = store.secret("raced");
            if (value) {
                EXPECT_EQ(value->front(), 'v');
            }
        } catch (const std::exception& e) {
            if (failures++ == 0) firstFailure = e.what();
        }
    }
    churn.join();
    EXPECT_EQ(failures, 0) << firstFailure;
}

TEST(KeychainSecretStore, KeepsTextExactly) {
    REQUIRE_KEYRING();
    KeychainSecretStore store(testService("text"));
    const std::string texts[] = {
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
        "p\xC3\xA4ss w\xC3\xB6rd \xF0\x9F\x94\x91",
        std::string("with\0nul", 8),
        " leading and trailing blanks ",
    };
    for (const auto& text : texts) {
        store.setSecret(text, "k");
        EXPECT_EQ(store.secret("k"), text);
    }
    store.setSecret(std::nullopt, "k");
}

TEST(KeychainSecretStore, ServicesAndAccessGroupsAreSeparate) {
    REQUIRE_KEYRING();
    KeychainSecretStore a(testService("a")), b(testService("b"));
    KeychainSecretStore otherGroup(testService("a"), std::string("OTHER.group"));
    a.setSecret(std::string("for a"), "same.name");
    EXPECT_EQ(b.secret("same.name"), std::nullopt);
    EXPECT_EQ(otherGroup.secret("same.name"), std::nullopt);
    b.setSecret(std::string("for b"), "same.name");
    otherGroup.setSecret(std::string("for the other group"), "same.name");
    EXPECT_EQ(a.secret("same.name"), "for a");
    EXPECT_EQ(b.secret("same.name"), "for b");
    EXPECT_EQ(otherGroup.secret("same.name"), "for the other group");
    b.setSecret(std::nullopt, "same.name");
    EXPECT_EQ(a.secret("same.name"), "for a");
    a.setSecret(std::nullopt, "same.name");
    otherGroup.setSecret(std::nullopt, "same.name");
    EXPECT_EQ(otherGroup.secret("same.name"), std::nullopt);
    EXPECT_EQ(KeychainSecretStore().accessGroup(), std::string(VornhalePaths::keychainGroup));
    EXPECT_EQ(KeychainSecretStore().service(), "app.kelvo.vornhale");
}

TEST(KeychainSecretStore, NamesListsTheItemsOfItsServiceAndGroupAlone) {
    REQUIRE_KEYRING();
    KeychainSecretStore store(testService("names"));
    KeychainSecretStore otherService(testService("names-other"));
    KeychainSecretStore otherGroup(testService("names"), std::string("OTHER.group"));
    EXPECT_TRUE(store.names().empty());
    store.setSecret(std::string("1"), "S2.password");
    store.setSecret(std::string("2"), "S1.privateKey");
    store.setSecret(std::string("3"), "S1.passphrase");
    store.setSecret(std::string("again"), "S1.passphrase"); // replaced, still one item
    otherService.setSecret(std::string("x"), "S1.elsewhere");
    otherGroup.setSecret(std::string("y"), "S1.othergroup");
    EXPECT_EQ(store.names(), (std::vector<std::string>{"S1.passphrase", "S1.privateKey", "S2.password"}));
    EXPECT_EQ(otherGroup.names(), std::vector<std::string>{"S1.othergroup"});
    for (const auto& name : store.names()) store.setSecret(std::nullopt, name);
    EXPECT_TRUE(store.names().empty());
    EXPECT_EQ(otherService.secret("S1.elsewhere"), "x");
    otherService.setSecret(std::nullopt, "S1.elsewhere");
    otherGroup.setSecret(std::nullopt, "S1.othergroup");
}

TEST(KeychainSecretStore, AnUnreachableKeyringIsAnErrorNeverAbsence) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = run("VORNHALE_KEYCHAIN_UNREACHABLE_PROBE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vornhale-bus "
                 "DISPLAY= " +
                 shellQuote(self));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("read: "), std::string::npos) << r.output;
}

TEST(KeychainSecretStore, ALockedKeyringIsAnErrorNeverAbsence) {
    REQUIRE_KEYRING();
    const char* source = std::getenv("VORNHALE_SOURCE_DIR");
    VORNHALE_REQUIRE_PEER(source != nullptr, "VORNHALE_SOURCE_DIR (set by ctest) to find scripts/with-services");
    // A session and keyring of its own, since a locked keyring cannot be unlocked without a prompt.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = run("VORNHALE_KEYCHAIN_LOCKED_PROBE=1 dbus-run-session -- " +
                 shellQuote(std::string(source) + "/scripts/with-services") + " " + shellQuote(self));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("locked: "), std::string::npos) << r.output;
}
