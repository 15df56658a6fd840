// An SSH client over our own SSH layer, for tests against sshd: runs one exec or subsystem
// request on a session channel, stdin into the channel, the channel to stdout and stderr,
// and exits with the remote exit status (255 after a line naming the failure).
//
//   vornhale-ssh public-key KEY.pem
//   vornhale-ssh [-p PORT] [-l USER] [-i KEY.pem [--cert CERT.pub]]... [--password-env VAR]
//                [--cipher NAME] (--host-key FILE | --print-host-key) HOST (exec COMMAND | subsystem NAME)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "SSHToolSupport.hpp"
#include "VornhaleSSH/SSHCertifiedPublicKey.hpp"
#include "VornhaleSSH/SSHClientConfiguration.hpp"
#include "VornhaleSSH/SSHHandler.hpp"
#include "VornhaleSSH/SSHUserAuthenticationOffer.hpp"
#include "VornhaleSSH/net/ClientBootstrap.hpp"
#include "VornhaleSSH/net/EventLoopGroup.hpp"

using namespace vornhale;
using namespace vornhale::ssh;
using vornhale::tools::describe;

namespace {

// Turns the command line into one SSH connection with one session channel, and the end of that
// session into the exit status. parse fills the options; run gives the sign-in offers and the host
// key check to the SSH handler's delegates, then blocks in Outcome::wait while the event loop
// works. Session sends its request once its channel is active, and the server's consent starts a
// separate thread that pumps standard input. Session, ConnectionWatch and run itself report to one
// shared Outcome. Handlers hold Options and Outcome by plain pointer, so both must outlive them.
struct Options {
    int port = 22;
    std::string user;
    // In command line order, which is also the order they are offered in.
    std::vector<SSHUserAuthenticationOffer::PrivateKey> keys;
    std::optional<std::string> password;
    std::optional<std::string> cipher;
    std::optional<SSHPublicKey> hostKey;
    bool printHostKey = false;
    std::string host;
    bool subsystem = false;
    // The command line for exec, or the subsystem's name when subsystem is set.
    std::string command;
};

// Exits with 2, which keeps a wrong command line apart from the 255 of a failed run.
[[noreturn]] void usage() {
    std::cerr << "usage: vornhale-ssh public-key KEY.pem\n"
                 "       vornhale-ssh [-p PORT] [-l USER] [-i KEY.pem [--cert CERT.pub]]... [--password-env VAR]\n"
                 "                    [--cipher NAME] (--host-key FILE | --print-host-key) HOST (exec COMMAND | subsystem NAME)\n";
    std::exit(2);
}

// The first line of a file, without its end.
std::string firstLine(const std::string& path) {
    std::string text = tools::readFile(path);
    // Without a newline find gives npos, and substr then returns the whole text.
    return text.substr(0, text.find('\n'));
}

Options parse(int argc, char** argv) {
    Options o;
    o.user = std::getenv("USER") ? std::getenv("USER") : "root";
    // The keys of the latest -i, kept so that a --cert after it knows which offers to replace.
    std::vector<SSHPrivateKey> lastKeys;
    int i = 1;
    // Leaves i on the value it returns, so the loop's own increment moves on to the next option.
    auto next = [&]() -> std::string {
        if (i + 1 >= argc) usage();
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-p") {
            o.port = std::stoi(next());
        } else if (a == "-l") {
            o.user = next();
        } else if (a == "-i") {
            lastKeys = tools::readPrivateKeys(next());
            for (auto& key : lastKeys) o.keys.emplace_back(key);
        } else if (a == "--cert") {
            if (lastKeys.empty()) usage();
            auto certificate = SSHCertifiedPublicKey::from(SSHPublicKey::fromOpenSSH(firstLine(next())));
            if (!certificate) throw std::runtime_error("not a certificate");
            // The plain offers of the latest -i are the last ones in the list, so as many are
            // taken off and put back with the certificate. With one earlier key and a file of two,
            // the list goes from 3 to 1 and back to 3. The earlier key keeps its plain offer.
            for (std::size_t k = 0; k < lastKeys.size(); ++k) o.keys.pop_back();
            for (auto& key : lastKeys) o.keys.emplace_back(key, *certificate);
        } else if (a == "--password-env") {
            const char* value = std::getenv(next().c_str());
            if (value) o.password = value;
        } else if (a == "--cipher") {
            o.cipher = next();
        } else if (a == "--host-key") {
            o.hostKey = SSHPublicKey::fromOpenSSH(firstLine(next()));
        } else if (a == "--print-host-key") {
            o.printHostKey = true;
        } else {
            // The first word that is no option is taken as HOST, so options have to come before
            // it; i stays on that word.
            break;
        }
    }
    // HOST, the kind and the command sit at i, i + 1 and i + 2. For "--print-host-key h exec ls"
    // argc is 5 and i is 2, so the last index, 4, still fits. One of the two host key options is
    // required, so that accepting any key has to be asked for.
    if (i + 2 >= argc || (!o.hostKey && !o.printHostKey)) usage();
    o.host = argv[i];
    const std::string kind = argv[i + 1];
    if (kind != "exec" && kind != "subsystem") usage();
    o.subsystem = kind == "subsystem";
    o.command = argv[i + 2];
    return o;
}

// Offers the keys in order, then the password, each where the server lists its method. With
// nothing left to offer it gives up, which ends the run: left unanswered, the connection would
// wait for the server to give up on it instead.
class OfferingDelegate final : public SSHClientUserAuthenticationDelegate {
public:
    explicit OfferingDelegate(std::deque<SSHUserAuthenticationOffer> offers) : offers_(std::move(offers)) {}
    void nextAuthenticationType(SSHAvailableUserAuthenticationMethods available,
                                net::Promise<std::optional<SSHUserAuthenticationOffer>> promise) override {
        // Each offer is taken off the queue whether it is sent or passed over, so none is tried
        // twice. With two keys and a password queued and only the password method available, both
        // keys are dropped and the password goes out in the same call.
        while (!offers_.empty()) {
            auto offer = std::move(offers_.front());
            offers_.pop_front();
            const bool isKey = std::holds_alternative<SSHUserAuthenticationOffer::PrivateKey>(offer.offer);
            if (available.contains(isKey ? SSHAvailableUserAuthenticationMethods::publicKey
                                         : SSHAvailableUserAuthenticationMethods::password)) {
                // Lets givingUp tell a server that refused offers from one that takes none of
                // their methods.
                ++offered_;
                promise.succeed(std::move(offer));
                return;
            }
        }
        promise.fail(std::runtime_error(givingUp(available)));
    }

private:
    std::string givingUp(SSHAvailableUserAuthenticationMethods available) const {
        // The first ask comes before the server has named any method.
        if (available == SSHAvailableUserAuthenticationMethods::all) return "no key or password to sign in with";
        std::string methods;
        // The comma goes in front of every name but the first, so two names A and B read "A,B".
        for (const auto& name : available.methodNames()) methods += (methods.empty() ? "" : ",") + name;
        return std::string(offered_ > 0 ? "the server refused every sign-in offered"
                                        : "the server takes no way of signing in given") +
               " (it takes: " + (methods.empty() ? "no method known here" : methods) + ")";
    }

    std::deque<SSHUserAuthenticationOffer> offers_;
    int offered_ = 0;
};

// Trusts only the pinned key, or, printing, whatever is presented.
class PinnedHostKey final : public SSHClientServerAuthenticationDelegate {
public:
    PinnedHostKey(std::optional<SSHPublicKey> pinned, bool print) : pinned_(std::move(pinned)), print_(print) {}
    void checkHostKey(const SSHPublicKey& hostKey, net::Promise<void> promise) override {
        // Printed before the comparison, so with both host key options a key that fails it is
        // still shown.
        if (print_) std::cout << hostKey.openSSHText() << std::endl;
        if (!pinned_ || *pinned_ == hostKey) return (void)promise.succeed();
        promise.fail(std::runtime_error("the server's host key is not the pinned one"));
    }

private:
    std::optional<SSHPublicKey> pinned_;
    bool print_;
};

// The end of the run: the first outcome wins.
class Outcome {
public:
    // Calls after the first change nothing. After a remote status of 0, for example, run closes
    // the connection, and the 255 that ConnectionWatch then reports is dropped.
    void finish(int status, const std::string& failure = "") {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
        status_ = status;
        failure_ = failure;
        ended_.notify_all();
    }
    int wait() {
        std::unique_lock lock(mutex_);
        // The predicate also covers a finish that came before the wait, as when connecting fails
        // on this same thread.
        ended_.wait(lock, [&] { return done_; });
        if (!failure_.empty()) std::cerr << "vornhale-ssh: " << failure_ << std::endl;
        return status_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    int status_ = 255;
    std::string failure_;
};

// Watches the connection: its failures end the run.
class ConnectionWatch final : public net::ChannelHandler {
public:
    explicit ConnectionWatch(Outcome& outcome) : outcome_(&outcome) {}
    void errorCaught(net::ChannelHandlerContext& context, std::exception_ptr error) override {
        outcome_->finish(255, describe(error));
        // Closing can bring channelInactive in turn; the error is reported first so that it, and
        // not "the connection closed", is what the user reads.
        context.close();
    }
    void channelInactive(net::ChannelHandlerContext& context) override {
        outcome_->finish(255, "the connection closed");
        context.fireChannelInactive();
    }

private:
    Outcome* outcome_;
};

// write may take only part of the bytes: if 600 of 1000 go out, the next call starts at offset 600
// with 400 left. A result of zero or less gives up on the rest.
void writeAll(int fd, const ByteBuffer& bytes) {
    bytes.withReadableBytes([&](std::span<const std::uint8_t> span) {
        std::size_t done = 0;
        while (done < span.size()) {
            const ssize_t n = ::write(fd, span.data() + done, span.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    });
}

// The session: its request, its output, and its end.
class Session final : public net::ChannelHandler {
public:
    Session(const Options& options, Outcome& outcome) : options_(&options), outcome_(&outcome) {}
    // Called when the server accepts the request. It must be set before connecting, as no lock
    // guards it.
    std::function<void()> onStarted;

    // Sends the session's one request; the server's answer arrives in userInboundEventTriggered.
    void channelActive(net::ChannelHandlerContext& context) override {
        if (options_->subsystem)
            context.triggerUserOutboundEvent(SSHChannelRequestEvent::SubsystemRequest(options_->command, true));
        else
            context.triggerUserOutboundEvent(SSHChannelRequestEvent::ExecRequest(options_->command, true));
    }
    void channelRead(net::ChannelHandlerContext&, std::any data) override {
        auto& value = std::any_cast<SSHChannelData&>(data);
        // Ordinary channel data goes to standard output, any other type to standard error. The
        // write blocks, so a slow reader of our output holds up the handling of further data.
        writeAll(value.type == SSHChannelData::DataType::channel ? 1 : 2, value.data);
    }
    void userInboundEventTriggered(net::ChannelHandlerContext& context, std::any event) override {
        if (std::any_cast<ChannelSuccessEvent>(&event)) {
            if (onStarted) onStarted();
        } else if (std::any_cast<ChannelFailureEvent>(&event)) {
            outcome_->finish(255, "ChannelFailureEvent: the server refused the " +
                                      std::string(options_->subsystem ? "subsystem" : "exec") + " request");
            context.close();
        } else if (auto* status = std::any_cast<SSHChannelRequestEvent::ExitStatus>(&event)) {
            // Only remembered here: the run ends in channelInactive, so output that arrives after
            // the status is still written.
            exitStatus_ = static_cast<int>(status->exitStatus());
        } else if (auto* signal = std::any_cast<SSHChannelRequestEvent::ExitSignal>(&event)) {
            signal_ = signal->signalName;
        }
    }
    void errorCaught(net::ChannelHandlerContext&, std::exception_ptr error) override {
        outcome_->finish(255, describe(error));
    }
    void channelInactive(net::ChannelHandlerContext&) override {
        // An exit status wins over a signal. A remote "exit 3" stores 3 and ends the run with 3;
        // with no status stored the result is 255 and a line saying why.
        if (exitStatus_) return outcome_->finish(*exitStatus_);
        outcome_->finish(255, signal_ ? "the remote command ended by signal " + *signal_ : "the channel closed without an exit status");
    }

private:
    const Options* options_;
    Outcome* outcome_;
    std::optional<int> exitStatus_;
    std::optional<std::string> signal_;
};

// Copies standard input into the channel with a few writes in flight, then ends its output.
void pumpStandardInput(std::shared_ptr<net::Channel> channel) {
    std::deque<net::Future<void>> inFlight;
    std::vector<std::uint8_t> chunk(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(0, chunk.data(), chunk.size());
        if (n <= 0) break;
        auto written = channel->writeAndFlush(
            SSHChannelData{SSHChannelData::DataType::channel, ByteBuffer(std::span(chunk.data(), static_cast<std::size_t>(n)))});
        inFlight.push_back(written);
        // Bounds the memory a fast input can take. The ninth pending write makes the loop wait for
        // the oldest, so at most 9 chunks of 256 KiB, 2.25 MiB, are under way.
        if (inFlight.size() > 8) {
            try {
                inFlight.front().wait();
            } catch (...) {
                return;  // the channel's end reports why
            }
            inFlight.pop_front();
        }
    }
    // The last writes must finish before the output is closed.
    for (auto& w : inFlight) {
        try {
            w.wait();
        } catch (...) {
            return;
        }
    }
    // Closes only our sending side: a command such as cat sees the end of its input, while its
    // remaining output can still come in.
    channel->close(net::CloseMode::output);
}

int publicKey(const std::string& path) {
    auto keys = tools::readPrivateKeys(path);
    // A file with several keys prints only the first.
    std::cout << keys.front().publicKey().openSSHText() << std::endl;
    return 0;
}

// Does not return normally: it ends the process itself with the outcome's status. Exceptions
// thrown during the setup reach main.
int run(const Options& options) {
    std::deque<SSHUserAuthenticationOffer> offers;
    for (auto& key : options.keys) offers.emplace_back(options.user, "ssh-connection", key);
    if (options.password)
        offers.emplace_back(options.user, "ssh-connection", SSHUserAuthenticationOffer::Password{*options.password});
    SSHClientConfiguration configuration(std::make_shared<OfferingDelegate>(std::move(offers)),
                                         std::make_shared<PinnedHostKey>(options.hostKey, options.printHostKey));
    configuration.expectedHostKey = options.hostKey;
    // Replaces the whole list, so the named scheme is the only one left to agree on.
    if (options.cipher) configuration.transportProtectionSchemes = {&tools::schemeNamed(*options.cipher)};

    net::EventLoopGroup group(1);
    Outcome outcome;
    auto session = std::make_shared<Session>(options, outcome);
    std::thread pump;
    std::shared_ptr<net::Channel> child;
    std::mutex childMutex;
    // Standard input is left unread until the server has accepted the request. The lock guards
    // child, which the completion of createChannel sets below, and the joinable check keeps a
    // second pump from starting. The thread holds its own reference to the channel.
    session->onStarted = [&] {
        std::lock_guard lock(childMutex);
        if (child && !pump.joinable()) pump = std::thread([channel = child] { pumpStandardInput(channel); });
    };

    net::ClientBootstrap bootstrap(group);
    // Small writes go out without delay. A silent peer is probed after 60 idle seconds and then
    // every 10; six unanswered probes end the connection after about 120 seconds.
    bootstrap.socketOption(IPPROTO_TCP, TCP_NODELAY, 1)
        .socketOption(SOL_SOCKET, SO_KEEPALIVE, 1)
        .socketOption(IPPROTO_TCP, TCP_KEEPIDLE, 60)
        .socketOption(IPPROTO_TCP, TCP_KEEPINTVL, 10)
        .socketOption(IPPROTO_TCP, TCP_KEEPCNT, 6)
        .connectTimeout(std::chrono::seconds(15))
        .channelInitializer([&](net::Channel& channel) {
            auto handler = std::make_shared<SSHHandler>(SSHConnectionRole::client(configuration), channel.allocator());
            channel.pipeline().addHandler(handler);
            channel.pipeline().addHandler(std::make_shared<ConnectionWatch>(outcome));
            auto promise = channel.eventLoop().makePromise<std::shared_ptr<net::Channel>>();
            // The session is asked for while the connection is still being set up. If it cannot be
            // opened, the promise fails and that error ends the run.
            handler->createChannel(promise, SSHChannelType::session(),
                                   [session](net::Channel& c, const SSHChannelType&) {
                                       c.pipeline().addHandler(session);
                                       return net::makeSucceededFuture<void>(c.eventLoop());
                                   });
            promise.futureResult().whenComplete([&](const net::Result<std::shared_ptr<net::Channel>>& r) {
                if (!r.ok()) return outcome.finish(255, describe(r.error()));
                std::lock_guard lock(childMutex);
                child = r.get();
            });
            return net::makeSucceededFuture<void>(channel.eventLoop());
        });
    std::shared_ptr<net::Channel> connection;
    try {
        connection = bootstrap.connect(options.host, static_cast<std::uint16_t>(options.port)).wait();
    } catch (...) {
        // No handler may be there to report a failed connect, so it is recorded here; without it
        // the wait below could last forever.
        outcome.finish(255, describe(std::current_exception()));
    }
    const int status = outcome.wait();
    // Null when connecting failed, as there is then nothing to close.
    if (connection) {
        try {
            connection->closeWithFuture().wait();
        } catch (...) {
            // already closed
        }
    }
    // _Exit does not flush the streams, so this has to come first.
    std::cout.flush();
    // The pump may sit in a read of a terminal that never ends; the exit takes it along.
    if (pump.joinable()) pump.detach();
    // Skips the destructors, so nothing waits for the pump, and the handlers' pointers into this
    // frame stay valid to the end.
    std::_Exit(status);
}

} // namespace

int main(int argc, char** argv) {
    try {
        // Works on a key file alone and opens no connection.
        if (argc == 3 && std::string(argv[1]) == "public-key") return publicKey(argv[2]);
        return run(parse(argc, argv));
    } catch (...) {
        // Reached by bad option values too, such as a port that is no number.
        std::cerr << "vornhale-ssh: " << describe(std::current_exception()) << std::endl;
        return 255;
    }
}
