# veltra_add_netns_gtest(<target> <sources...>): a GoogleTest program whose
# process enters a network namespace of its own before any test runs (the
# simulated network printers, snmpd and every child process live there),
# with the test support and the simulated network devices at hand.
#
# Include this file from the CMakeLists.txt that adds such a test:
#   include(${PROJECT_SOURCE_DIR}/tests/sim/net/NetTest.cmake)
include_guard(GLOBAL)

function(veltra_add_netns_gtest target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE veltra_sim_net_main veltra_sim_net GTest::gtest GTest::gmock
                        veltra_test_support)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/runtime ${PROJECT_SOURCE_DIR}/protocol
                             ${PROJECT_SOURCE_DIR}/tests)
  veltra_discover_gtests(${target})
endfunction()
