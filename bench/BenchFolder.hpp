#pragma once

// The scratch folder a benchmark program works in: made fresh, removed with all in it after.

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace vornhale::bench {

struct BenchFolder {
    // The folder's name before its random ending, and the label failures are printed with.
    std::string name;
    std::string label;
    // Where it is made: the folder this variable names, else `defaultBase`.
    std::string baseVariable = "TMPDIR";
    std::string defaultBase = "/tmp";
};

// Runs `body` in a fresh folder and removes the folder after, whatever the body did; gives the
// body's exit code, or 1 (printed with the label) when the folder cannot be made or the body throws.
inline int inBenchFolder(const BenchFolder& where, const std::function<int(const std::filesystem::path&)>& body) {
    const char* base = std::getenv(where.baseVariable.c_str());
    const std::string folder = (base && *base ? std::string(base) : where.defaultBase) + "/" + where.name;
    std::string pattern = folder + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "%s: cannot make %s-*: %s\n", where.label.c_str(), folder.c_str(), std::strerror(errno));
        return 1;
    }
    const std::filesystem::path dir = pattern;
    int rc = 0;
    try {
        rc = body(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", where.label.c_str(), e.what());
        rc = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return rc;
}

} // namespace vornhale::bench
