# The logger on a file system that fills up: the cases mount a tiny tmpfs, which only the
# simulated host's private mount namespace allows.
add_executable(orv_host_logger_tests ${CMAKE_CURRENT_LIST_DIR}/logger_full_disk_test.cpp)
target_link_libraries(orv_host_logger_tests PRIVATE orv GTest::gtest GTest::gtest_main)
orv_add_host_gtest(TARGET orv_host_logger_tests HOST reference.host PREFIX "host.logger.")
