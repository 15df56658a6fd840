// vornhale: the command line, one command per process.
#include "Vornhale/CommandLine/CommandLineProgram.hpp"

int main(int argc, char** argv) {
    return vornhale::CommandLineInterface::runAsProgram(argc, argv);
}
