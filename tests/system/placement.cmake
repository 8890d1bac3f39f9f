add_executable(orv_system_placement_tests ${CMAKE_CURRENT_LIST_DIR}/placement_startup_test.cpp)
target_link_libraries(orv_system_placement_tests PRIVATE simhost_testkit GTest::gtest)

if(COMMAND orv_add_host_test)
  orv_add_host_test(NAME system.placement.startup HOST reference.host TIMEOUT 180
                    COMMAND $<TARGET_FILE:orv_system_placement_tests> $<TARGET_FILE:orvd>)
endif()
