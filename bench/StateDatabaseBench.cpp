// Figures of the state database: activity events written per second, alone and batched
// in transactions, and what a full flush of the database files costs next to a plain
// write-and-fsync of a file on the same disk.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "bench/BenchFolder.hpp"
#include "core/record/RoomStore.hpp"

using namespace vornhale;
using Clock = std::chrono::steady_clock;

namespace {

// The figures come from one store in a scratch folder, taken through stages that share its log:
// events logged one at a time, events logged in transactions, flushes that each follow one new
// event, and flushes with nothing new. Earlier stages leave their rows in place, so the later ones
// work on a larger database. A plain file in the same folder then gives the fsync cost that the
// flush is divided by.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

RoomEvent sampleEvent(int i) {
    return {.id = 0,
            .time = dateNow(),
            .kind = RoomEvent::Kind::uploaded,
            .path = "Projects/report-" + std::to_string(i) + ".pdf",
            .detail = "s3-main",
            .bytes = 1 << 20};
}

// Average seconds of one write of a small block plus fsync on a plain file.
double plainFsyncCost(const std::filesystem::path& file, int rounds) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::string block(4096, 'v');
    const auto start = Clock::now();
    // Each round writes the 4096 bytes after the last ones, round 2 at offset 8192, so every fsync
    // has a grown file to settle. Any failure gives -1 instead of an average.
    for (int i = 0; i < rounds; ++i) {
        if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i) * 4096) < 0 || ::fsync(fd) != 0) {
            ::close(fd);
            return -1;
        }
    }
    const double each = secondsSince(start) / rounds;
    ::close(fd);
    return each;
}

} // namespace

int main() {
    return vornhale::bench::inBenchFolder(
        {"vornhale-bench", "state database bench"}, [](const std::filesystem::path& dir) {
            RoomStore store(dir / "state.sqlite", false);

            constexpr int single = 3000;
            auto start = Clock::now();
            for (int i = 0; i < single; ++i) store.log(sampleEvent(i));
            const double singleRate = single / secondsSince(start);

            constexpr int batches = 100, perBatch = 1000;
            start = Clock::now();
            // 1000 events share one commit here, so 100,000 events cost 100 commits, against one
            // for each event above.
            for (int b = 0; b < batches; ++b)
                store.db()->transaction([&] {
                    for (int i = 0; i < perBatch; ++i) store.log(sampleEvent(i));
                });
            const double batchedRate = batches * perBatch / secondsSince(start);

            constexpr int flushes = 300;
            double flushTotal = 0;
            bool durable = true;
            for (int i = 0; i < flushes; ++i) {
                // Logged before the clock is read: only the flush is counted, not the insert.
                store.log(sampleEvent(i));
                const auto flushStart = Clock::now();
                // The call stands left of &&, so the flush still runs after an earlier one failed,
                // and one failure keeps durable false to the end.
                durable = store.db()->makeDurable() && durable;
                flushTotal += secondsSince(flushStart);
            }
            const double flushCost = flushTotal / flushes;

            start = Clock::now();
            for (int i = 0; i < flushes; ++i) durable = store.db()->makeDurable() && durable;
            const double idleFlushCost = secondsSince(start) / flushes;

            const double fsyncCost = plainFsyncCost(dir / "plain.bin", flushes);

            std::printf("events logged one commit each:      %10.0f events/s\n", singleRate);
            std::printf("events logged %d per transaction: %10.0f events/s (%.1fx the single rate)\n", perBatch,
                        batchedRate, batchedRate / singleRate);
            std::printf("full flush after one event:         %10.1f us%s\n", flushCost * 1e6,
                        durable ? "" : " (a flush failed)");
            std::printf("full flush with nothing new:        %10.1f us\n", idleFlushCost * 1e6);
            std::printf("plain 4 KiB write + fsync:          %10.1f us\n", fsyncCost * 1e6);
            // A failed plain run is -1 and would give a meaningless negative ratio.
            if (fsyncCost > 0) std::printf("full flush / plain fsync:           %10.2f\n", flushCost / fsyncCost);
            return 0;
        });
}
