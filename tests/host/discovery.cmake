# Host tests of discovery: capabilities, CPU topology from sysfs, the libvirt
# binding and connection. They run only inside the simulated host.
set(ORV_DISCOVERY_HOST_DIR ${CMAKE_CURRENT_LIST_DIR})

add_executable(orv_host_discovery_probe ${ORV_DISCOVERY_HOST_DIR}/discovery_probe_main.cpp)
target_link_libraries(orv_host_discovery_probe PRIVATE orv)

function(orv_discovery_host_tests target)
  add_executable(${target} ${ARGN})
  target_include_directories(${target} PRIVATE ${ORV_DISCOVERY_HOST_DIR} ${ORV_DISCOVERY_HOST_DIR}/../unit)
  target_link_libraries(${target} PRIVATE orv GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE ORV_DISCOVERY_PROBE="$<TARGET_FILE:orv_host_discovery_probe>")
endfunction()

orv_discovery_host_tests(orv_host_discovery_topology_tests ${ORV_DISCOVERY_HOST_DIR}/discovery_topology_test.cpp)
orv_discovery_host_tests(orv_host_discovery_host_variant_tests
                         ${ORV_DISCOVERY_HOST_DIR}/discovery_topology_hosts_test.cpp)
orv_discovery_host_tests(orv_host_discovery_capability_tests ${ORV_DISCOVERY_HOST_DIR}/discovery_capabilities_test.cpp)
target_include_directories(orv_host_discovery_capability_tests PRIVATE ${ORV_DISCOVERY_HOST_DIR}/../system)
target_compile_definitions(orv_host_discovery_capability_tests PRIVATE ORV_ORVD_PATH="$<TARGET_FILE:orvd>")

if(COMMAND orv_add_host_gtest)
  # The reference host, one fresh host per case: several cases edit its sysfs.
  orv_add_host_gtest(TARGET orv_host_discovery_topology_tests HOST reference.host PREFIX "host.discovery.")
  orv_add_host_test(NAME host.discovery.OfflineCpuTopology HOST offline-cpu.host
                    COMMAND $<TARGET_FILE:orv_host_discovery_host_variant_tests> --gtest_filter=OfflineCpuTopology.*)
  orv_add_host_test(NAME host.discovery.SmtTopology HOST smt2.host
                    COMMAND $<TARGET_FILE:orv_host_discovery_host_variant_tests> --gtest_filter=SmtTopology.*)
  orv_add_host_test(NAME host.discovery.NumaIdsTopology HOST ${ORV_DISCOVERY_HOST_DIR}/discovery_numa_ids.host
                    COMMAND $<TARGET_FILE:orv_host_discovery_host_variant_tests> --gtest_filter=NumaIdsTopology.*)
  # Each case forks (a capability reduction cannot be undone) and runs as a ctest of its own.
  orv_add_host_gtest(TARGET orv_host_discovery_capability_tests HOST reference.host PREFIX "host.discovery.")
endif()

# The libvirt binding and connection need the stand-in libvirt and its controller.
if(TARGET simhost_testkit AND COMMAND orv_add_host_gtest)
  orv_discovery_host_tests(orv_host_discovery_libvirt_tests ${ORV_DISCOVERY_HOST_DIR}/discovery_libvirt_test.cpp)
  target_link_libraries(orv_host_discovery_libvirt_tests PRIVATE simhost_testkit)
  orv_add_host_gtest(TARGET orv_host_discovery_libvirt_tests HOST reference.host PREFIX "host.discovery." TIMEOUT 60)

  # A library at the libvirt path that is really unmapped when closed (the stand-in stays mapped).
  add_library(orv_host_unloadable_lib SHARED ${ORV_DISCOVERY_HOST_DIR}/discovery_unloadable_lib.cpp)
  orv_discovery_host_tests(orv_host_discovery_unload_tests ${ORV_DISCOVERY_HOST_DIR}/discovery_libvirt_unload_test.cpp)
  add_dependencies(orv_host_discovery_unload_tests orv_host_unloadable_lib)
  target_compile_definitions(orv_host_discovery_unload_tests
                             PRIVATE ORV_UNLOADABLE_LIB="$<TARGET_FILE:orv_host_unloadable_lib>")
  orv_add_host_gtest(TARGET orv_host_discovery_unload_tests HOST reference.host PREFIX "host.discovery." TIMEOUT 120)

  orv_discovery_host_tests(orv_host_discovery_daemon_tests ${ORV_DISCOVERY_HOST_DIR}/discovery_daemon_test.cpp)
  target_link_libraries(orv_host_discovery_daemon_tests PRIVATE simhost_testkit)
  target_include_directories(orv_host_discovery_daemon_tests PRIVATE ${ORV_DISCOVERY_HOST_DIR}/../system)
  target_compile_definitions(orv_host_discovery_daemon_tests PRIVATE ORV_ORVD_PATH="$<TARGET_FILE:orvd>")
  orv_add_host_gtest(TARGET orv_host_discovery_daemon_tests HOST reference.host PREFIX "host.discovery." TIMEOUT 60)

  orv_discovery_host_tests(orv_host_discovery_libvirt_variant_tests
                           ${ORV_DISCOVERY_HOST_DIR}/discovery_libvirt_variants_test.cpp)
  foreach(suite WrongGroupLibvirt:wrong-group AbsentLibvirt:absent NotALibraryLibvirt:not-a-library
                LibvirtWithoutIoThreadInfo:no-virDomainGetIOThreadInfo
                LibvirtWithoutEventRegistration:no-virEventRegisterDefaultImpl
                LibvirtWithoutEventLoop:no-virEventRunDefaultImpl)
    string(REPLACE ":" ";" pair ${suite})
    list(GET pair 0 name)
    list(GET pair 1 variant)
    orv_add_host_test(NAME host.discovery.${name} HOST reference.host LIBVIRT ${variant}
                      COMMAND $<TARGET_FILE:orv_host_discovery_libvirt_variant_tests> --gtest_filter=${name}.*)
  endforeach()
endif()
