/*
 * Runs listeners and connections over Unix sockets in temporary folders, mostly inside one
 * process, with Python scripts as the other end where a test needs raw bytes or another uid. A
 * call travels as JSON to the handler that the listener's accept callback set, and its answer
 * comes back through the XpcReply given to that handler. The reply may be used, kept or dropped,
 * and the tests check what the caller sees in each case. Others cover who may connect, what a
 * message may look like, and what is left once an end goes away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/Xpc.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;
namespace vt = vornhale::testing;

namespace {

using namespace std::chrono_literals;

// Answers {"double": n} with {"value": 2n} and anything else with an error.
XpcListener::Accept doubler() {
    // Returning true keeps the connection, and the handler is set before that. Neither lambda
    // captures anything, so the callback may be a temporary.
    return [](XpcConnection& connection) {
        connection.setHandler([](const XpcMessage& message, XpcReply reply) {
            if (message.contains("double"))
                reply({{"value", 2 * message["double"].get<int>()}});
            else
                reply.fail({{"description", "What should be doubled?"}});
        });
        return true;
    };
}

// Polls every 10 ms for up to ten seconds and looks one last time after the deadline, so a
// condition that came true during the final sleep still counts.
template <typename Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A peer written in Python, so that it runs as another uid through setpriv: it connects,
// sends `payload` bytes of JSON and prints "answered" or "closed".
std::string pythonPeer(const fs::path& socket, std::size_t padding) {
    // The connect stands outside the try, so failing to reach the socket ends the script with an
    // error code instead of "closed". A timeout is an OSError too, which means ten seconds of
    // silence also print "closed". SOCK_SEQPACKET keeps message boundaries, so one send is one
    // message.
    return "import socket,sys\n"
           "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
           "s.connect(" + vt::shellQuote(socket.string()) + ")\n"
           "s.settimeout(10)\n"
           "try:\n"
           "  s.send(b'{\"id\":1,\"message\":{\"double\":21},\"pad\":\"' + b'x'*" + std::to_string(padding) + " + b'\"}')\n"
           "  data=s.recv(70000)\n"
           "except OSError:\n"
           "  data=b''\n"
           "print('answered' if data else 'closed')\n";
}

} // namespace

TEST(XpcTests, ACallIsAnsweredAndAnErrorArrivesAsTheRemoteError) {
    TempDir dir;
    XpcListener listener(dir / "sockets", "service", doubler());
    auto connection = XpcConnection::connect(listener.endpoint());
    EXPECT_EQ(connection->call({{"double", 21}}), XpcMessage({{"value", 42}}));
    try {
        connection->call({{"halve", 4}});
        FAIL() << "an error answer must throw";
    } catch (const XpcRemoteError& e) {
        // The text of the exception is the "description" of the error payload, which stays
        // available whole through payload().
        EXPECT_EQ(std::string(e.what()), "What should be doubled?");
        EXPECT_EQ(e.payload(), XpcMessage({{"description", "What should be doubled?"}}));
    }
    // Both ends live in this process, so the peer's uid and pid are its own.
    EXPECT_EQ(connection->peerUid(), ::geteuid());
    EXPECT_EQ(connection->peerPid(), ::getpid());
}

TEST(XpcTests, TheFolderIsPrivateAndTheSocketOnlyTheOwners) {
    TempDir dir;
    XpcListener listener(dir / "sockets", "service", doubler());
    struct stat folder {}, socket {};
    ASSERT_EQ(::stat((dir / "sockets").c_str(), &folder), 0);
    ASSERT_EQ(::stat((dir / "sockets/service").c_str(), &socket), 0);
    // The mask takes in the setuid, setgid and sticky bits as well, so none of them may be set
    // either.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0600u);

    // A folder others may enter is refused rather than listened in.
    ASSERT_TRUE(fs::create_directory(dir / "open"));
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
    EXPECT_THROW(XpcListener(dir / "open", "service", doubler()), XpcError);
}

TEST(XpcTests, ASocketPathLongerThanAnAddressHoldsWorks) {
    TempDir dir;
    fs::path folder = dir.path();
    while (folder.string().size() < 140) folder /= std::string(20, 'f');
    // Fills the path up to exactly 200 characters: a folder of 145 gets a name of 54, with one for
    // the slash. The address structure has room for 108 bytes on Linux.
    const std::string name(200 - folder.string().size() - 1, 's');
    XpcListener listener(folder, name, doubler());
    ASSERT_EQ(listener.endpoint().path().string().size(), 200u);
    ASSERT_TRUE(fs::exists(folder / name));
    auto connection = XpcConnection::connect(listener.endpoint());
    EXPECT_EQ(connection->call({{"double", 5}}), XpcMessage({{"value", 10}}));
}

TEST(XpcTests, AMessageOverTheLimitInvalidatesTheConnection) {
    TempDir dir;
    XpcListener listener(dir / "sockets", "service", doubler());
    auto connection = XpcConnection::connect(listener.endpoint());
    std::promise<void> ended;
    // Set before the call that ends the connection, so the end cannot be missed. The promise takes
    // one value, so the handler must not run twice.
    connection->setInvalidationHandler([&] { ended.set_value(); });
    // 65 KiB of payload: the sender refuses it and the connection ends.
    EXPECT_THROW(connection->call({{"double", 1}, {"pad", std::string(65 * 1024, 'x')}}), XpcError);
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(connection->isValid());

    // One just under the limit goes through.
    auto other = XpcConnection::connect(listener.endpoint());
    EXPECT_EQ(other->call({{"double", 2}, {"pad", std::string(60 * 1024, 'x')}}), XpcMessage({{"value", 4}}));
}

TEST(XpcTests, AListenerHandedAMessageOverTheLimitClosesTheConnectionUnanswered) {
    TempDir dir;
    XpcListener listener(dir / "sockets", "service", doubler());
    const auto script = dir / "peer.py";
    // A raw socket is used because XpcConnection would refuse to send a message this large, and
    // the listener would never see it.
    vt::writeText(script, pythonPeer(listener.endpoint().path(), 65 * 1024));
    const auto result = vt::run("/usr/bin/python3 " + vt::shellQuote(script.string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "closed\n");
    // The same script with ten bytes of padding is answered, so it was the size and not the form
    // of the message that closed the first connection.
    vt::writeText(script, pythonPeer(listener.endpoint().path(), 10));
    EXPECT_EQ(vt::run("/usr/bin/python3 " + vt::shellQuote(script.string())).output, "answered\n");
}

TEST(XpcTests, AMessageThatIsNotACallOrAReplyEndsTheConnection) {
    TempDir dir;
    XpcListener listener(dir / "sockets", "service", doubler());
    const auto script = dir / "odd.py";
    // In turn: arrays nested 60000 deep, text that is not JSON, a message without an id, and a
    // reply although the listener has made no call.
    for (const std::string payload : {"b'[' * 60000 + b']' * 60000", "b'not json'", "b'{\"message\":{}}'",
                                      "b'{\"id\":3,\"reply\":1}'"}) {
        vt::writeText(script, "import socket\n"
                              "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
                              "s.connect(" + vt::shellQuote(listener.endpoint().path().string()) + ")\n"
                              "s.settimeout(10)\n"
                              "s.send(" + payload + ")\n"
                              "print('answered' if s.recv(70000) else 'closed')\n");
        EXPECT_EQ(vt::run("/usr/bin/python3 " + vt::shellQuote(script.string())).output, "closed\n") << payload;
    }
    // The listener itself must outlive such peers and go on serving new connections.
    EXPECT_EQ(XpcConnection::connect(listener.endpoint())->call({{"double", 4}}), XpcMessage({{"value", 8}}));
}

TEST(XpcTests, APeerOfAnotherUidIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another uid needs root";
    TempDir dir;
    std::atomic<int> offered{0};
    // Counts the connections that get as far as the accept callback, to tell a refusal before it
    // from one after it.
    XpcListener listener(dir / "sockets", "service", [&](XpcConnection& connection) {
        ++offered;
        return doubler()(connection);
    });
    // Loosen the folder and socket so that the other uid can reach the socket at all: the
    // peer check must close it anyway.
    ::chmod((dir / "sockets").c_str(), 0711);
    ::chmod(dir.path().c_str(), 0711);
    ::chmod(listener.endpoint().path().c_str(), 0666);
    const auto script = dir / "peer.py";
    vt::writeText(script, pythonPeer(listener.endpoint().path(), 10));
    ::chmod(script.c_str(), 0644);
    const auto result = vt::run("setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 " +
                                     vt::shellQuote(script.string()));
    // Exit code 0 proves that the script did connect, so "closed" comes from the listener and not
    // from file permissions.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "closed\n");
    // The uid is checked before the accept callback is asked, so the callback never hears of this
    // peer.
    EXPECT_EQ(offered.load(), 0);
    // The same peer as this uid is answered.
    EXPECT_EQ(vt::run("/usr/bin/python3 " + vt::shellQuote(script.string())).output, "answered\n");
    EXPECT_EQ(offered.load(), 1);
}

TEST(XpcTests, AListenerOfAnotherUidIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another uid needs root";
    TempDir dir;
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    ::chmod(dir.path().c_str(), 0711);
    const auto socket = dir / "theirs/listener";
    const auto script = dir / "listen.py";
    vt::writeText(script, "import socket,sys,time\n"
                               "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
                               "s.bind(" + vt::shellQuote(socket.string()) + ")\n"
                               "s.listen(4)\n"
                               "c,_=s.accept()\n"
                               "c.settimeout(5)\n"
                               "try:\n  d=c.recv(70000)\nexcept OSError:\n  d=b''\n"
                               "print('got a call' if d else 'nothing came', flush=True)\n");
    ::chmod(script.c_str(), 0644);
    // The run lasts until the script ends, and the script waits for a connection, so it needs a
    // thread of its own while the test connects.
    auto server = std::async(std::launch::async, [&] {
        return vt::run("setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 " +
                            vt::shellQuote(script.string()));
    });
    // Python takes a while to start; its bind is what creates the socket file.
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    EXPECT_THROW(XpcConnection::connect(XpcEndpoint(socket)), XpcError);
    const auto result = server.get();
    // The refusal has to come before anything is sent, so the other side's recv ends empty.
    EXPECT_EQ(result.output, "nothing came\n");
}

TEST(XpcTests, TheListenerCountsItsOpenConnections) {
    TempDir dir;
    XpcListener listener(dir / "sockets", "service", doubler());
    const auto endpoint = listener.endpoint();
    EXPECT_EQ(endpoint.openConnections(), 0u);
    auto first = XpcConnection::connect(endpoint);
    auto second = XpcConnection::connect(endpoint);
    // A connect can succeed while the connection still waits in the listener's queue. An answered
    // call proves that it was accepted, so the counts below need no polling.
    first->call({{"double", 1}});
    second->call({{"double", 1}});
    EXPECT_EQ(listener.openConnections(), 2u);
    EXPECT_EQ(endpoint.openConnections(), 2u);
    first->invalidate();
    // The listener notices a closed peer on its own time, hence the polling. Dropping the last
    // owner, as done next, must count like an explicit invalidate.
    EXPECT_TRUE(eventually([&] { return endpoint.openConnections() == 1; }));
    second.reset();
    EXPECT_TRUE(eventually([&] { return endpoint.openConnections() == 0; }));
    // An endpoint known only by its path counts nothing.
    EXPECT_EQ(XpcEndpoint(endpoint.path()).openConnections(), 0u);
}

TEST(XpcTests, EveryReplyHandlerRunsOnceEvenWhenTheOtherEndGoes) {
    TempDir dir;
    std::promise<void> received;
    std::optional<XpcReply> held;
    std::mutex mutex;
    // Held by pointer so that the test can destroy the listener while a call is still open.
    auto listener = std::make_unique<XpcListener>(dir / "sockets", "service", [&](XpcConnection& connection) {
        connection.setHandler([&](const XpcMessage&, XpcReply reply) {
            std::lock_guard lock(mutex);
            // Moved out of the handler because a reply destroyed unanswered sends an error, which
            // would end the wait too early.
            held.emplace(std::move(reply)); // never answered before the listener goes
            received.set_value();
        });
        return true;
    });
    auto connection = XpcConnection::connect(listener->endpoint());
    std::atomic<int> calls{0};
    std::promise<std::optional<XpcMessage>> error;
    connection->send({{"wait", true}}, [&](std::optional<XpcMessage> reply, std::optional<XpcMessage> failure) {
        ++calls;
        EXPECT_FALSE(reply);
        error.set_value(failure);
    });
    // Makes sure the call has reached the handler, so that the listener goes with the reply
    // outstanding and not before the call arrived.
    ASSERT_EQ(received.get_future().wait_for(10s), std::future_status::ready);
    listener.reset();
    auto failure = error.get_future();
    ASSERT_EQ(failure.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(failure.get().has_value());
    {
        std::lock_guard lock(mutex);
        held.reset(); // answering a gone connection does nothing
    }
    // Leaves time for a wrong second call of the handler to show up in the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 1);
    // A call on an ended connection is answered once, with the invalidation.
    int late = 0;
    // The counter is a plain int read right after send, so the handler has to run before send
    // returns.
    connection->send({{"double", 1}}, [&](std::optional<XpcMessage> reply, std::optional<XpcMessage> failure2) {
        ++late;
        EXPECT_FALSE(reply);
        EXPECT_TRUE(failure2);
    });
    EXPECT_EQ(late, 1);
}

TEST(XpcTests, ACallDroppedUnansweredIsAnsweredWithAnError) {
    TempDir dir;
    XpcListener listener(dir / "sockets", "service", [](XpcConnection& connection) {
        // The reply is destroyed as the handler returns, and that alone sends the error. The
        // caller therefore gets XpcRemoteError, and the connection stays usable.
        connection.setHandler([](const XpcMessage&, XpcReply) {});
        return true;
    });
    auto connection = XpcConnection::connect(listener.endpoint());
    EXPECT_THROW(connection->call({{"anything", 1}}), XpcRemoteError);
    EXPECT_TRUE(connection->isValid());
}

TEST(XpcTests, ACallThatIsNotAnsweredInTimeEndsTheConnection) {
    TempDir dir;
    std::mutex mutex;
    std::vector<XpcReply> held;
    XpcListener listener(dir / "sockets", "service", [&](XpcConnection& connection) {
        connection.setHandler([&](const XpcMessage&, XpcReply reply) {
            std::lock_guard lock(mutex);
            // Kept so that it is not destroyed, which would answer the call and leave nothing to
            // time out.
            held.push_back(std::move(reply));
        });
        return true;
    });
    auto connection = XpcConnection::connect(listener.endpoint());
    EXPECT_THROW(connection->call({{"anything", 1}}, 100ms), XpcError);
    // Unlike a dropped reply, a timeout costs the whole connection, so later calls need a new one.
    EXPECT_FALSE(connection->isValid());
    std::lock_guard lock(mutex);
    held.clear();
}

TEST(XpcTests, AConnectionTheDelegateRefusesIsClosed) {
    TempDir dir;
    XpcListener listener(dir / "sockets", "service", [](XpcConnection&) { return false; });
    // Connecting succeeds even though the callback refuses; the caller learns of it at its first
    // call.
    auto connection = XpcConnection::connect(listener.endpoint());
    EXPECT_THROW(connection->call({{"double", 1}}), XpcError);
    EXPECT_EQ(listener.openConnections(), 0u);
}

TEST(XpcTests, NobodyListeningIsAnError) {
    TempDir dir;
    fs::path socket;
    {
        XpcListener listener(dir / "sockets", "service", doubler());
        socket = listener.endpoint().path();
    }
    // The path was copied out, so it can be checked after the listener's destructor has removed
    // the socket file.
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_THROW(XpcConnection::connect(XpcEndpoint(socket)), XpcError);
}

TEST(XpcTests, AnAnonymousListenerLivesInAPrivateFolderOfItsOwn) {
    fs::path folder;
    {
        auto listener = XpcListener::anonymous(doubler());
        folder = listener->endpoint().path().parent_path();
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        // The temporary connection lives until the end of the full expression, long enough for the
        // answer to arrive.
        EXPECT_EQ(XpcConnection::connect(listener->endpoint())->call({{"double", 3}}), XpcMessage({{"value", 6}}));
    }
    // Destroying an anonymous listener takes its folder away too, not just the socket in it.
    EXPECT_FALSE(fs::exists(folder));
}
