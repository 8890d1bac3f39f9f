# Faults injected around the running orvd in the simulated host: libvirt going away, cgroup
# files that vanish or refuse writes, a full or vanished log directory, misbehaving clients and
# SIGTERM at random moments. The cpuset files, the model's answers and the exit status decide.
if(NOT TARGET simhost_testkit OR NOT COMMAND orv_add_host_gtest)
  return()
endif()
file(GLOB ORV_SYSTEM_FAULT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fault_*_test.cpp)
add_executable(orv_system_fault_tests ${ORV_SYSTEM_FAULT_SOURCES})
target_include_directories(orv_system_fault_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_system_fault_tests PRIVATE simhost_testkit GTest::gtest GTest::gtest_main GTest::gmock)
target_compile_definitions(orv_system_fault_tests PRIVATE ORV_ORVD_PATH="$<TARGET_FILE:orvd>"
                                                          ORV_ORVCTL_PATH="$<TARGET_FILE:orvctl>")
add_dependencies(orv_system_fault_tests orvd orvctl)
orv_add_host_gtest(TARGET orv_system_fault_tests HOST reference.host PREFIX "system.fault." TIMEOUT 240)
