// A scan's workers lower their own priority as they start: a gentle run's to nice 19 and the
// idle disk class, a run the user started to nice 10 with its disk class left alone.
#include "ScanTree.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>

#include <mutex>
#include <set>

namespace vornhale::testing {
namespace {

struct Priority {
    int nice = 0;
    int ioClass = 0;
    bool operator<(const Priority& o) const { return std::tie(nice, ioClass) < std::tie(o.nice, o.ioClass); }
    bool operator==(const Priority&) const = default;
};

// The calling thread's own.
Priority ownPriority() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    const long io = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, static_cast<int>(::gettid()));
    return {nice, static_cast<int>(io >> 13)};
}

TEST(SuggestionScannerPriority, EachWorkerGivesWayAsTheRunAsks) {
    ScanTree tree;
    // Enough folders that the workers ask about cancellation, which they do every 256th folder.
    for (int i = 0; i < 1200; ++i) tree.folder("f" + std::to_string(i % 30) + "/g" + std::to_string(i));
    const Priority callers = ownPriority();
    struct Case {
        bool gentle;
        int nice;
        int ioClass; // 3 idle; else the caller's
    };
    for (const Case& c : {Case{true, 19, 3}, Case{false, 10, callers.ioClass}}) {
        std::mutex lock;
        std::set<Priority> seen;
        const auto outcome = SuggestionScanner::scan(
            tree.root(), {}, c.gentle, std::nullopt, farFuture(), dateNow(),
            [&] {
                std::lock_guard held(lock);
                seen.insert(ownPriority());
                return false;
            },
            {});
        EXPECT_TRUE(outcome.complete);
        ASSERT_FALSE(seen.empty()) << c.gentle;
        EXPECT_EQ(seen, (std::set<Priority>{{c.nice, c.ioClass}})) << c.gentle;
    }
    EXPECT_EQ(ownPriority(), callers) << "the caller's own thread is left alone";
}

} // namespace
} // namespace vornhale::testing
