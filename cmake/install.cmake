# cmake --install: the filter, the stand-in host libraries, the contract
# headers and the tool, with a CMake package (find_package(psdfilter)) and a
# pkg-config file (psdfilter.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PSD_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/psdfilter)
set(PSD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/psdfilter)

# Installed, the headers sit in one directory of their own.
target_include_directories(host_contract INTERFACE $<INSTALL_INTERFACE:${PSD_INSTALL_INCLUDEDIR}>)
set_target_properties(host_contract PROPERTIES EXPORT_NAME contract)
set_target_properties(psdfilter PROPERTIES EXPORT_NAME filter)

# What a host links: the contract and the four libraries.
add_library(psdfilter_host INTERFACE)
target_link_libraries(psdfilter_host INTERFACE host_contract Zvkrn15x Zvclr15x Zvimgclr15x Zvimgefx15x)
set_target_properties(psdfilter_host PROPERTIES EXPORT_NAME host)

install(TARGETS host_contract psdfilter_host Zvkrn15x Zvclr15x Zvimgclr15x Zvimgefx15x psdfilter
  EXPORT psdfilterTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS psdfilter_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
file(GLOB PSD_CONTRACT_HEADERS ${PROJECT_SOURCE_DIR}/host/include/*.h)
install(FILES ${PSD_CONTRACT_HEADERS}
  # The stand-in's own extras: the kernel's account and fault budgets, the
  # colour library's CMYK profile.
  ${PROJECT_SOURCE_DIR}/host/kernel/krn_host.h
  ${PROJECT_SOURCE_DIR}/host/colour/clr_host.h
  DESTINATION ${PSD_INSTALL_INCLUDEDIR})

install(EXPORT psdfilterTargets NAMESPACE psdfilter:: DESTINATION ${PSD_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/psdfilterConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/psdfilterConfig.cmake INSTALL_DESTINATION ${PSD_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/psdfilterConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/psdfilterConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/psdfilterConfigVersion.cmake DESTINATION ${PSD_INSTALL_CMAKEDIR})

# The filter's file name, for a host that loads it (pkg-config --variable=filter).
if(WIN32)
  set(PSD_FILTER_DIR "\${exec_prefix}/${CMAKE_INSTALL_BINDIR}")
  set(PSD_FILTER_FILE psdfilter.dll)
else()
  set(PSD_FILTER_DIR "\${libdir}")
  set(PSD_FILTER_FILE libpsdfilter.so)
endif()
file(RELATIVE_PATH PSD_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PSD_PC_TO_PREFIX "${PSD_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/psdfilter.pc.in ${CMAKE_CURRENT_BINARY_DIR}/psdfilter.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/psdfilter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The installed tool finds the filter in the library directory, and its
# libraries through its run path.
file(RELATIVE_PATH PSD_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
target_compile_definitions(psdfilter_tool PRIVATE PSD_FILTER_INSTALL_DIR="${PSD_BIN_TO_LIB}")
set_target_properties(psdfilter_tool PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/${PSD_BIN_TO_LIB}")
