# What keeps a cold build affordable on a small machine. The code is template-heavy and most
# translation units spend more time parsing the same standard, test, JSON and Qt headers than
# compiling their own code, so:
#   - a faster linker where the compiler accepts it (mold with g++, lld with clang);
#   - unity builds: each target's sources are compiled a few at a time in one translation unit
#     (a file that cannot share one is marked SKIP_UNITY_BUILD_INCLUSION in its folder);
#   - precompiled headers made by small donor targets, one for code without Qt and one for code
#     with it, and reused (never one per target: each is over 100 MiB). With g++ only the test
#     programs use them: a g++ unit that loads one pays for GoogleTest's, GoogleMock's and the JSON
#     library's templates being instantiated again at its end and for mapping the file, which
#     costs a library's unit (no test headers, one unity batch of its own code) about a tenth more
#     CPU time than parsing what it includes, while a test unit saves about a sixth (both measured
#     side by side on one tree, with and without). clang reads the header lazily and instantiates
#     its templates once, so there the libraries get two of their own (without the test headers):
#     a sanitizer build of the root tree's tests took a sixth less CPU time with them.
# corvane_speed_up_build() runs once, after every folder has added its targets.

include(CheckLinkerFlag)
include(CheckCXXCompilerFlag)

option(CORVANE_UNITY "Compile each target's sources in batches (unity build)" ON)
option(CORVANE_PCH "Precompile the common headers once per tree" ON)
set(CORVANE_UNITY_BATCH 8 CACHE STRING "Sources per unity translation unit")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_corvane_pch_libraries_default ON)
else()
  set(_corvane_pch_libraries_default OFF)
endif()
option(CORVANE_PCH_LIBRARIES "Libraries use a precompiled header too (pays with clang only)"
  ${_corvane_pch_libraries_default})

# The linker: mold links the same programs several times faster than ld.bfd.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_corvane_fast_linker lld)
else()
  set(_corvane_fast_linker mold)
endif()
check_linker_flag(CXX -fuse-ld=${_corvane_fast_linker} CORVANE_HAS_FAST_LINKER)
if(CORVANE_HAS_FAST_LINKER)
  add_link_options(-fuse-ld=${_corvane_fast_linker})
endif()

if(CORVANE_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${CORVANE_UNITY_BATCH})
  # Sources in one unity unit are "included" files for the compiler, which then warns about any
  # class of one file holding a type from the file's anonymous namespace. That is only a warning
  # about headers shared between translation units, which these are not.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND CORVANE_WARNINGS -Wno-subobject-linkage)
    # g++ 12's false positives inside std::variant, std::expected and std::string copies (see
    # Corvane.cmake) appear at any optimisation level once a unit inlines enough of them; the
    # AddressSanitizer tree still catches reads and writes out of bounds at run time.
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      list(APPEND CORVANE_WARNINGS -Wno-maybe-uninitialized -Wno-array-bounds
        -Wno-stringop-overflow -Wno-stringop-overread)
    endif()
  endif()
endif()

if(CORVANE_PCH)
  # A precompiled header is only used by code compiled with the same code-generation options:
  # every translation unit is position-independent (executables too, so they match the
  # libraries), and a header that cannot be used is an error in our own code, so no target
  # falls back to parsing everything again without anyone noticing.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fPIC>)
  # The same goes for macros the common headers test: the ones fmt's and GoogleTest's targets
  # define for their users are defined for every target, users or not.
  add_compile_definitions(FMT_SHARED GTEST_HAS_PTHREAD=1)
  list(APPEND CORVANE_WARNINGS -Winvalid-pch)
endif()

# App libraries the sanitizer trees compile without optimisation (see corvane_speed_up_build).
set(CORVANE_SANITIZER_UNOPTIMISED
  app_root_reducers app_posture_reducer app_root_tree app_profiles_add_views app_root_binding
  app_profiles_home_reducer app_credentials_core app_services_reducers app_profiles_home_views)

set(CORVANE_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cstddef> <cstdint> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <tuple> <type_traits> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(CORVANE_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
set(CORVANE_PCH_QT_HEADERS
  <QtCore/QObject> <QtCore/QString> <QtCore/QTimer> <QtCore/QPointer> <QtCore/QCoreApplication>
  <QtCore/QUrl> <QtGui/QPainter> <QtGui/QImage> <QtGui/QFont> <QtGui/QPalette>
  <QtWidgets/QApplication> <QtWidgets/QWidget> <QtWidgets/QLabel> <QtWidgets/QLayout>
  <QtWidgets/QBoxLayout> <QtWidgets/QPushButton>)

# Whether a target links a library whose name matches `pattern`, through any depth of our own
# targets. Generator expressions other than $<LINK_ONLY:…> are not followed.
function(_corvane_links target pattern out)
  set(seen "")
  set(queue ${target})
  set(found OFF)
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "${pattern}")
      set(found ON)
      break()
    endif()
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${item} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND libs ${interface})
    endif()
    list(APPEND queue ${libs})
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The targets whose usage requirements (include folders, definitions, options) a target compiles
# with: what it links itself, then what each of those passes on to its users, at any depth,
# imported targets included. A library's private dependency reaches its users' link line only
# ($<LINK_ONLY:…>), never their compile line, so it is not followed. Other generator expressions
# are not followed either.
function(_corvane_compile_closure target out)
  set(seen "")
  set(queue "")
  if(TARGET ${target})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND queue ${direct})
      endif()
    endif()
  endif()
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<" OR item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND queue ${interface})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The compile closure of `target` reduced to its imported targets (outside libraries such as Qt's
# modules): what decides which outside headers it can compile, and the definitions they test.
function(_corvane_imported_compile_closure target out)
  _corvane_compile_closure(${target} closure)
  set(imported_only "")
  foreach(item ${closure})
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      list(APPEND imported_only ${item})
    endif()
  endforeach()
  set(${out} ${imported_only} PARENT_SCOPE)
endfunction()

function(_corvane_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _corvane_all_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Compiled C++ targets of ours: libraries and programs with sources of their own.
function(_corvane_compiled target out)
  set(${out} OFF PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    if(source MATCHES "\\.(cpp|cc|cxx)$")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Sources that keep a translation unit of their own in a unity build: each shares a name in its
# anonymous namespace (or a file-level static) with another source of its target.
set(CORVANE_UNITY_SKIP
  agent/src/HttpServer.cpp
  app/credentials/url/src/URLHandler.cpp
  app/profiles/card/src/HalvexView.cpp
  app/profiles/card/src/ProfileInfoView.cpp
  app/root/src/AppLevel.cpp
  app/services/src/RemoteConfigReducer.cpp
  app/services/src/VersionRetirementReducer.cpp
  app/services/tests/ServiceReducerTests.cpp
  app/services/windows/src/VersionRetirementView.cpp
  app/shell/src/SetupEnvironment.cpp
  app/ui/tests/ControlGalleryTests.cpp
  architecture/tests/LifecycleTests.cpp
  architecture/tests/PathTests.cpp
  enclave/src/Enclave.cpp
  enclave/tests/certificates_test.cpp
  halvex/probes/src/Halvex.cpp
  platform/codesign/src/Verify.cpp
  platform/device/src/LocalAuthentication.cpp
  platform/device/src/PowerSupply.cpp
  platform/security/tests/store_trust_test.cpp
  shared/install/src/HelperProtocol.cpp
  shared/src/FlowType.cpp)

# Stops the configure step when `target` would get a precompiled header made with an outside
# library (its include folders and the definitions its headers test) that the target itself does
# not compile with: such a header is refused by the compiler (-Winvalid-pch) and its text is then
# parsed without the library's folders, which fails in one kind of tree and not another.
function(_corvane_check_pch_fits target donor target_compiles_with)
  _corvane_imported_compile_closure(${donor} donor_compiles_with)
  set(missing "")
  foreach(item ${donor_compiles_with})
    if(NOT item IN_LIST target_compiles_with)
      list(APPEND missing ${item})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "The precompiled header of ${donor} does not fit ${target}: the header is "
      "made with ${missing}, which ${target} does not compile with (a library it links may use "
      "it privately). Link it where the target's own code needs it, or set the target's "
      "CORVANE_NO_PCH property.")
  endif()
endfunction()

function(corvane_speed_up_build)
  _corvane_all_targets(${CMAKE_SOURCE_DIR} targets)
  if(CORVANE_UNITY)
    set(skip_paths "")
    foreach(source ${CORVANE_UNITY_SKIP})
      list(APPEND skip_paths ${CMAKE_SOURCE_DIR}/${source})
    endforeach()
    foreach(target ${targets})
      get_target_property(sources ${target} SOURCES)
      get_target_property(target_dir ${target} SOURCE_DIR)
      if(NOT sources)
        continue()
      endif()
      foreach(source ${sources})
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${target_dir})
        if(source IN_LIST skip_paths)
          # The property belongs to the folder that defines the target.
          set_source_files_properties(${source} DIRECTORY ${target_dir}
            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endif()
  # In the sanitizer trees the test programs' own code is compiled without optimisation: it
  # takes about a third less time there, and it runs little of the tests' time. The benchmarks'
  # own code too: those trees only build them (figures come from an optimised tree). So are the
  # app libraries in CORVANE_SANITIZER_UNOPTIMISED: the reducers and views whose units the optimiser
  # and the instrumented code generation make the dearest of the tree (-O0 takes 15 to 40 CPU
  # seconds off each, measured unit by unit with clang 19 and AddressSanitizer), while the tests
  # spend little of their time in them. Everything else keeps the tree's -O1: made -O0 as well,
  # the rest of the app gained little, the tree grew by half and the tests ran slower. Precompiled
  # headers (below) match.
  set(test_options "")
  set(unoptimised_targets "")
  if(CORVANE_SANITIZER)
    set(test_options -O0)
    foreach(target ${targets})
      _corvane_compiled(${target} compiled)
      if(NOT compiled)
        continue()
      endif()
      _corvane_links(${target} "^(GTest|benchmark)::" unoptimised)
      if(unoptimised OR target IN_LIST CORVANE_SANITIZER_UNOPTIMISED)
        target_compile_options(${target} PRIVATE ${test_options})
        list(APPEND unoptimised_targets ${target})
      endif()
    endforeach()
  endif()
  if(NOT CORVANE_PCH)
    return()
  endif()
  # The folders found Qt for themselves; the donor lives here.
  find_package(Qt6 QUIET COMPONENTS Widgets)

  set(donor_source ${CMAKE_BINARY_DIR}/corvane_pch.cpp)
  file(WRITE ${donor_source} "// Compiled only to make the tree's precompiled headers.\n")
  # clang reads a precompiled header lazily and instantiates its templates once, in the header
  # (-fpch-instantiate-templates), so there libraries gain from one as well.
  set(for_libraries ${CORVANE_PCH_LIBRARIES})
  set(have_qt OFF)
  if(TARGET Qt6::Widgets)
    set(have_qt ON)
  endif()
  set(have_gtest OFF)
  if(CORVANE_TESTS)
    find_package(GTest QUIET)
    if(GTest_FOUND)
      set(have_gtest ON)
    endif()
  endif()
  if(NOT have_gtest AND NOT for_libraries)
    return()
  endif()
  # Donors are built only when a target reuses them: <name> with the common headers, <name>_qt
  # with Qt's as well.
  function(_corvane_pch_donors name options)
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${donor_source})
    target_compile_options(${name} PRIVATE ${options})
    target_precompile_headers(${name} PRIVATE ${ARGN})
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    corvane_warnings(${name})
    if(have_qt)
      add_library(${name}_qt STATIC EXCLUDE_FROM_ALL ${donor_source})
      target_link_libraries(${name}_qt PRIVATE Qt6::Widgets)
      target_compile_options(${name}_qt PRIVATE ${options})
      target_precompile_headers(${name}_qt PRIVATE ${ARGN} ${CORVANE_PCH_QT_HEADERS})
      set_target_properties(${name}_qt PROPERTIES UNITY_BUILD OFF)
      corvane_warnings(${name}_qt)
    endif()
  endfunction()
  if(for_libraries)
    _corvane_pch_donors(corvane_pch_lib "" ${CORVANE_PCH_HEADERS})
    if(CORVANE_SANITIZER)
      _corvane_pch_donors(corvane_pch_lib_unoptimised "${test_options}" ${CORVANE_PCH_HEADERS})
    endif()
  endif()
  if(have_gtest)
    _corvane_pch_donors(corvane_pch "${test_options}" ${CORVANE_PCH_HEADERS} ${CORVANE_PCH_TEST_HEADERS})
  endif()

  foreach(target ${targets})
    if(target MATCHES "^corvane_pch")
      continue()
    endif()
    _corvane_compiled(${target} compiled)
    if(NOT compiled)
      continue()
    endif()
    get_target_property(skip ${target} CORVANE_NO_PCH)
    if(skip)
      continue()
    endif()
    # Which header a target gets goes by what it compiles with, not by what it links: a library's
    # private Qt dependency reaches its users' link line only, and a Qt header made with Qt's
    # include folders and definitions (QT_NO_DEBUG in an optimised tree) does not fit a unit
    # compiled without them.
    _corvane_imported_compile_closure(${target} compiles_with)
    set(uses_gtest OFF)
    if(have_gtest)
      # A benchmark shares the tests' header, made with their options (the extra headers in it
      # cost nothing where unused).
      foreach(item ${compiles_with})
        if(item MATCHES "^(GTest|benchmark)::")
          set(uses_gtest ON)
        endif()
      endforeach()
    endif()
    if(uses_gtest)
      set(donor corvane_pch)
    elseif(for_libraries)
      set(donor corvane_pch_lib)
      if(target IN_LIST unoptimised_targets)
        set(donor corvane_pch_lib_unoptimised)
      endif()
    else()
      continue()
    endif()
    if(have_qt AND "Qt6::Widgets" IN_LIST compiles_with)
      set(donor ${donor}_qt)
    endif()
    _corvane_check_pch_fits(${target} ${donor} "${compiles_with}")
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endforeach()
endfunction()
