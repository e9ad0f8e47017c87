# The posture JSON document: records, JSON encoding and decoding, and the flattening of findings.
find_package(nlohmann_json REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

set(_model ${CMAKE_CURRENT_LIST_DIR})

target_sources(halvex PRIVATE
  ${_model}/src/CamelCase.cpp
  ${_model}/src/Flatten.cpp
  ${_model}/src/Halvex_v2.cpp
  ${_model}/src/JSONCoding.cpp
  ${_model}/src/LooseValue.cpp
  ${_model}/src/MetadataClock.cpp)
target_link_libraries(halvex PUBLIC nlohmann_json::nlohmann_json PRIVATE ICU::i18n ICU::uc)

corvane_add_test(NAME halvex_model_tests
  SOURCES
    ${_model}/tests/CamelCaseTests.cpp
    ${_model}/tests/FlattenTests.cpp
    ${_model}/tests/MetadataTests.cpp
    ${_model}/tests/DecodingTests.cpp
    ${_model}/tests/DocumentTests.cpp
  LIBS halvex ICU::i18n ICU::uc)
if(TARGET halvex_model_tests)
  target_include_directories(halvex_model_tests PRIVATE ${_model}/src)
  target_compile_definitions(halvex_model_tests PRIVATE HALVEX_MODEL_FIXTURES="${_model}/tests/fixtures")
endif()

# The skeleton is built once per process; these tests read it first from several threads.
corvane_add_test(NAME halvex_model_skeleton_tests
  SOURCES ${_model}/tests/SkeletonTests.cpp
  LIBS halvex
  TSAN)
if(TARGET halvex_model_skeleton_tests)
  target_compile_definitions(halvex_model_skeleton_tests PRIVATE HALVEX_MODEL_FIXTURES="${_model}/tests/fixtures")
endif()

corvane_add_bench(NAME halvex_model_bench
  SOURCES ${CMAKE_SOURCE_DIR}/bench/halvex_model_bench.cpp
  LIBS halvex)

corvane_add_fuzz(NAME halvex_model_decode_fuzz
  SOURCES ${_model}/fuzz/DecodeFuzz.cpp
  LIBS halvex
  CORPUS ${_model}/fuzz/corpus/halvex_model_decode_fuzz)
