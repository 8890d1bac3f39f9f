# The running daemon inside the simulated host: its threads, requests over the real socket, VM
# events, the five-second pass and the orderly stop. One fresh host per case.
if(NOT TARGET simhost_testkit OR NOT COMMAND orv_add_host_gtest)
  return()
endif()
file(GLOB ORV_SYSTEM_RUNNING_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/running_*_test.cpp)
add_executable(orv_system_running_tests ${ORV_SYSTEM_RUNNING_SOURCES})
target_include_directories(orv_system_running_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_system_running_tests PRIVATE simhost_testkit GTest::gtest GTest::gtest_main GTest::gmock)
target_compile_definitions(orv_system_running_tests PRIVATE ORV_ORVD_PATH="$<TARGET_FILE:orvd>")
add_dependencies(orv_system_running_tests orvd)
orv_add_host_gtest(TARGET orv_system_running_tests HOST reference.host PREFIX "system.running." TIMEOUT 180
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/running_requests_test.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/running_daemon_test.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/running_gone_test.cpp)
orv_add_host_gtest(TARGET orv_system_running_tests HOST dynamic-affinity.host PREFIX "system.running." TIMEOUT 180
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/running_dynamic_test.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/running_second_daemon_test.cpp)
