# The scheduler's model, allocation and placement. The load-time topology numbers come from
# sysfs, so every case runs in a simulated host; each source file names the host it needs.
file(GLOB ORV_SCHED_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/sched_*.cpp)
add_executable(orv_host_sched_tests ${ORV_SCHED_HOST_SOURCES})
target_include_directories(orv_host_sched_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(orv_host_sched_tests PRIVATE orv simhost_testkit GTest::gtest GTest::gtest_main)

orv_add_host_gtest(TARGET orv_host_sched_tests HOST smt2.host PREFIX "host.sched."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_alloc_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST reference.host PREFIX "host.sched."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_model_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST ${CMAKE_CURRENT_LIST_DIR}/sched_uneven.host PREFIX "host.sched."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_uneven_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST ${CMAKE_CURRENT_LIST_DIR}/sched_gapped.host PREFIX "host.sched."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_gapped_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST reference.host PREFIX "host.sched."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_placement_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST dynamic-affinity.host PREFIX "host.sched.dynamic."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_dynamic_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST smt2.host PREFIX "host.sched."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_granularity_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST ${CMAKE_CURRENT_LIST_DIR}/sched_ids.host PREFIX "host.sched."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_group_order_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST ${CMAKE_CURRENT_LIST_DIR}/sched_compaction.host PREFIX "host.sched."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_compaction_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST smt2.host PREFIX "host.sched.smt2."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_compaction_smt2_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST reference.host PREFIX "host.sched."
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_ops_test.cpp)
orv_add_host_gtest(TARGET orv_host_sched_tests HOST reference.host PREFIX "host.sched." TIMEOUT 300
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_stress_test.cpp)
