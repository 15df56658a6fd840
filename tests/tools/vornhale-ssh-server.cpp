// The server role of our SSH layer on 127.0.0.1, for OpenSSH's ssh to connect to in tests:
// exec "cat" echoes and ends with status 0, exec "exit N" ends with N, other requests are
// refused. Runs until killed.
//
//   vornhale-ssh-server --port N --host-key KEY.pem... --authorized-key FILE [--password-env VAR]
//                       [--banner TEXT] [--max-auth-attempts N]
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "SSHToolSupport.hpp"
#include "VornhaleSSH/SSHHandler.hpp"
#include "VornhaleSSH/SSHServerConfiguration.hpp"
#include "VornhaleSSH/SSHServerUserAuthenticationDelegate.hpp"
#include "VornhaleSSH/net/EventLoopGroup.hpp"
#include "VornhaleSSH/net/ServerBootstrap.hpp"
#include "support/SSHExecResponder.hpp"

using namespace vornhale;
using namespace vornhale::ssh;

namespace {

// Serves SSH connections on an event loop thread while main only waits for a signal. main blocks
// the signals, reads the options, builds one configuration and binds; only then does it print the
// port, so whoever reads that line can connect. Each accepted connection gets an SSHHandler of its
// own, and each channel opened on it a new SSHExecResponder. The one Gate is shared by the
// connections and answers their sign-in requests from a key list and a password that do not change
// after construction. Wrong usage exits with 2, an exception with 255.
[[noreturn]] void usage() {
    std::cerr << "usage: vornhale-ssh-server --port N --host-key KEY.pem... --authorized-key FILE [--password-env VAR]\n"
                 "                           [--banner TEXT] [--max-auth-attempts N]\n";
    std::exit(2);
}

// Keys from the authorized file, and the password when one is set.
class Gate final : public SSHServerUserAuthenticationDelegate {
public:
    Gate(std::vector<SSHPublicKey> keys, std::optional<std::string> password)
        : keys_(std::move(keys)), password_(std::move(password)) {}
    // The password method is listed only when a password was set; otherwise clients are told of
    // public keys alone.
    SSHAvailableUserAuthenticationMethods supportedAuthenticationMethods() const override {
        return password_ ? SSHAvailableUserAuthenticationMethods::publicKey.unionWith(SSHAvailableUserAuthenticationMethods::password)
                         : SSHAvailableUserAuthenticationMethods::publicKey;
    }
    void requestReceived(SSHUserAuthenticationRequest request, net::Promise<SSHUserAuthenticationOutcome> promise) override {
        // Stays false for a request of any other kind, so the promise is answered on every path. A
        // password request also fails when no password was set, even if the client sends one
        // unasked.
        bool accepted = false;
        if (auto* key = std::get_if<SSHUserAuthenticationRequest::PublicKey>(&request.request))
            accepted = std::find(keys_.begin(), keys_.end(), key->publicKey) != keys_.end();
        else if (auto* password = std::get_if<SSHUserAuthenticationRequest::Password>(&request.request))
            accepted = password_ && password->password == *password_;
        promise.succeed(accepted ? SSHUserAuthenticationOutcome::success() : SSHUserAuthenticationOutcome::failure());
    }

private:
    std::vector<SSHPublicKey> keys_;
    std::optional<std::string> password_;
};

std::vector<SSHPublicKey> authorizedKeys(const std::string& path) {
    std::vector<SSHPublicKey> keys;
    std::istringstream lines(tools::readFile(path));
    // A file holding a # line, an empty line and two key lines gives two entries, in file order.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') keys.push_back(SSHPublicKey::fromOpenSSH(line));
    return keys;
}

} // namespace

int main(int argc, char** argv) {
    // Blocked before the loop's thread starts, so that the signal reaches sigwait only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        int port = -1;
        std::vector<SSHPrivateKey> hostKeys;
        std::vector<SSHPublicKey> authorized;
        std::optional<std::string> password;
        std::optional<SSHServerConfiguration::UserAuthBanner> banner;
        std::optional<std::int64_t> maxAuthAttempts;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // Each option takes a value, so a last word without one is a usage error.
            if (i + 1 >= argc) usage();
            const std::string value = argv[++i];
            if (a == "--port") {
                port = std::stoi(value);
            } else if (a == "--host-key") {
                // The option may be repeated and adds one host key each time, the first in its
                // file.
                hostKeys.push_back(tools::readPrivateKeys(value).front());
            } else if (a == "--authorized-key") {
                authorized = authorizedKeys(value);
            } else if (a == "--password-env") {
                // The option names an environment variable; when that is unset, password sign-in
                // stays off.
                if (const char* p = std::getenv(value.c_str())) password = p;
            } else if (a == "--banner") {
                banner = SSHServerConfiguration::UserAuthBanner{value, ""};
            } else if (a == "--max-auth-attempts") {
                maxAuthAttempts = std::stoll(value);
            } else {
                usage();
            }
        }
        // -1 stands for a port not given. Port 0 passes and lets the system choose one, which is
        // why the line printed below asks the listener for its port.
        if (port < 0 || hostKeys.empty()) usage();
        SSHServerConfiguration configuration(hostKeys, std::make_shared<Gate>(authorized, password), nullptr, banner);
        configuration.maxAuthAttempts = maxAuthAttempts;

        net::EventLoopGroup group(1);
        net::ServerBootstrap bootstrap(group);
        bootstrap.childChannelInitializer([configuration](net::Channel& channel) {
            channel.pipeline().addHandler(std::make_shared<SSHHandler>(
                SSHConnectionRole::server(configuration), channel.allocator(),
                [](net::Channel& child, const SSHChannelType&) {
                    child.pipeline().addHandler(std::make_shared<testing::SSHExecResponder>());
                    return net::makeSucceededFuture<void>(child.eventLoop());
                }));
            return net::makeSucceededFuture<void>(channel.eventLoop());
        });
        auto listener = bootstrap.bind(static_cast<std::uint16_t>(port));
        std::cout << "listening on " << listener->localAddress().port() << std::endl;
        int received = 0;
        // A signal that came during start-up has stayed pending and is taken here at once.
        sigwait(&signals, &received);
        listener->close();
        return 0;
    } catch (...) {
        std::cerr << "vornhale-ssh-server: " << tools::describe(std::current_exception()) << std::endl;
        return 255;
    }
}
