# The posture probes: the process runner and text utilities, the probe host (the one place the
# probes get their facts from) and the probes themselves. The probes that fill schema messages are
# built only when the schema is part of the build.
if(NOT TARGET platform_device)
  message(FATAL_ERROR "halvex/probes needs platform/device: add it to CORVANE_COMPONENTS")
endif()

set(_probes ${CMAKE_CURRENT_LIST_DIR})
target_sources(halvex PRIVATE
  ${_probes}/src/Process.cpp
  ${_probes}/src/Text.cpp
  ${_probes}/src/Host.cpp
  ${_probes}/src/HardwareIdentifiers.cpp
  ${_probes}/src/OperatingSystem.cpp
  ${_probes}/src/DetectedApps.cpp)
target_link_libraries(halvex PRIVATE platform_device Threads::Threads)

set(_probe_tests
  ${_probes}/tests/ProcessTests.cpp
  ${_probes}/tests/TextTests.cpp
  ${_probes}/tests/HostTests.cpp
  ${_probes}/tests/HardwareIdentifierTests.cpp
  ${_probes}/tests/OperatingSystemTests.cpp
  ${_probes}/tests/DetectedAppsTests.cpp)

corvane_component_enabled(halvex/schema _probes_with_schema)
if(_probes_with_schema)
  target_sources(halvex PRIVATE
    ${_probes}/src/HardwareAnswers.cpp
    ${_probes}/src/Sections.cpp)
  list(APPEND _probe_tests ${_probes}/tests/SectionTests.cpp)
endif()

corvane_add_test(NAME halvex_probes_tests SOURCES ${_probe_tests} LIBS halvex LABELS halvex_probes)
if(TARGET halvex_probes_tests)
  # The tests reach the private section builders and fixture trees.
  target_include_directories(halvex_probes_tests PRIVATE ${_probes}/src ${_probes}/tests)
  target_compile_definitions(halvex_probes_tests PRIVATE
    HALVEX_PROBES_FIXTURES="${_probes}/tests/fixtures")
endif()

# The runner under concurrent use, also run under ThreadSanitizer.
corvane_add_test(NAME halvex_process_concurrency_tests
  SOURCES ${_probes}/tests/ProcessConcurrencyTests.cpp
  LIBS halvex
  LABELS halvex_probes
  TSAN)

corvane_add_fuzz(NAME halvex_probes_text_fuzz
  SOURCES ${_probes}/fuzz/TextFuzz.cpp
  LIBS halvex
  CORPUS ${_probes}/fuzz/corpus/halvex_probes_text_fuzz)
include(${CMAKE_CURRENT_LIST_DIR}/part2.cmake)
