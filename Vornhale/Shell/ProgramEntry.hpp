#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornhale::shell {

// The text after the last "/" of a path, trailing slashes ignored.
std::string programName(std::string_view path);

// Whether the command line runs: started as "vornhale", or its first kept argument is "--help",
// "-h" or a word not beginning with "-". `launchArguments` holds the program's path first.
bool runsCommandLine(const std::vector<std::string>& launchArguments, const std::vector<std::string>& kept);

// Where the program would start itself again: the resolved path of `executable` when it differs
// from it and the environment has no VORNHALE_FROM_LINK; empty otherwise.
std::string reexecTarget(const std::string& executable, bool fromLinkSet);

// Replaces the process image with the resolved executable when it was started through a link;
// returns, silently, in every other case. The executable is /proc/self/exe read into 1024 bytes
// (a full buffer counts as too long), which Linux has already resolved, so in practice it
// returns at once.
void reexecThroughResolvedPath(char** argv);

// The program's whole run: the command line, or `window` for the window application; ends the
// process. Needs no Qt: the program links it without the toolkit.
[[noreturn]] void runProgram(int argc, char** argv, int (*window)(int, char**));

} // namespace vornhale::shell
