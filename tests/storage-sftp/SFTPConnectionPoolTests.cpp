#include "storage-sftp/SFTPConnectionPool.hpp"

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "KeyTools.hpp"
#include "storage-sftp/UserPrivateKey.hpp"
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
        return [this] {
            ++openings;
            return SSHConnection::open(SSHEndpoint{"127.0.0.1", sshd.port()}, credentials, HostKeyPolicy::pin(hostKey));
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
    SFTPConnectionPool pool(4, 60, [&] {
        if (refuse) throw SFTPSessionError::closed();
        return real();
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
    SFTPConnectionPool lone(4, 60, []() -> std::shared_ptr<SSHConnection> { throw SFTPSessionError::closed(); });
    EXPECT_THROW(lone.acquire(), SFTPSessionError);
    EXPECT_EQ(lone.limit(), 4);
    EXPECT_EQ(lone.entryCount(), 0u);
    SFTPConnectionPool refused(4, 60, []() -> std::shared_ptr<SSHConnection> {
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
