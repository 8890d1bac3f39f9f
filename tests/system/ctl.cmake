# orvctl run as the real binary inside the simulated host, one fresh host per case.
add_executable(orv_system_ctl_tests ${CMAKE_CURRENT_LIST_DIR}/ctl_orvctl_test.cpp)
target_include_directories(orv_system_ctl_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_system_ctl_tests PRIVATE simhost_testkit GTest::gtest GTest::gtest_main)
target_compile_definitions(orv_system_ctl_tests PRIVATE ORV_ORVCTL_PATH="$<TARGET_FILE:orvctl>")
add_dependencies(orv_system_ctl_tests orvctl)

if(COMMAND orv_add_host_gtest)
  orv_add_host_gtest(TARGET orv_system_ctl_tests HOST reference.host PREFIX "system.ctl." TIMEOUT 180)
endif()

# orvctl against a running orvd: every case starts its own daemon in a fresh host.
add_executable(orv_system_ctl_daemon_tests ${CMAKE_CURRENT_LIST_DIR}/ctl_orvctl_daemon_test.cpp)
target_include_directories(orv_system_ctl_daemon_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
                                                               ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_system_ctl_daemon_tests PRIVATE simhost_testkit GTest::gtest GTest::gtest_main)
target_compile_definitions(orv_system_ctl_daemon_tests PRIVATE ORV_ORVCTL_PATH="$<TARGET_FILE:orvctl>"
                                                                ORV_ORVD_PATH="$<TARGET_FILE:orvd>")
add_dependencies(orv_system_ctl_daemon_tests orvctl orvd)

if(COMMAND orv_add_host_gtest)
  orv_add_host_gtest(TARGET orv_system_ctl_daemon_tests HOST reference.host PREFIX "system.ctl." TIMEOUT 180)
endif()
