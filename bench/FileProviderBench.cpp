// The File Provider stand-in against the machine's own limits, in one run:
//  - 10,000 call/reply round trips over platform/Xpc against 64-byte ping-pongs over a bare
//    socketpair, the best of five turns each (goal: a ratio of at least 0.5);
//  - adding a domain until its host answers against vornhale-fs mounting an empty folder
//    (goal: at most 1.5 times as long). Needs root and /dev/fuse for the mount.
// Prints figures and ratios.
//
//   bench_FileProviderBench [work folder]     (default: $TMPDIR or /tmp)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "fp/DomainManager.hpp"
#include "fp/System.hpp"
#include "platform/Xpc.hpp"

#if !defined(VORNHALE_FP_TEST_HOST) || !defined(VORNHALE_FS_PROGRAM)
#error "the benchmark is told where fp-test-host and vornhale-fs are built"
#endif

namespace {

namespace fs = std::filesystem;
using namespace vornhale;

constexpr int roundTrips = 10000;
constexpr int starts = 10;

void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "file provider bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bareRoundTrips() {
    int pair[2];
    check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    std::thread echo([fd = pair[1]] {
        char buffer[64];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) check(::send(fd, buffer, n, 0) == n, "send");
    });
    char message[64] = {};
    const double time = seconds([&] {
        for (int i = 0; i < roundTrips; ++i) {
            check(::send(pair[0], message, sizeof message, 0) == sizeof message, "send");
            check(::recv(pair[0], message, sizeof message, 0) == sizeof message, "recv");
        }
    });
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    return time;
}

double xpcRoundTrips(const fs::path& work) {
    XpcListener listener(work / "xpc", "bench", [](XpcConnection& connection) {
        connection.setHandler([](const XpcMessage& message, XpcReply reply) { reply(message); });
        return true;
    });
    auto connection = XpcConnection::connect(listener.endpoint());
    const XpcMessage ping = {{"ping", 1}};
    return seconds([&] {
        for (int i = 0; i < roundTrips; ++i) check(connection->call(ping) == ping, "echo");
    });
}

// Seconds per domain added until its host answered, each in a fresh container.
double addDomain(const fs::path& work) {
    double total = 0;
    for (int i = 0; i < starts; ++i) {
        const auto root = work / ("fp" + std::to_string(i));
        fs::create_directories(root / "home");
        ::setenv("VORNHALE_CONTAINER", (root / "container").c_str(), 1);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
        fp::System::setRoots(root / "container/FileProvider", root / "home/CloudStorage");
        fp::System::setHostProgram(VORNHALE_FP_TEST_HOST);
        total += seconds([] { fp::DomainManager::add(fp::Domain("bench", "Bench")); });
        fp::DomainManager::remove(fp::Domain("bench", "Bench"));
    }
    return total / starts;
}

double mountEmptyFolder(const fs::path& work) {
    double total = 0;
    for (int i = 0; i < starts; ++i) {
        const auto resource = work / ("fs" + std::to_string(i)) / "room";
        const auto place = work / ("fs" + std::to_string(i)) / "place";
        fs::create_directories(resource / "tree");
        fs::create_directories(place);
        const std::string mount = std::string(VORNHALE_FS_PROGRAM) + " '" + resource.string() + "' '" + place.string() + "'";
        total += seconds([&] { check(std::system(mount.c_str()) == 0, "failed: " + mount); });
        const std::string unmount = "fusermount3 -u '" + place.string() + "'";
        check(std::system(unmount.c_str()) == 0, "failed: " + unmount);
    }
    return total / starts;
}

} // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(tmp && tmp[0] == '/' ? tmp : "/tmp");
    const auto work = base / ("vornhale-fp-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);

    // Turn about, best of five each: a busy machine disturbs one side's run more than the
    // other's, and the quickest run is the least disturbed.
    double bare = 1e9;
    double xpc = 1e9;
    for (int round = 0; round < 5; ++round) {
        bare = std::min(bare, bareRoundTrips());
        xpc = std::min(xpc, xpcRoundTrips(work));
    }
    std::printf("%d round trips: bare socketpair %.3f s (%.0f/s), Xpc %.3f s (%.0f/s), ratio %.2f (goal >= 0.5)\n",
                roundTrips, bare, roundTrips / bare, xpc, roundTrips / xpc, bare / xpc);

    const double add = addDomain(work);
    const double mount = mountEmptyFolder(work);
    std::printf("addDomain until the host answers %.1f ms, vornhale-fs mounting an empty folder %.1f ms, "
                "ratio %.2f (goal <= 1.5)\n",
                add * 1000, mount * 1000, add / mount);

    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
