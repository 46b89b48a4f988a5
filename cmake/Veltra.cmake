# Build rules shared by every deliverable.
#
# The runtime is compiled into each deliverable as object libraries:
#   veltra_core   events, threads, locks, tick, buffers, paths, log socket
#   veltra_log    the log client (every process but the log service)
#   veltra_store  the XML property store and document helpers
#
# Plug-in model: the daemon is linked with its symbols exported; runtime
# symbols keep default visibility and components are not linked with
# -Bsymbolic, so inside the daemon every component binds to the daemon's one
# copy of the runtime (one event lock, one log client). The client library
# exports only its C interface through a version script.

# veltra_use_runtime(<target> [LOG] [STORE])
function(veltra_use_runtime target)
  cmake_parse_arguments(ARG "LOG;STORE" "" "" ${ARGN})
  target_link_libraries(${target} PRIVATE veltra_core Threads::Threads ${CMAKE_DL_LIBS})
  if(ARG_LOG)
    target_link_libraries(${target} PRIVATE veltra_log)
  endif()
  if(ARG_STORE)
    target_link_libraries(${target} PRIVATE veltra_store pugixml::pugixml)
  endif()
endfunction()

# veltra_add_component(<target> <sources...>): a plug-in loaded by the daemon.
function(veltra_add_component target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "lib")
  veltra_use_runtime(${target} LOG STORE)
  target_link_libraries(${target} PRIVATE veltra_protocol)
endfunction()

# veltra_add_gtest(<target> <sources...>): a GoogleTest program run by CTest,
# with the test support (tests/support) at hand.
function(veltra_add_gtest target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock veltra_test_support)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/runtime ${PROJECT_SOURCE_DIR}/protocol
                             ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)
endfunction()
