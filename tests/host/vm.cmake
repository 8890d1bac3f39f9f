# VM discovery inside the simulated host: /proc scans of stand-in QEMU processes, the NUMA
# rules of the VM reader on a described topology, and scans and events served by the
# stand-in libvirt.
file(GLOB ORV_HOST_VM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vm_*.cpp)
add_executable(orv_host_vm_tests ${ORV_HOST_VM_SOURCES})
target_include_directories(orv_host_vm_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../unit)
target_link_libraries(orv_host_vm_tests PRIVATE orv GTest::gtest GTest::gtest_main GTest::gmock)
orv_add_host_gtest(TARGET orv_host_vm_tests HOST reference.host PREFIX "host.vm." SOURCES ${ORV_HOST_VM_SOURCES})
