# The soak driver (scripts/soak.sh runs it in the simulated large host); not a ctest, since its
# figures are the point and its length is chosen per run.
if(NOT TARGET simhost_testkit)
  return()
endif()
add_executable(orv_soak ${CMAKE_CURRENT_LIST_DIR}/soak_main.cpp)
target_include_directories(orv_soak PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_soak PRIVATE simhost_testkit GTest::gtest)
target_compile_definitions(orv_soak PRIVATE ORV_ORVD_PATH="$<TARGET_FILE:orvd>")
add_dependencies(orv_soak orvd)
