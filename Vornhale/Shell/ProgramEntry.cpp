/*
 * Decides at startup between the command line and the window, and ends the process with the result
 * of the one chosen. The choice weighs the launch name first and the kept arguments second. Only
 * the command line branch then tries to restart itself through its resolved path, with an
 * environment variable marking that this was already attempted.
 */
#include "Vornhale/Shell/ProgramEntry.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Vornhale/CommandLine/CommandLineProgram.hpp"

namespace vornhale::shell {

std::string programName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    // "/usr/bin/vornhale/" gives "vornhale"; a lone "/" is returned whole, since the loop leaves
    // one character.
    return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

bool runsCommandLine(const std::vector<std::string>& launchArguments, const std::vector<std::string>& kept) {
    if (!launchArguments.empty() && programName(launchArguments.front()) == "vornhale") return true;
    if (kept.empty()) return false;
    const std::string& first = kept.front();
    // The empty test must precede `first[0]`. An empty argument counts as a word, while a dashed
    // one such as "-x" leads to the window.
    return first == "--help" || first == "-h" || first.empty() || first[0] != '-';
}

std::string reexecTarget(const std::string& executable, bool fromLinkSet) {
    // With a null buffer realpath allocates the result with malloc, hence `free` as the deleter.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(executable.c_str(), nullptr), &std::free);
    if (!resolved || executable == resolved.get() || fromLinkSet) return {};
    return resolved.get();
}

void reexecThroughResolvedPath(char** argv) {
    std::array<char, 1024> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // A path that fills the buffer may have been cut.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return;
    const std::string target = reexecTarget(std::string(buffer.data(), static_cast<std::size_t>(length)),
                                            std::getenv("VORNHALE_FROM_LINK") != nullptr);
    if (target.empty()) return;
    // Set before the exec because the new image inherits this environment; without the mark it
    // could restart itself again.
    if (::setenv("VORNHALE_FROM_LINK", "1", 1) != 0) return;
    ::execv(target.c_str(), argv);
    // The replacement failed: the command runs here.
}

void runProgram(int argc, char** argv, int (*window)(int, char**)) {
    const std::vector<std::string> launchArguments(argv, argv + argc);
    const auto kept = CommandLineInterface::keptArguments(argc, argv);
    if (!runsCommandLine(launchArguments, kept)) std::exit(window(argc, argv));
    reexecThroughResolvedPath(argv);
    // exit, not a return: buffered output is flushed and the model's statics end in order.
    std::exit(CommandLineInterface::runAsProgram(argc, argv));
}

} // namespace vornhale::shell
