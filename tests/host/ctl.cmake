# Host tests of the control tool's socket client and remote commands: a scripted daemon end on the control
# socket of a fresh simulated host per case.
add_executable(orv_host_ctl_tests ${CMAKE_CURRENT_LIST_DIR}/ctl_socket_client_test.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/ctl_remote_cmd_test.cpp)
target_include_directories(orv_host_ctl_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_host_ctl_tests PRIVATE orv GTest::gtest GTest::gtest_main)

if(COMMAND orv_add_host_gtest)
  orv_add_host_gtest(TARGET orv_host_ctl_tests HOST reference.host PREFIX "host.ctl.")
endif()
