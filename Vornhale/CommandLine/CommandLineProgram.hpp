#pragma once

#include <string>
#include <vector>

namespace vornhale::CommandLineInterface {

// The launch arguments without the program's path and without those a desktop may add
// (beginning "-psn", "-NS" or "-Apple"), in their order.
std::vector<std::string> keptArguments(int argc, char** argv);

// The whole run of one command as a program does it: the kept arguments ("help" when there are
// none), the output flushed, and a failed write to standard output counted as failure. Gives
// the exit code; the caller ends the process with it.
int runAsProgram(int argc, char** argv);

} // namespace vornhale::CommandLineInterface
