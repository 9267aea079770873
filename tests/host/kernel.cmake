# Tests of the stand-in imaging kernel.
add_executable(kernel_tests
  ${CMAKE_CURRENT_LIST_DIR}/kernel_bitmap_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_convert_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_file_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_layer_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_memory_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_reorient_tests.cpp
)
# The fault sweeps are the filter's tests' own (tests/support/fault_sweep.h).
target_include_directories(kernel_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(kernel_tests PRIVATE Zvkrn15x GTest::gtest_main)
gtest_discover_tests(kernel_tests)
