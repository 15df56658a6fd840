// vornhale: the command line, one command per process.
#include <string>
#include <string_view>
#include <vector>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"

int main(int argc, char** argv) {
    namespace cli = vornhale::CommandLineInterface;
    cli::keepArgumentMemory(argc, argv);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Launch arguments a desktop may add are not the user's words.
        if (argument.rfind("-psn", 0) == 0 || argument.rfind("-NS", 0) == 0 || argument.rfind("-Apple", 0) == 0)
            continue;
        arguments.emplace_back(argument);
    }
    int code = cli::run(arguments.empty() ? std::vector<std::string>{"help"} : arguments);
    cli::flushOutput();
    if (cli::outputFailed()) {
        // Output that did not arrive is no success, whatever the command did.
        cli::printError("Could not write to standard output.");
        code = cli::exitFailure;
    }
    return code;
}
