/*
 * Runs one storage through a full round trip and turns the times into a ProviderProbe. probe()
 * puts the same random bytes in a temporary file for the upload and in memory for the comparison
 * with what comes back. Between the two transfers it times a head call, and speed() takes that
 * latency off both transfer times. The phases run strictly one after another, since the later
 * calls need the reference the upload returned.
 */
#include "core/engine/ProviderProber.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "platform/Files.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/Uuid.hpp"

namespace vornhale {

namespace fs = std::filesystem;

namespace {

// $TMPDIR or /tmp; whether it can be written shows when the file is made.
fs::path temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    // The steady clock does not jump when the system time is set, so a measured span cannot turn
    // negative.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The local copy of the test content, removed with the object whatever happens.
class TemporaryFile {
public:
    TemporaryFile(fs::path path, const Bytes& content) : path_(std::move(path)) {
        // O_EXCL refuses a name that already exists, even as a symbolic link, and 0600 keeps the
        // content to this user.
        files::Fd fd = files::openFile(path_, O_WRONLY | O_CREAT | O_EXCL, 0600);
        written_ = true;
        files::writeAll(fd.get(), content.data(), content.size());
    }
    ~TemporaryFile() {
        if (written_) ::unlink(path_.c_str()); // a failure here is not the test's result
    }
    // A copy would unlink the same path a second time, possibly while the first object still needs
    // the file.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool written_ = false;
};

} // namespace

std::string toString(ProviderProber::Step step) {
    switch (step) {
    case ProviderProber::Step::connecting:
        return "connecting";
    case ProviderProber::Step::measuringUpload:
        return "measuringUpload";
    case ProviderProber::Step::measuringDownload:
        return "measuringDownload";
    case ProviderProber::Step::cleaningUp:
        return "cleaningUp";
    }
    return "";
}

double ProviderProber::speed(std::int64_t size, double seconds, double latency) {
    // 8388608 bytes in 2.1 s with 0.1 s latency give 4194304 bytes per second. When the latency is
    // as long as the transfer or longer, the divisor stays at 0.01 instead of reaching zero or
    // below.
    return static_cast<double>(size) / std::max(0.01, seconds - latency);
}

ProviderProbe ProviderProber::probe(StorageProvider& provider, std::int64_t size, const Progress& progress,
                                    std::stop_token stop) {
    // Must come before the cast to size_t below, which would turn -1 into an enormous allocation.
    if (size < 0) throw Error("The test size must not be negative.");
    auto report = [&](Step step) {
        // Calling an empty std::function throws, so a caller without interest in progress may pass
        // one.
        if (progress) progress(step);
    };

    report(Step::connecting);
    provider.connect(stop);
    // Read before the upload, so the test object is not part of the reported figures.
    const ProviderQuota quota = provider.quota(stop);

    const std::string key = "probe/" + Uuid::random().lowerText();
    const Bytes content = secureRandomBytes(static_cast<std::size_t>(size));
    const TemporaryFile local(temporaryDirectory() / ("vornhale-probe-" + Uuid::random().upperText()), content);

    report(Step::measuringUpload);
    // The clock starts after the report, which keeps the time spent in the caller's callback out
    // of the measurement.
    const auto t0 = std::chrono::steady_clock::now();
    const auto ref = provider.upload(
        key, local.path(), size, [](std::int64_t) {}, stop);
    const double uploadTime = secondsSince(t0);

    const auto t1 = std::chrono::steady_clock::now();
    provider.head(key, ref, stop); // only the time it takes matters
    const double latency = secondsSince(t1);

    report(Step::measuringDownload);
    const auto t2 = std::chrono::steady_clock::now();
    const Bytes back = provider.download(key, ref, ByteRange{0, size}, stop);
    const double downloadTime = secondsSince(t2);

    if (back != content) {
        try {
            provider.deleteObject(key, ref, stop);
        } catch (const std::exception&) {
            // The damage is the result; a test object left behind is secondary.
        }
        throw ProviderError::other("The storage returned different data than was stored.");
    }
    report(Step::cleaningUp);
    // Unlike the deletion after damaged content, a failure here reaches the caller, and no result
    // is returned although both speeds are known.
    provider.deleteObject(key, ref, stop);

    return ProviderProbe(quota, provider.capabilities(), speed(size, uploadTime, latency),
                         speed(size, downloadTime, latency), latency, dateNow());
}

} // namespace vornhale
