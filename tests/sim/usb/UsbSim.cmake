# veltra_add_usb_gtest(<target> <sources...>): a GoogleTest program that
# drives the USB test bed (tests/sim/usb/UsbSim.h). Its main re-executes the
# program under the umockdev preload, so CTest, gtest discovery and a
# developer all run it as it is. The program links the test bed and the test
# support; a test that starts the daemon links veltra_test_harness as well.
include_guard(GLOBAL)

function(veltra_add_usb_gtest target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE veltra_sim_usb_main veltra_sim_usb GTest::gtest GTest::gmock
                        veltra_test_support)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/runtime ${PROJECT_SOURCE_DIR}/protocol
                             ${PROJECT_SOURCE_DIR}/tests)
  veltra_discover_gtests(${target})
endfunction()
