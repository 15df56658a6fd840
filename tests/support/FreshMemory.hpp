#pragma once

// Fresh anonymous memory for tests of code that maps pages in, and a count of its pages that
// are in memory.

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace vornhale::testing {

// Pages of the range that are in memory now.
inline std::size_t residentPages(void* data, std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> map((size + page - 1) / page);
    EXPECT_EQ(::mincore(data, size, map.data()), 0);
    std::size_t resident = 0;
    for (auto m : map) resident += m & 1;
    return resident;
}

// Fresh anonymous memory, none of it in memory yet; unmapped when the test ends.
struct FreshBlock {
    explicit FreshBlock(std::size_t size)
        : size(size), data(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~FreshBlock() {
        if (data != MAP_FAILED) ::munmap(data, size);
    }
    FreshBlock(const FreshBlock&) = delete;
    FreshBlock& operator=(const FreshBlock&) = delete;
    std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(data); }
    std::size_t size;
    void* data;
};

} // namespace vornhale::testing
