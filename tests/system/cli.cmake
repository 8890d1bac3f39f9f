# orvd's command line and its kernel switches, run as the real binary inside the
# simulated host. Each case gives itself a fresh /var/log.
add_executable(orv_system_cli_tests ${CMAKE_CURRENT_LIST_DIR}/cli_orvd_cmdline_test.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/cli_orvd_dynamic_affinity_test.cpp)
target_include_directories(orv_system_cli_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_system_cli_tests PRIVATE GTest::gtest GTest::gtest_main)
target_compile_definitions(orv_system_cli_tests PRIVATE ORV_ORVD_PATH="$<TARGET_FILE:orvd>")
add_dependencies(orv_system_cli_tests orvd)

if(COMMAND orv_add_host_gtest)
  orv_add_host_gtest(TARGET orv_system_cli_tests HOST reference.host PREFIX "system.cli." TIMEOUT 180
                     SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_orvd_cmdline_test.cpp)
  orv_add_host_gtest(TARGET orv_system_cli_tests HOST dynamic-affinity.host PREFIX "system.cli." TIMEOUT 120
                     SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_orvd_dynamic_affinity_test.cpp)
endif()
