# Build rules shared by every deliverable.
#
# The runtime is compiled into each deliverable as object libraries:
#   veltra_core   events, threads, locks, tick, buffers, paths, log socket
#   veltra_log    the log client (every process but the log service)
#   veltra_store  the XML property store and document helpers
# and what the deliverables share as protocol/ (veltra_protocol: codes,
# plug-in interface, wire format, packed strings, port names).
#
# Include paths: a deliverable sees its own folder, protocol/ and runtime/,
# and a component also components/common and its framework; daemon/ is the
# daemon's alone.
# veltra_check_include_path() holds a target to that with a test.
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

# veltra_add_component(<target> <sources...>): a plug-in loaded by the daemon,
# with the runtime and the protocol code and nothing else. Transports and
# layers are added with the two functions below.
function(veltra_add_component target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "lib")
  veltra_use_runtime(${target} LOG STORE)
  target_link_libraries(${target} PRIVATE veltra_protocol)
endfunction()

# veltra_add_transport(<target> <sources...>): a transport component, built
# on components/common and the transport framework
# (components/transport/common).
function(veltra_add_transport target)
  veltra_add_component(${target} ${ARGN})
  veltra_component_framework(${target} veltra_transport_framework)
endfunction()

# veltra_add_layer(<target> <sources...>): a protocol layer component, built
# on components/common and the layer framework (components/layer/common).
function(veltra_add_layer target)
  veltra_add_component(${target} ${ARGN})
  veltra_component_framework(${target} veltra_layer_framework)
endfunction()

# What transports and layers have in common: components/common and their
# framework, only their exports visible (runtime and protocol symbols,
# compiled in from the object libraries, keep default visibility and bind to
# the daemon's copy), and the include-path check.
function(veltra_component_framework target framework)
  target_link_libraries(${target} PRIVATE veltra_component_common ${framework})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  veltra_check_include_path(${target})
endfunction()

# veltra_check_include_path(<target>): a test that, with the target's include
# directories, every header of protocol/ compiles and no header of daemon/
# is found.
function(veltra_check_include_path target)
  if(NOT VELTRA_TESTS)
    return()
  endif()
  add_test(NAME include_path_${target}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-include-path.sh ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}
            "-I$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,;-I>"
    COMMAND_EXPAND_LISTS)
endfunction()

# veltra_add_gtest(<target> <sources...>): a GoogleTest program run by CTest,
# with the test support (tests/support) at hand.
function(veltra_add_gtest target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock veltra_test_support)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/runtime ${PROJECT_SOURCE_DIR}/protocol
                             ${PROJECT_SOURCE_DIR}/tests)
  veltra_discover_gtests(${target})
endfunction()

# veltra_discover_gtests(<target>): CTest runs each test of the GoogleTest
# program on its own. The tests carry the name of their folder below tests/
# as a label ("daemon", "sim", ...), and the target tests_<folder> builds the
# folder's programs (see tests/CMakeLists.txt).
function(veltra_discover_gtests target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${folder}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES LABELS ${folder})
  set_property(GLOBAL APPEND PROPERTY veltra_test_folders ${folder})
  set_property(GLOBAL APPEND PROPERTY veltra_tests_in_${folder} ${target})
endfunction()

# veltra_add_fuzzer(<target> [NOLOG] <sources...>): a fuzz target defining
# LLVMFuzzerTestOneInput. In a VELTRA_FUZZ build (clang) it is a libFuzzer
# program that CTest runs for VELTRA_FUZZ_SECONDS (label "fuzz"), starting
# from its seed inputs in tests/fuzz/seeds/<target>/ when there are any;
# otherwise a small driver runs it over those seeds (inputs that once made a
# target fail stay among them) and a fixed set of generated inputs.
# NOLOG: the target brings its own log functions instead of the log client.
function(veltra_add_fuzzer target)
  if(NOT VELTRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NOLOG" "" "" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  if(NOT TARGET veltra_fuzz_targets)
    add_custom_target(veltra_fuzz_targets)
  endif()
  add_dependencies(veltra_fuzz_targets ${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/runtime ${PROJECT_SOURCE_DIR}/protocol
                             ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_NOLOG)
    veltra_use_runtime(${target} STORE)
  else()
    veltra_use_runtime(${target} LOG STORE)
  endif()
  target_link_libraries(${target} PRIVATE veltra_protocol)
  set(seeds ${PROJECT_SOURCE_DIR}/tests/fuzz/seeds/${target})
  if(NOT EXISTS ${seeds})
    set(seeds "")
  endif()
  if(VELTRA_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    # New inputs go to a corpus in the build tree; the seeds are only read.
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}.corpus)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME ${target} COMMAND ${target} -max_total_time=${VELTRA_FUZZ_SECONDS} -rss_limit_mb=1024 -timeout=20
             ${corpus} ${seeds})
    set_tests_properties(${target} PROPERTIES LABELS fuzz)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/FuzzDriver.cpp)
    add_test(NAME ${target} COMMAND ${target} 300 ${seeds})
  endif()
endfunction()
