#include <gtest/gtest.h>

#include <cstring>

#include "realstack_fixture.h"

// Program paths come as --simhost=, --orvd=, --orvctl=, --hosts= and --installed= after gtest's own options.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    orv::realstack::Programs& programs = orv::realstack::TestPrograms();
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        for (auto [prefix, into] : {std::pair{"--simhost=", &programs.simhost}, std::pair{"--orvd=", &programs.orvd},
                                    std::pair{"--orvctl=", &programs.orvctl}, std::pair{"--hosts=", &programs.hostsDir},
                                    std::pair{"--installed=", &programs.installed}}) {
            if (std::strncmp(arg, prefix, std::strlen(prefix)) == 0) {
                *into = arg + std::strlen(prefix);
            }
        }
    }
    return RUN_ALL_TESTS();
}
