# orvd's command line and its kernel switches, run as the real binary inside the
# simulated host. Each case gives itself a fresh /var/log.
add_executable(orv_system_cli_tests ${CMAKE_CURRENT_LIST_DIR}/cli_orvd_cmdline_test.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/cli_orvd_dynamic_affinity_test.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/cli_orvd_libvirt_test.cpp)
target_include_directories(orv_system_cli_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_system_cli_tests PRIVATE orv GTest::gtest GTest::gtest_main)
target_compile_definitions(orv_system_cli_tests PRIVATE ORV_ORVD_PATH="$<TARGET_FILE:orvd>")
add_dependencies(orv_system_cli_tests orvd)

if(COMMAND orv_add_host_gtest)
  orv_add_host_gtest(TARGET orv_system_cli_tests HOST reference.host PREFIX "system.cli." TIMEOUT 180
                     SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_orvd_cmdline_test.cpp)
  orv_add_host_gtest(TARGET orv_system_cli_tests HOST dynamic-affinity.host PREFIX "system.cli." TIMEOUT 120
                     SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_orvd_dynamic_affinity_test.cpp)
  # One host per library variant, each running the case of its name.
  foreach(variant_case NotALibrary=not-a-library Absent=absent OwnedByGroup1000=wrong-group)
    string(REPLACE "=" ";" pair ${variant_case})
    list(GET pair 0 case_name)
    list(GET pair 1 variant)
    orv_add_host_test(NAME system.cli.UnusableLibvirt.${case_name} HOST reference.host LIBVIRT ${variant} TIMEOUT 120
                      COMMAND $<TARGET_FILE:orv_system_cli_tests>
                              --gtest_filter=Cases/UnusableLibvirtTest.EndsStartUpAtTheLoad/${case_name})
  endforeach()
endif()
