# The authentication, security-software and volume probes, the posture facade, and the Halvex
# library's installation (soname, headers and pkg-config file).
# The probe host's platform calls live here, so these probes are always part of the library; the
# sections and the facade that fill posture messages need the schema as well.
if(NOT TARGET enclave)
  message(FATAL_ERROR "halvex/probes needs the Enclave library: add enclave to CORVANE_COMPONENTS")
endif()
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)

set(_probes2 ${CMAKE_CURRENT_LIST_DIR})
target_sources(halvex PRIVATE
  ${_probes2}/src/PlatformCalls.cpp
  ${_probes2}/src/SecuritySoftware.cpp
  ${_probes2}/src/Volumes.cpp)
target_link_libraries(halvex PRIVATE enclave PkgConfig::LIBPLIST)

# Installation: the shared library with its soname, the public headers (with the generated schema
# header) and a pkg-config file.
include(GNUInstallDirs)
set(HALVEX_VERSION 1.0.0)
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(HALVEX_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(HALVEX_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(${_probes2}/halvex.pc.in ${CMAKE_CURRENT_BINARY_DIR}/halvex.pc @ONLY)
install(TARGETS halvex
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/halvex DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
corvane_component_enabled(halvex/schema _probes2_schema)
if(_probes2_schema)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/schema_gen/halvex/schema/device.pb.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/halvex/schema)
endif()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/halvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(NOT _probes2_schema)
  message(STATUS "Posture facade skipped: it needs halvex/schema in CORVANE_COMPONENTS")
  return()
endif()

target_sources(halvex PRIVATE
  ${_probes2}/src/Authentication.cpp
  ${_probes2}/src/Halvex.cpp)

corvane_add_test(NAME halvex_facade_tests
  SOURCES
    ${_probes2}/tests/PropertyListTests.cpp
    ${_probes2}/tests/SecuritySoftwareTests.cpp
    ${_probes2}/tests/VolumesTests.cpp
    ${_probes2}/tests/AuthenticationTests.cpp
    ${_probes2}/tests/FacadeTests.cpp
  LIBS halvex platform_foundation PkgConfig::LIBPLIST)
if(TARGET halvex_facade_tests)
  target_include_directories(halvex_facade_tests PRIVATE ${_probes2}/src ${_probes2}/tests)
  target_compile_definitions(halvex_facade_tests PRIVATE
    HALVEX_PROBES_FIXTURES="${_probes2}/tests/fixtures")
endif()

corvane_add_bench(NAME halvex_facade_bench
  SOURCES ${CMAKE_SOURCE_DIR}/bench/halvex_facade_bench.cpp
  LIBS halvex)

corvane_add_fuzz(NAME halvex_probes_posture_text_fuzz
  SOURCES ${_probes2}/fuzz/PostureTextFuzz.cpp
  LIBS halvex platform_device
  CORPUS ${_probes2}/fuzz/corpus/halvex_probes_posture_text_fuzz)
