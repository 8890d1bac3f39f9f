# VM discovery inside the simulated host: /proc scans of stand-in QEMU processes and the NUMA
# rules of the VM reader on a described topology; with the kit, scans and life-cycle events
# served by the stand-in libvirt.
file(GLOB ORV_HOST_VM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vm_*.cpp)
file(GLOB ORV_HOST_VM_LIBVIRT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vm_libvirt_*.cpp)
list(REMOVE_ITEM ORV_HOST_VM_SOURCES ${ORV_HOST_VM_LIBVIRT_SOURCES})

add_executable(orv_host_vm_tests ${ORV_HOST_VM_SOURCES})
target_include_directories(orv_host_vm_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_host_vm_tests PRIVATE orv GTest::gtest GTest::gtest_main GTest::gmock)
orv_add_host_gtest(TARGET orv_host_vm_tests HOST reference.host PREFIX "host.vm." SOURCES ${ORV_HOST_VM_SOURCES})

if(NOT TARGET simhost_testkit)
  return()
endif()
add_executable(orv_host_vm_libvirt_tests ${ORV_HOST_VM_LIBVIRT_SOURCES})
target_include_directories(orv_host_vm_libvirt_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_host_vm_libvirt_tests PRIVATE orv simhost_testkit GTest::gtest GTest::gtest_main
                                                        GTest::gmock)
set(dir ${CMAKE_CURRENT_LIST_DIR})
orv_add_host_gtest(TARGET orv_host_vm_libvirt_tests HOST reference.host PREFIX "host.vm."
                   SOURCES ${dir}/vm_libvirt_scan_test.cpp ${dir}/vm_libvirt_event_test.cpp)
orv_add_host_gtest(TARGET orv_host_vm_libvirt_tests HOST offline-cpu.host PREFIX "host.vm."
                   SOURCES ${dir}/vm_libvirt_offline_cpu_test.cpp)
orv_add_host_gtest(TARGET orv_host_vm_libvirt_tests HOST reference.host PREFIX "host.vm." LIBVIRT
                   no-virDomainGetIOThreadInfo SOURCES ${dir}/vm_libvirt_missing_function_test.cpp)
