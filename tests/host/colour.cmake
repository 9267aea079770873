# Tests of the colour library and of the imaging libraries (plane merge,
# split, invert and the rectangle combine).
add_executable(colour_tests
  ${CMAKE_CURRENT_LIST_DIR}/colour_convert_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imaging_planes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imaging_combine_test.cpp)
target_include_directories(colour_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
# The kernel for building and reading bitmaps and for its account;
# LittleCMS for the CMYK profile oracle.
target_link_libraries(colour_tests PRIVATE
  Zvclr15x Zvimgclr15x Zvimgefx15x Zvkrn15x GTest::gtest_main)
# Without LittleCMS (Windows) the library takes no CMYK profiles.
if(TARGET PkgConfig::LCMS2)
  target_link_libraries(colour_tests PRIVATE PkgConfig::LCMS2)
  target_compile_definitions(colour_tests PRIVATE PSD_COLOUR_PROFILES=1)
else()
  target_compile_definitions(colour_tests PRIVATE PSD_COLOUR_PROFILES=0)
endif()
gtest_discover_tests(colour_tests)
