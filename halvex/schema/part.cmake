# The posture wire schema of package "device". The code generated from device.proto is compiled
# into the Halvex library and nowhere else: a second copy of its descriptors in one process makes
# the protobuf runtime abort at start-up, so everything reaches the schema through `halvex`.
find_package(Protobuf REQUIRED)
find_package(nlohmann_json REQUIRED)

set(_halvex_schema_gen ${CMAKE_CURRENT_BINARY_DIR}/schema_gen)
# protoc does not create its output folder itself.
file(MAKE_DIRECTORY ${_halvex_schema_gen}/halvex/schema)
protobuf_generate(TARGET halvex LANGUAGE cpp APPEND_PATH
  PROTOS ${CMAKE_CURRENT_LIST_DIR}/device.proto
  IMPORT_DIRS ${CMAKE_CURRENT_LIST_DIR}
  PROTOC_OUT_DIR ${_halvex_schema_gen}/halvex/schema
  OUT_VAR _halvex_schema_generated)
# Generated code is not ours to keep warning-free; our own sources keep -Werror where
# CORVANE_WARNINGS_AS_ERRORS asks for it.
set_source_files_properties(${_halvex_schema_generated} PROPERTIES COMPILE_OPTIONS "-Wno-error")

# SYSTEM: warnings from the generated header must not fail the builds of files that include it.
target_include_directories(halvex SYSTEM PUBLIC $<BUILD_INTERFACE:${_halvex_schema_gen}>)
target_sources(halvex PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/Posture.cpp)
target_link_libraries(halvex PUBLIC protobuf::libprotobuf nlohmann_json::nlohmann_json)

corvane_add_test(NAME halvex_schema_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/WireVectorTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DescriptorTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/PostureHelpersTests.cpp
  LIBS halvex)
corvane_add_test(NAME halvex_schema_concurrency_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ConcurrencyTests.cpp
  LIBS halvex
  TSAN)

corvane_add_bench(NAME halvex_schema_bench
  SOURCES ${CMAKE_SOURCE_DIR}/bench/halvex_schema_bench.cpp
  LIBS halvex)
if(TARGET halvex_schema_bench)
  # The benchmark encodes the tests' fully filled posture message.
  target_include_directories(halvex_schema_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
endif()

corvane_add_fuzz(NAME halvex_schema_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/DecodeFuzz.cpp
  LIBS halvex
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/halvex_schema_fuzz)
