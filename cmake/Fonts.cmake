# The app's typeface files, fetched by scripts/setup into third_party/fonts (Overpass and Overpass
# Mono, with their licence, OFL.txt). Builds without them work: the views then use Open Sans.
include_guard(GLOBAL)

set(CORVANE_FONTS_DIR ${CMAKE_SOURCE_DIR}/third_party/fonts CACHE PATH
    "Folder with the Overpass TTF files and OFL.txt that the bundles carry")
# Globbed once per configure and kept in the cache, so every folder that includes this file sees
# the same list (the include guard runs the glob in the first folder only).
file(GLOB _corvane_font_files CONFIGURE_DEPENDS ${CORVANE_FONTS_DIR}/*.ttf)
if(_corvane_font_files AND EXISTS ${CORVANE_FONTS_DIR}/OFL.txt)
  list(APPEND _corvane_font_files ${CORVANE_FONTS_DIR}/OFL.txt)
else()
  set(_corvane_font_files "")
  message(STATUS "No Overpass fonts in ${CORVANE_FONTS_DIR} (run scripts/setup): the bundles carry none")
endif()
set(CORVANE_FONT_FILES "${_corvane_font_files}" CACHE INTERNAL "The font files the bundles carry")

# corvane_copy_fonts(OUTPUT <stamp> DESTINATION <folder>)
# Copies the font files, unchanged, into <folder> (made when missing) and touches <stamp>; with no
# font files it only makes the stamp.
function(corvane_copy_fonts)
  cmake_parse_arguments(F "" "OUTPUT;DESTINATION" "" ${ARGN})
  set(copy "")
  if(CORVANE_FONT_FILES)
    set(copy COMMAND ${CMAKE_COMMAND} -E make_directory ${F_DESTINATION}
             COMMAND ${CMAKE_COMMAND} -E copy ${CORVANE_FONT_FILES} ${F_DESTINATION}/)
  endif()
  add_custom_command(OUTPUT ${F_OUTPUT}
    ${copy}
    COMMAND ${CMAKE_COMMAND} -E touch ${F_OUTPUT}
    DEPENDS ${CORVANE_FONT_FILES}
    COMMENT "Copying the fonts into ${F_DESTINATION}"
    VERBATIM)
endfunction()

# corvane_test_fonts(<test target>...)
# Lets the test programs' offscreen application (QtTestApp.h) load the font files, so their
# pictures show the bundles' typeface; nothing when the files are missing.
function(corvane_test_fonts)
  if(NOT CORVANE_FONT_FILES)
    return()
  endif()
  foreach(target ${ARGN})
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE CORVANE_TEST_FONTS_DIR="${CORVANE_FONTS_DIR}")
    endif()
  endforeach()
endfunction()
