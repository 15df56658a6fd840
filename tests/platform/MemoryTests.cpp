#include "platform/Memory.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vornhale;

std::int64_t anonymousKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("RssAnon:")) return std::stoll(line.substr(8));
    return -1;
}

// In a child of its own, so that the allocator's settings reach no other test: a thread frees
// a block of 24 MiB, then 16 MiB in small blocks, and the heap is released; the MiB the
// thread's arena still holds, or -1 when the child failed.
int keptMiB(bool bounded) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (bounded) memory::boundHeap();
        const std::int64_t before = anonymousKiB();
        std::thread([] {
            volatile char* large = static_cast<char*>(std::malloc(24 << 20));
            large[0] = 1;
            std::free(const_cast<char*>(large));
            std::vector<char*> small;
            for (int i = 0; i < 1024; ++i) {
                small.push_back(static_cast<char*>(std::malloc(16 << 10)));
                for (int at = 0; at < (16 << 10); at += 4096) small.back()[at] = 1;
            }
            for (char* block : small) std::free(block);
        }).join();
        memory::releaseFree();
        const std::int64_t kept = (anonymousKiB() - before) / 1024;
        ::_exit(static_cast<int>(std::max<std::int64_t>(kept, 0)));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MemoryTest, ABoundedHeapGivesBackWhatAThreadFreedAfterALargeBlock) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers bring an allocator of their own, which these settings do not reach";
#endif
    // Left to itself, the allocator keeps the thread's free 16 MiB after the large block.
    EXPECT_GE(keptMiB(false), 12);
    EXPECT_LE(keptMiB(true), 4);
}

} // namespace
