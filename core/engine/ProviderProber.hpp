#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/config/AppConfig.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

// Tests a storage end to end and measures it: connect, quota, upload of random
// bytes under "probe/<uuid>", head, ranged read back, comparison, delete.
class ProviderProber {
public:
    enum class Step { connecting, measuringUpload, measuringDownload, cleaningUp };
    using Progress = std::function<void(Step)>;

    // The size the application tests with (8 MiB).
    static constexpr std::int64_t standardSize = 8388608;

    ProviderProber() = delete;

    // Runs the test on a provider that is not connected yet. Failures of the
    // provider pass on unchanged; bytes that come back different fail with
    // ProviderError::other "The storage returned different data than was
    // stored." after the test object was deleted. The local copy of the test
    // content (in the temporary directory) is removed on every path.
    static ProviderProbe probe(StorageProvider& provider, std::int64_t size, const Progress& progress,
                               std::stop_token stop = {});

    // size / max(0.01, seconds - latency), in bytes per second.
    static double speed(std::int64_t size, double seconds, double latency);
};

std::string toString(ProviderProber::Step step);

} // namespace vornhale
