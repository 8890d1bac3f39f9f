/*
 * Splits the work in two by the first argument: `run` goes to the launcher with that word removed,
 * anything else goes whole to the controller, and the result becomes the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "launcher/run_command.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: simhost run --host DESCRIPTION [--libvirt VARIANT] -- COMMAND...\n"
                     "       simhost vm|cpusets|libvirt|fault ... (inside the host; see README.md)\n";
        return 2;
    }
    if (args[0] == "run") {
        return simhost::RunLauncher(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return simhost::RunController(args);
}
