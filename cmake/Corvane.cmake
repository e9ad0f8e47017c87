# Build conventions shared by every target of the tree.

# Warnings stop the build only where asked: CI's trees (scripts/test) turn this on, so a warning
# there fails the run; a plain, Release or scripts/run tree shows a warning and goes on, so a new
# compiler or one line another compiler accepts never stops a user's build. It applies to our own
# targets alone (through corvane_warnings), never to third-party or generated code.
option(CORVANE_WARNINGS_AS_ERRORS "Treat warnings in Corvane's own code as errors" OFF)
set(CORVANE_WARNINGS -Wall -Wextra)
if(CORVANE_WARNINGS_AS_ERRORS)
  list(APPEND CORVANE_WARNINGS -Werror)
endif()
# g++ 12 reports -Wrestrict inside libstdc++'s inlined std::string concatenation at -O2 and above
# (a false positive of that compiler); optimised builds would otherwise fail on plain `a + b`.
# Likewise its -Wmaybe-uninitialized on the inactive member of a moved std::expected, and its
# -Warray-bounds / -Wstringop-overflow / -Wstringop-overread on std::string copies inlined into a large unit; the debug
# builds the tests use keep those warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND CORVANE_WARNINGS -Wno-restrict
    $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>
    $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds>
    $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overflow>
    $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overread>)
endif()

if(CORVANE_SANITIZER)
  add_compile_options(-fsanitize=${CORVANE_SANITIZER} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CORVANE_SANITIZER})
endif()
# The code asks which sanitizer it runs under through these (g++ and clang name it differently).
if(CORVANE_SANITIZER MATCHES "address" OR CORVANE_FUZZ)
  add_compile_definitions(CORVANE_ADDRESS_SANITIZER=1)
endif()
if(CORVANE_SANITIZER MATCHES "thread")
  add_compile_definitions(CORVANE_THREAD_SANITIZER=1)
endif()

if(CORVANE_FUZZ OR CORVANE_FUZZ_TARGETS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (configure with CXX=clang++-19 CC=clang-19)")
  endif()
  # Coverage instrumentation; only the fuzz programs link the fuzzer's main, and any other program
  # gets the sanitizer runtime's empty coverage callbacks. A tree of fuzz programs alone
  # instruments every library.
  if(CORVANE_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  elseif(CORVANE_SANITIZER MATCHES "address")
    # Beside the tests, only the fuzzed code is instrumented: each fuzz program and the libraries
    # it names (the list is written once every folder has added its targets, by
    # corvane_write_fuzz_coverage). Instrumenting the whole tree would cost its heavy template
    # units about two fifths more compile time, for coverage no fuzz program reaches.
    set(CORVANE_FUZZ_COVERAGE_LIST ${CMAKE_BINARY_DIR}/fuzz-coverage.txt)
    add_compile_options(-fsanitize=fuzzer-no-link -fsanitize-coverage-allowlist=${CORVANE_FUZZ_COVERAGE_LIST})
  else()
    message(FATAL_ERROR "CORVANE_FUZZ_TARGETS needs CORVANE_SANITIZER to hold \"address\"")
  endif()
endif()

# Test hooks: the app may be built with scripted stand-ins for the consent prompt and for local
# authentication, chosen at run time by an environment variable. Only test builds turn this on
# (scripts/test does); the bundle scripts/run and the installer use never holds them.
option(CORVANE_TEST_HOOKS "Build the app's scripted prompt and local-authentication stand-ins" OFF)
if(CORVANE_TEST_HOOKS)
  add_compile_definitions(CORVANE_TEST_HOOKS=1)
endif()

# corvane_warnings(target): our own code builds warning-free.
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
endfunction()

# corvane_add_test(NAME n SOURCES ... [LIBS ...] [LABELS ...] [LAUNCHER cmd...] [TIMEOUT s] [TSAN]
#                  [RUN_SERIAL])
# A GoogleTest program. TSAN marks concurrency tests that also run in the ThreadSanitizer build;
# in that build only they are added. LAUNCHER runs every test of the program (and its discovery)
# through a command, e.g. `dbus-run-session --` for a private session bus per test. TIMEOUT limits
# each test's run, in seconds. RUN_SERIAL keeps its tests from running beside any other test (load
# tests whose timings a busy machine would spoil).
function(corvane_add_test)
  cmake_parse_arguments(T "TSAN;RUN_SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;LAUNCHER" ${ARGN})
  if(NOT CORVANE_TESTS)
    return()
  endif()
  if(CORVANE_SANITIZER STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  corvane_warnings(${T_NAME})
  if(T_LAUNCHER)
    # gtest_discover_tests runs the program, and each test, through the target's emulator.
    set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${T_LAUNCHER})
  endif()
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY CORVANE_TSAN_TESTS ${T_NAME})
  endif()
  set(properties ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_TIMEOUT)
    list(APPEND properties TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(labels)
    # gtest_discover_tests passes properties on as a flat list, so several labels travel as one
    # comma-joined label; `ctest -L` matches a regular expression, so `-L tsan` still finds them.
    list(JOIN labels "," joined)
    list(APPEND properties LABELS "${joined}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${properties})
endfunction()

# corvane_add_bench(NAME n SOURCES ... [LIBS ...]): a Google Benchmark program, built by the
# normal build and run by hand.
function(corvane_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT CORVANE_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  corvane_warnings(${B_NAME})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# corvane_add_fuzz(NAME n SOURCES ... [LIBS ...] [CORPUS dir]): a libFuzzer program, built only
# with CORVANE_FUZZ or CORVANE_FUZZ_TARGETS. scripts/test runs each one briefly, seeded from
# CORPUS when given.
function(corvane_add_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT CORVANE_FUZZ AND NOT CORVANE_FUZZ_TARGETS)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  corvane_warnings(${F_NAME})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  # The fuzz tree builds only what its runs need: every fuzz program hangs off one target.
  if(NOT TARGET corvane_fuzz)
    add_custom_target(corvane_fuzz)
  endif()
  add_dependencies(corvane_fuzz ${F_NAME})
  set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZED_TARGETS ${F_NAME} ${F_LIBS})
  set(corpus "")
  if(F_CORPUS)
    set(corpus ${F_CORPUS})
  endif()
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${F_NAME} ${corpus}\n")
endfunction()

# corvane_write_fuzz_coverage(): where the fuzz programs share a tree with the tests, writes the
# list of translation units that get coverage instrumentation: those of every fuzz program and of
# the libraries it links by name (unity units by their target's folder, other sources by path).
# The list needs both a source and a function to match; every function of a listed unit does.
function(corvane_write_fuzz_coverage)
  if(NOT CORVANE_FUZZ_COVERAGE_LIST)
    return()
  endif()
  get_property(fuzzed GLOBAL PROPERTY CORVANE_FUZZED_TARGETS)
  list(REMOVE_DUPLICATES fuzzed)
  set(lines "")
  foreach(target ${fuzzed})
    # Imported libraries (Qt6::Core and the like) are not built here.
    if(NOT TARGET ${target} OR target MATCHES "::")
      continue()
    endif()
    string(APPEND lines "src:*/CMakeFiles/${target}.dir/*\n")
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      if(source MATCHES "\\.(cpp|cc|cxx)$")
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${dir})
        string(APPEND lines "src:${source}\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE ${CORVANE_FUZZ_COVERAGE_LIST} "${lines}fun:*\n")
endfunction()

# A compiler cache when the machine has one; its cache lives outside the clone.
find_program(CORVANE_CCACHE ccache)
if(CORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CORVANE_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CORVANE_CCACHE})
endif()

# Start each configure with a fresh list of fuzz programs.
file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "")
include(${CMAKE_CURRENT_LIST_DIR}/InfoPlist.cmake)
