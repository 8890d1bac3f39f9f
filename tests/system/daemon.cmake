add_executable(orv_system_daemon_tests ${CMAKE_CURRENT_LIST_DIR}/daemon_start_test.cpp)
target_link_libraries(orv_system_daemon_tests PRIVATE GTest::gtest)

# Each case gives itself a fresh /var/log in a mount namespace of its own, so the
# runs are kept apart; the simulated host supplies the rest of the machine.
if(COMMAND orv_add_host_test)
  orv_add_host_test(NAME system.daemon.start HOST reference.host TIMEOUT 300
                    COMMAND $<TARGET_FILE:orv_system_daemon_tests> $<TARGET_FILE:orvd>)
else()
  add_test(NAME system.daemon.start COMMAND orv_system_daemon_tests $<TARGET_FILE:orvd>)
endif()
