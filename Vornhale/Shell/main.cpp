// Vornhale: the window application, and the command line when started as vornhale or with a
// command word.
#include "Vornhale/Shell/ProgramEntry.hpp"

int main(int argc, char** argv) {
    // The views and the stage register here as their libraries come.
    static const vornhale::shell::LaunchHooks hooks;
    vornhale::shell::runProgram(argc, argv, hooks);
}
