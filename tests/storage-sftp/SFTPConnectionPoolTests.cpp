#include "storage-sftp/SFTPConnectionPool.hpp"

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "KeyTools.hpp"
#include "TcpRelay.hpp"
#include "storage-sftp/UserPrivateKey.hpp"
#include "storage/StorageProvider.hpp"
#include "support/ManualClock.hpp"
#include "support/SshdServer.hpp"

using namespace vornhale;
using vornhale::testing::ManualClock;
using vornhale::testing::SshdServer;
using vornhale::testing::TempDir;
namespace vt = vornhale::testing;

namespace {

// One sshd with SFTP and a user key; the opener counts its openings.
struct Server {
    SshdServer sshd{{"Subsystem sftp /usr/lib/openssh/sftp-server"}};
    TempDir dir{"vornhale-userkey"};
    SSHCredentials credentials;
    ssh::SSHPublicKey hostKey =
        ssh::SSHPublicKey::fromOpenSSH(vt::firstTwoFields(vt::readText(sshd.hostKey("ed25519").string() + ".pub")));
    std::atomic<int> openings{0};

    Server() {
        sshd.authorizeKey(sshd.keyUser(), vt::newPublicKey(dir / "id", "-N '' -t ed25519"));
        credentials = SSHCredentials{sshd.keyUser(), UserPrivateKey::read(vt::readText(dir / "id"), std::nullopt).offers,
                                     std::nullopt};
    }
    SFTPConnectionPool::Opener opener() {
        return opener(sshd.port());
    }
    SFTPConnectionPool::Opener opener(int port) {
        return [this, port](std::stop_token stop) {
            ++openings;
            return SSHConnection::open(SSHEndpoint{"127.0.0.1", port}, credentials, HostKeyPolicy::pin(hostKey), {},
                                       stop);
        };
    }
};

TEST(SFTPConnectionPool, FiveAcquiresOpenFourAndTheFifthSharesTheFirst) {
    VORNHALE_REQUIRE_SSHD();
    Server server;
    SFTPConnectionPool pool(4, 60, server.opener());
    std::vector<SFTPConnectionPool::Lease> leases(5);
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { leases[i] = pool.acquire(); });
        while (pool.entryCount() < 4) std::this_thread::yield();
        callers.emplace_back([&] { leases[4] = pool.acquire(); });
    }
    EXPECT_EQ(server.openings.load(), 4);
    EXPECT_EQ(pool.entryCount(), 4u);
    int sharing = 0;
    for (int i = 0; i < 4; ++i) sharing += leases[i].entry == leases[4].entry;
    EXPECT_EQ(sharing, 1);
    for (const auto& lease : leases) EXPECT_FALSE(lease.reused);
    for (const auto& lease : leases) pool.release(lease);
}

TEST(SFTPConnectionPool, AReleasedConnectionComesBackReusedAndTheReaperClosesItLater) {
    VORNHALE_REQUIRE_SSHD();
    Server server;
    auto clock = std::make_shared<ManualClock>();
    SFTPConnectionPool pool(0, 60, server.opener(), clock);
    EXPECT_EQ(pool.limit(), 1);
    auto first = pool.acquire();
    EXPECT_FALSE(first.reused);
    pool.release(first);
    auto again = pool.acquire();
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.connection, first.connection);
    EXPECT_EQ(server.openings.load(), 1);
    EXPECT_NO_THROW(again.connection->session()->stat("."));
    pool.release(again);
    // The reaper looks every 15 s; 60 s after the release the connection goes.
    const double released = clock->now();
    for (double t = 15; t <= 60; t += 15) {
        ASSERT_TRUE(clock->awaitWaitUntil(released + t)) << t;
        clock->advance(15);
        if (t < 60) {
            EXPECT_EQ(pool.entryCount(), 1u) << t;
        }
    }
    for (int i = 0; i < 500 && pool.entryCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.entryCount(), 0u);
    first.connection->channel()->closeFuture().wait();
    // The reaper ended with the last entry; the next release starts another.
    auto fresh = pool.acquire();
    EXPECT_FALSE(fresh.reused);
    pool.release(fresh);
    EXPECT_TRUE(clock->awaitWaitUntil(clock->now() + 15));
    EXPECT_FALSE(first.connection->isActive());
}

TEST(SFTPConnectionPool, DiscardingASharedEntryClosesItForBothHolders) {
    VORNHALE_REQUIRE_SSHD();
    Server server;
    SFTPConnectionPool pool(1, 60, server.opener());
    auto a = pool.acquire();
    auto b = pool.acquire();
    ASSERT_EQ(a.entry, b.entry);
    pool.release(a, true);
    EXPECT_EQ(pool.entryCount(), 0u);
    a.connection->channel()->closeFuture().wait();
    EXPECT_THROW(b.connection->session()->stat("."), Error);
    pool.release(b);
    auto c = pool.acquire();
    EXPECT_NE(c.connection, a.connection);
    EXPECT_FALSE(c.reused);
    pool.release(c);
}

TEST(SFTPConnectionPool, ARefusedOpeningBesideLiveOnesLowersTheLimitForFiveMinutes) {
    VORNHALE_REQUIRE_SSHD();
    Server server;
    auto clock = std::make_shared<ManualClock>();
    auto real = server.opener();
    std::atomic<bool> refuse{false};
    SFTPConnectionPool pool(4, 60, [&](std::stop_token stop) {
        if (refuse) throw SFTPSessionError::closed();
        return real(stop);
    }, clock);
    auto a = pool.acquire();
    auto b = pool.acquire();
    refuse = true;
    auto c = pool.acquire();  // fails, is retried sharing a live one
    EXPECT_EQ(pool.limit(), 2);
    EXPECT_TRUE(c.entry == a.entry || c.entry == b.entry);
    refuse = false;
    pool.release(c);
    clock->advance(299);
    auto d = pool.acquire();
    EXPECT_EQ(pool.limit(), 2);
    pool.release(d);
    clock->advance(1);
    auto e = pool.acquire();
    EXPECT_EQ(pool.limit(), 4);
    for (const auto& lease : {a, b, e}) pool.release(lease);
}

TEST(SFTPConnectionPool, HandshakeFailuresAndALoneFailureAreRaisedAtOnce) {
    SFTPConnectionPool lone(4, 60, [](std::stop_token) -> std::shared_ptr<SSHConnection> { throw SFTPSessionError::closed(); });
    EXPECT_THROW(lone.acquire(), SFTPSessionError);
    EXPECT_EQ(lone.limit(), 4);
    EXPECT_EQ(lone.entryCount(), 0u);
    SFTPConnectionPool refused(4, 60, [](std::stop_token) -> std::shared_ptr<SSHConnection> {
        throw SSHHandshakeError::authenticationFailed("The server rejected the password for me.");
    });
    EXPECT_THROW(refused.acquire(), SSHHandshakeError);
    EXPECT_EQ(refused.limit(), 4);
}

TEST(SFTPConnectionPool, AConnectionTheServerClosedWhileIdleLeavesAtTheNextChoice) {
    VORNHALE_REQUIRE_SSHD();
    Server server;
    SFTPConnectionPool pool(2, 60, server.opener());
    auto a = pool.acquire();
    pool.release(a);
    a.connection->close();
    a.connection->channel()->closeFuture().wait();
    auto b = pool.acquire();
    EXPECT_NE(b.connection, a.connection);
    EXPECT_FALSE(b.reused);
    EXPECT_EQ(pool.entryCount(), 1u);
    pool.release(b);
}

// The same over the wire: a relay in front of sshd refuses the third connection.
TEST(SFTPConnectionPool, AServerRefusingOneMoreConnectionLowersTheLimitUntilFiveMinutesPass) {
    VORNHALE_REQUIRE_SSHD();
    Server server;
    vt::TcpRelay relay(server.sshd.port());
    auto clock = std::make_shared<ManualClock>();
    SFTPConnectionPool pool(4, 60, server.opener(relay.port()), clock);
    auto a = pool.acquire();
    auto b = pool.acquire();
    relay.setMode(vt::TcpRelay::Mode::refuse);
    auto c = pool.acquire();
    EXPECT_EQ(pool.limit(), 2);
    EXPECT_TRUE(c.entry == a.entry || c.entry == b.entry);
    EXPECT_EQ(server.openings.load(), 3);
    EXPECT_NO_THROW(c.connection->session()->stat("."));
    pool.release(c);
    // While lowered, a busy pool shares instead of trying the server again.
    auto d = pool.acquire();
    EXPECT_EQ(server.openings.load(), 3);
    pool.release(d);
    relay.setMode(vt::TcpRelay::Mode::relay);
    clock->advance(SFTPConnectionPool::loweredLimitSeconds);
    auto e = pool.acquire();  // a and b are busy: the restored limit opens a third
    EXPECT_EQ(pool.limit(), 4);
    EXPECT_EQ(server.openings.load(), 4);
    EXPECT_NE(e.entry, a.entry);
    EXPECT_NE(e.entry, b.entry);
    for (const auto& lease : {a, b, e}) pool.release(lease);
}

TEST(SFTPConnectionPool, AnIdleConnectionTheLinkCutLeavesAtTheNextChoice) {
    VORNHALE_REQUIRE_SSHD();
    Server server;
    vt::TcpRelay relay(server.sshd.port());
    SFTPConnectionPool pool(2, 60, server.opener(relay.port()));
    auto a = pool.acquire();
    pool.release(a);
    relay.cutAll();
    a.connection->channel()->closeFuture().wait();
    auto b = pool.acquire();
    EXPECT_NE(b.connection, a.connection);
    EXPECT_FALSE(b.reused);
    EXPECT_EQ(pool.entryCount(), 1u);
    EXPECT_NO_THROW(b.connection->session()->stat("."));
    pool.release(b);
}

// A server that accepts and never speaks holds an opening until its handshake limit (30 s);
// the pool's end stops it at once, closing its connection, and its caller hears why.
TEST(SFTPConnectionPool, ShutdownStopsAnOpeningUnderWayAndClosesItsConnection) {
    VORNHALE_REQUIRE_SSHD();
    Server server;
    vt::TcpRelay relay(server.sshd.port());
    relay.setMode(vt::TcpRelay::Mode::silent);
    SFTPConnectionPool pool(2, 60, server.opener(relay.port()));
    std::exception_ptr failure;
    std::jthread caller([&] {
        try {
            pool.release(pool.acquire());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // The opening waits for the server's greeting once the relay holds its socket.
    for (int i = 0; i < 6000 && relay.silentAccepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(relay.silentAccepted(), 1);
    pool.shutdown();
    caller.join();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), OperationCancelled);
    for (int i = 0; i < 2000 && relay.silentEnded() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(relay.silentEnded(), 1);
    EXPECT_EQ(pool.entryCount(), 0u);
}

TEST(SFTPConnectionPool, RefineErrorGivesAClosedConnectionItsRecordedCause) {
    VORNHALE_REQUIRE_SSHD();
    Server server;
    SFTPConnectionPool pool(1, 60, server.opener());
    auto lease = pool.acquire();
    auto closed = std::make_exception_ptr(SFTPSessionError::closed());
    EXPECT_EQ(SFTPConnectionPool::refineError(closed, *lease.connection), closed);
    lease.connection->diagnostics()->record(std::system_error(ECONNRESET, std::generic_category(), "recv"));
    try {
        std::rethrow_exception(SFTPConnectionPool::refineError(closed, *lease.connection));
    } catch (const SFTPSessionError& e) {
        EXPECT_EQ(e.text().value_or(""), std::strerror(ECONNRESET));
    }
    pool.release(lease);
}

} // namespace
