#include "Vornhale/CommandLine/CommandLineProgram.hpp"

#include <string_view>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"

namespace vornhale::CommandLineInterface {

std::vector<std::string> keptArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Launch arguments a desktop may add are not the user's words.
        if (argument.rfind("-psn", 0) == 0 || argument.rfind("-NS", 0) == 0 || argument.rfind("-Apple", 0) == 0)
            continue;
        arguments.emplace_back(argument);
    }
    return arguments;
}

int runAsProgram(int argc, char** argv) {
    keepArgumentMemory(argc, argv);
    const auto arguments = keptArguments(argc, argv);
    int code = run(arguments.empty() ? std::vector<std::string>{"help"} : arguments);
    flushOutput();
    if (outputFailed()) {
        // Output that did not arrive is no success, whatever the command did.
        printError("Could not write to standard output.");
        code = exitFailure;
    }
    return code;
}

} // namespace vornhale::CommandLineInterface
