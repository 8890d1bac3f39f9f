# Host tests of the daemon's kernel dynamic-affinity switches: every case runs in a
# fresh simulated host, on the kernel its name describes.
set(ORV_CLI_HOST_DIR ${CMAKE_CURRENT_LIST_DIR})

add_executable(orv_host_cli_tests ${ORV_CLI_HOST_DIR}/cli_kernel_switch_test.cpp
                                  ${ORV_CLI_HOST_DIR}/cli_kernel_switch_hosts_test.cpp)
target_include_directories(orv_host_cli_tests PRIVATE ${ORV_CLI_HOST_DIR} ${ORV_CLI_HOST_DIR}/../unit)
target_link_libraries(orv_host_cli_tests PRIVATE orv GTest::gtest GTest::gtest_main)

if(COMMAND orv_add_host_gtest)
  orv_add_host_gtest(TARGET orv_host_cli_tests HOST dynamic-affinity.host PREFIX "host.cli."
                     SOURCES ${ORV_CLI_HOST_DIR}/cli_kernel_switch_test.cpp)
  orv_add_host_test(NAME host.cli.KernelSwitchTest.WithoutTheKernelSwitchFallsBackToAffinity HOST reference.host
                    COMMAND $<TARGET_FILE:orv_host_cli_tests>
                            --gtest_filter=KernelSwitchTest.WithoutTheKernelSwitchFallsBackToAffinity)
  orv_add_host_test(NAME host.cli.KernelSwitchTest.WithTheSwitchButNoThresholdFileKeepsThePolicy
                    HOST ${ORV_CLI_HOST_DIR}/cli_switch_no_tunables.host
                    COMMAND $<TARGET_FILE:orv_host_cli_tests>
                            --gtest_filter=KernelSwitchTest.WithTheSwitchButNoThresholdFileKeepsThePolicy)
  orv_add_host_test(NAME host.cli.KernelSwitchTest.SwitchAsPrefixOfALongerWordCounts
                    HOST ${ORV_CLI_HOST_DIR}/cli_switch_prefix.host
                    COMMAND $<TARGET_FILE:orv_host_cli_tests>
                            --gtest_filter=KernelSwitchTest.SwitchAsPrefixOfALongerWordCounts)
endif()
