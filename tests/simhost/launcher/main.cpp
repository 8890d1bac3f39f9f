#include <iostream>
#include <string>
#include <vector>

#include "launcher/run_command.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "run") {
        return simhost::RunLauncher(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::cerr << "usage: simhost run --host DESCRIPTION [--libvirt VARIANT] -- COMMAND...\n";
    return 2;
}
