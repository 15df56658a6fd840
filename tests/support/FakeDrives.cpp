/*
 * Starts a Python script as a child process, learns its ports from the first line it prints, and
 * talks to it over HTTP on loopback. The pipe to the child's standard input stays open for the
 * life of the object, and closing it is the signal to finish. The other methods look up ports_ and
 * go through control, which throws on any failure.
 */
#include "support/FakeDrives.hpp"

#include "support/TestSupport.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/wait.h>

#include <thread>

#include <chrono>
#include <unistd.h>

#include <curl/curl.h>

namespace vornhale::testing {

namespace {

std::string scriptPath() {
    return (sourceRoot() / "tests" / "storage-drives" / "fake_drives.py").string();
}

// libcurl ends the transfer with an error unless the callback returns the full byte count it was
// given.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

} // namespace

FakeDrives* FakeDrives::shared() {
    static std::unique_ptr<FakeDrives> fake;
    static std::once_flag once;
    std::call_once(once, [] {
        // Close-on-exec keeps these descriptors out of other programs the test starts; the copies
        // dup2 makes on 0 and 1 lack the flag and so reach python3.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::string script = scriptPath();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Owned before anything below can give up, so an early return still runs the destructor,
        // which closes the input and reaps the child.
        std::unique_ptr<FakeDrives> started(new FakeDrives());
        started->pid_ = pid;
        started->input_ = in[1];
        // The parent has closed its copy of the write end, so a child that dies without printing
        // ends this read with an empty line instead of blocking it.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        auto ports = nlohmann::json::parse(line, nullptr, false);
        // Returning normally counts as done for call_once, so after a failed start every later
        // call gets null without another try.
        if (pid < 0 || ports.is_discarded() || !ports.is_object()) return; // the destructor ends what started
        started->ports_ = ports;
        fake = std::move(started);
    });
    return fake.get();
}

FakeDrives::~FakeDrives() {
    if (input_ >= 0) ::close(input_);
    if (pid_ <= 0) return;
    // Its input closed, the fake removes its folder and ends; a SIGTERM sent at once could
    // land before it stops listening for one and cut the tidying short. Ended by force only
    // when it does not end by itself in a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        // waitpid also reaps the child, so it does not stay behind as a zombie.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string FakeDrives::origin(const std::string& name) const {
    // at throws for a name the script did not announce.
    return "http://127.0.0.1:" + std::to_string(ports_.at(name).get<int>());
}

std::string FakeDrives::control(const std::string& path, const nlohmann::json& body) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    std::string url = "http://127.0.0.1:" + std::to_string(ports_.at("control").get<int>()) + path;
    std::string payload = body.dump();
    std::string answer;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    // Setting a body turns the request into a POST; only /log goes out as a GET.
    if (path != "/log") curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
    // A reset removes every file the fake holds, gigabytes after a benchmark, on a busy disk.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 180L);
    long status = 0;
    if (curl_easy_perform(easy.get()) != CURLE_OK ||
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        throw std::runtime_error("the drive fake's control " + path + " failed");
    return answer;
}

nlohmann::json FakeDrives::log() const { return nlohmann::json::parse(control("/log")); }

// Both comparisons are exact, and each call fetches the whole log again.
nlohmann::json FakeDrives::requestsTo(const std::string& origin, const std::string& path) const {
    auto out = nlohmann::json::array();
    for (const auto& entry : log())
        if (entry["origin"] == origin && entry["path"] == path) out.push_back(entry);
    return out;
}

} // namespace vornhale::testing
