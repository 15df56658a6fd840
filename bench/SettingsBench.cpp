// The settings window and the update check against their plain counterparts, in one run:
//   - a feed check (feed and signature fetched, verified, parsed) against curl fetching the same
//     two files from the same python3 http.server on loopback (goal: at least 0.5 of its speed);
//   - the settings window from its making to its first paint, offscreen, against a QDialog of
//     three QCheckBoxes made and painted the same way (goal: at least 0.5).
// Ratios are the plain counterpart's time over ours: 1 is as fast.
//
//   bench_SettingsBench [work folder]     (default: $TMPDIR or /tmp)

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QVBoxLayout>

#include "Vornhale/Shell/SettingsView.hpp"
#include "Vornhale/Shell/UpdateChecker.hpp"
#include "Vornhale/Shell/Updater.hpp"
#include "Vornhale/Shell/VornhaleApp.hpp"
#include "bench/BenchCommand.hpp"
#include "platform/Files.hpp"

namespace {

using namespace vornhale;
namespace fs = std::filesystem;

constexpr int turns = 15;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* what, double ours, const char* peer, double theirs, double goal) {
    if (ours <= 0 || theirs <= 0) {
        std::printf("%-40s failed\n", what);
        return;
    }
    std::printf("%-40s %8.2f ms   %-26s %8.2f ms   ratio %.2f (goal >= %.1f)\n", what, ours * 1000, peer,
                theirs * 1000, theirs / ours, goal);
}

int freePort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket);
    return ntohs(address.sin_port);
}

std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        ::pclose(pipe);
    }
    return text;
}

// Painted once: the time from the start given to the first paint of the watched window.
class FirstPaint : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return QObject::eventFilter(watched, event);
    }
};

double untilPainted(const std::function<QWidget*()>& make) {
    FirstPaint paint;
    QWidget* window = nullptr;
    const double seconds = bench::timed([&] {
        window = make();
        window->installEventFilter(&paint);
        window->show();
        while (!paint.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    });
    delete window;
    return seconds;
}

double feedCheck(const std::string& url, const std::string& key) {
    const shell::UpdateChecker checker(url, key, "1.0");
    checker.check(); // the connection's first setup is not what is measured
    std::vector<double> times;
    for (int i = 0; i < turns; ++i) {
        double seconds = 0;
        bool good = true;
        seconds = bench::timed([&] { good = checker.check().kind == shell::UpdateChecker::Outcome::Kind::available; });
        if (!good) return -1;
        times.push_back(seconds);
    }
    return median(times);
}

// Started with posix_spawn, so that copying this large process's pages is not charged to curl.
double spawned(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int status = -1;
    const double seconds = bench::timed([&] {
        pid_t pid = -1;
        if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) ::waitpid(pid, &status, 0);
    });
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double curlFetch(const std::string& url) {
    std::vector<double> times;
    for (int i = 0; i < turns; ++i) {
        const double seconds =
            spawned({"curl", "-sf", "-o", "/dev/null", url, "-o", "/dev/null", url + ".sig"});
        if (seconds < 0) return -1;
        times.push_back(seconds);
    }
    return median(times);
}

} // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(tmp && tmp[0] ? tmp : "/tmp");
    const fs::path work = base / ("vornhale-settings-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "www");
    const fs::path config = work / "config";
    fs::create_directories(config);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("HOME", work.c_str(), 1);
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // The feed, signed as a release would be.
    const std::string key = (work / "key.pem").string();
    const std::string feed = (work / "www" / "feed.json").string();
    files::writeFileAtomic(feed, std::string(R"({"version": "2.0", "build": "20", "page": "https://vornhale.example/", "notes": "Notes."})"),
                           0644);
    const std::string made = output("openssl genpkey -algorithm ed25519 -out '" + key + "' && openssl pkeyutl -sign -rawin -inkey '" +
                                    key + "' -in '" + feed + "' | base64 > '" + feed + ".sig' && openssl pkey -in '" +
                                    key + "' -pubout -outform DER | tail -c 32 | base64 -w0");
    const int port = freePort();
    const pid_t server = ::fork();
    if (server == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string portText = std::to_string(port);
        const std::string root = (work / "www").string();
        ::execlp("python3", "python3", "-m", "http.server", portText.c_str(), "--bind", "127.0.0.1", "--directory",
                 root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/feed.json";
    for (int i = 0; i < 200 && bench::timedCommand({"curl", "-sf", "-o", "/dev/null", url}) < 0; ++i) ::usleep(25'000);

    report("feed check (fetch, verify, parse)", feedCheck(url, made), "curl, the two files", curlFetch(url), 0.5);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);

    static int qtArgc = 1;
    QApplication application(qtArgc, argv);
    shell::VornhaleApp::applyDefaults(application);
    AppModel model;
    Navigation navigation;
    ui::ModelBridge bridge(model, navigation);
    shell::Updater updater;
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < turns + 1; ++i) {
        const double settings = untilPainted([&] { return new shell::SettingsView(bridge, updater); });
        const double dialog = untilPainted([] {
            auto* box = new QDialog;
            auto* column = new QVBoxLayout(box);
            for (const char* text : {"Open at login", "Check for updates automatically", "Install updates automatically"})
                column->addWidget(new QCheckBox(QString::fromUtf8(text), box));
            return box;
        });
        // The first turn loads fonts and styles for both; it is not counted.
        if (i == 0) continue;
        ours.push_back(settings);
        theirs.push_back(dialog);
    }
    report("settings window, open to first paint", median(ours), "QDialog of three QCheckBoxes", median(theirs), 0.5);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
