/*
 * Checks the arguments, registers the commands and hands over to the CLI framework, whose result
 * becomes the exit code.
 */
#include "cli/framework/orv_cli_parse.h"
#include "cli/framework/orv_cli_process_ctl.h"
#include "orvctl/orvctl_cmd_reg.h"

namespace {

// The program name counts.
constexpr int MAX_ARGC = 10;

}  // namespace

int main(int argc, char** argv) {
    using orv::cli::framework::OrvCliParse;
    // Nine arguments after the program name pass; a tenth ends the program with 1.
    if (argc > MAX_ARGC) {
        OrvCliParse::PrintWithWordWrap("INFO: Unsupported number of parameters");
        return 1;
    }
    if (argv == nullptr) {
        OrvCliParse::PrintWithWordWrap("INFO: System input error.");
        return 1;
    }
    orv::cli::reg::RegisterCliModuleSDK();
    return static_cast<int>(orv::common::OrvCliProcessCtl::MainExecuteProcess(argc, argv));
}
