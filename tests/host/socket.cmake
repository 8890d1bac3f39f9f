# Host tests of the control socket's server side: the socket file and its directory under the
# simulated host's fresh /var/run, one fresh host per case (a wake-up lasts for the process).
add_executable(orv_host_socket_tests ${CMAKE_CURRENT_LIST_DIR}/socket_server_test.cpp)
target_include_directories(orv_host_socket_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_host_socket_tests PRIVATE orv GTest::gtest GTest::gtest_main GTest::gmock)

if(COMMAND orv_add_host_gtest)
  orv_add_host_gtest(TARGET orv_host_socket_tests HOST reference.host PREFIX "host.socket." TIMEOUT 60)
endif()
