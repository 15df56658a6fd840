#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>

#include "RuntimeWorld.hpp"
#include "fileprovider/RoomServiceSource.hpp"

namespace vornhale {
namespace {

using namespace vornhale::testing;

const XpcMessage finishWork = {{"call", "finishWorkWithReply:"}};

// A call sent now over a new connection; ready once answered.
struct PendingCall {
    std::shared_ptr<XpcConnection> connection;
    std::shared_ptr<std::promise<bool>> answered = std::make_shared<std::promise<bool>>();
    std::future<bool> future = answered->get_future();

    explicit PendingCall(const XpcEndpoint& endpoint) : connection(XpcConnection::connect(endpoint)) {
        connection->send(finishWork, [answered = answered](std::optional<XpcMessage> reply, std::optional<XpcMessage>) {
            answered->set_value(reply.has_value());
        });
    }
    bool answeredWithin(std::chrono::milliseconds limit) {
        return future.wait_for(limit) == std::future_status::ready && future.get();
    }
};

// A client of the service socket in another process, run by `prefix` (a user switch, or
// nothing); what it saw: "connected" and then "reply" or "closed".
std::string clientAs(const std::string& prefix, const fs::path& socket) {
    const std::string script =
        "import json, socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
        "try:\n"
        "    s.connect(sys.argv[1])\n"
        "except OSError as e:\n"
        "    print('refused', e.errno); sys.exit(0)\n"
        "print('connected')\n"
        "s.settimeout(8)\n"
        "try:\n"
        "    s.send(json.dumps({'id': 1, 'message': {'call': 'finishWorkWithReply:'}}).encode())\n"
        "    data = s.recv(65536)\n"
        "except (socket.timeout, OSError):\n"
        "    data = b''\n"
        "print('reply' if data and 'reply' in json.loads(data) else 'closed')\n";
    return run(prefix + " /usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(socket.string())).output;
}

TEST_F(RuntimeTest, TheServiceListensInTheFoldersPrivateDirectory) {
    const auto runtime = RoomRuntime::acquire(domain);
    const auto service = runtime->service();
    EXPECT_EQ(service, runtime->service());
    EXPECT_EQ(service->serviceName(), "app.kelvo.vornhale.room");
    EXPECT_TRUE(service->isRestricted());
    const auto endpoint = service->makeListenerEndpoint();
    EXPECT_EQ(endpoint.path(), layout().root / "service.sock");
    struct stat socket {}, folder {};
    ASSERT_EQ(::stat(endpoint.path().c_str(), &socket), 0);
    ASSERT_EQ(::stat(layout().root.c_str(), &folder), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

TEST_F(RuntimeTest, FinishWorkIsAnsweredOnlyOnceNoWorkIsDue) {
    const auto runtime = RoomRuntime::acquire(domain);
    const auto file = createFile(*runtime, "a.txt", "waiting for its upload");
    runtime->engine().recordChanges();
    ASSERT_TRUE(runtime->engine().hasWork(RoomServiceInfo::horizon));
    PendingCall call(runtime->service()->makeListenerEndpoint());
    EXPECT_FALSE(call.answeredWithin(2500ms)) << "an upload is due within 600 s";

    runtime->replica().deleteItem(file.id, false);
    runtime->engine().recordChanges();
    EXPECT_TRUE(call.answeredWithin(5s));
}

TEST_F(RuntimeTest, FinishWorkIsAnsweredAtOnceWhenStoppingOrGone) {
    const auto runtime = RoomRuntime::acquire(domain);
    createFile(*runtime, "a.txt", "waiting for its upload");
    runtime->engine().recordChanges();
    const auto endpoint = runtime->service()->makeListenerEndpoint();
    PendingCall waiting(endpoint);
    EXPECT_FALSE(waiting.answeredWithin(1500ms));
    // Retiring: the runtime stops at its next tick, busy or not, and answers what waits.
    writeText(layout().retiring(), "{}");
    EXPECT_TRUE(waiting.answeredWithin(3s));
    ASSERT_TRUE(within(3s, [&] { return runtime->isStopping(); }));
    PendingCall late(endpoint);
    EXPECT_TRUE(late.answeredWithin(1s)) << "a stopping runtime answers at once";

    // A source whose runtime is gone answers at once too.
    RoomServiceSource orphan({}, RoomLayout(layout().root.parent_path() / "R2"));
    bool answered = false;
    orphan.finishWork([&] { answered = true; });
    EXPECT_TRUE(answered);
}

TEST_F(RuntimeTest, APeerOfAnotherUserIsRefused) {
    const auto runtime = RoomRuntime::acquire(domain);
    const auto socket = runtime->service()->makeListenerEndpoint().path();
    // The same client as this user is answered once the idle folder's next tick comes.
    EXPECT_EQ(clientAs("", socket), "connected\nreply\n");
    // Another uid that may pass the folder's permissions still reaches only a closed connection.
    const std::string other = "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override "
                              "--ambient-caps=+dac_override";
    EXPECT_EQ(clientAs(other, socket), "connected\nclosed\n");
    // Without the capability the folder's mode keeps it out before it gets that far.
    EXPECT_EQ(clientAs("setpriv --reuid=65534 --regid=65534 --clear-groups", socket), "refused 13\n");
}

} // namespace
} // namespace vornhale
