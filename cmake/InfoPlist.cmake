# The build configuration written beside each program as Contents/Info.plist.
#
# CORVANE_CHANNEL picks config/<channel>.plist; CORVANE_CONFIG_OVERRIDES may name a property list
# outside the repository whose values replace the channel's (service keys of a release build).
# Both default to the environment variables of the same names.

set(CORVANE_CONFIG_CHANNELS devel rolling staging internal production)
if(DEFINED ENV{CORVANE_CHANNEL} AND NOT "$ENV{CORVANE_CHANNEL}" STREQUAL "")
  set(_corvane_channel_default "$ENV{CORVANE_CHANNEL}")
else()
  set(_corvane_channel_default devel)
endif()
set(CORVANE_CHANNEL "${_corvane_channel_default}" CACHE STRING "Release channel of the build configuration")
set_property(CACHE CORVANE_CHANNEL PROPERTY STRINGS ${CORVANE_CONFIG_CHANNELS})
set(CORVANE_CONFIG_OVERRIDES "$ENV{CORVANE_CONFIG_OVERRIDES}" CACHE FILEPATH
  "Optional property list whose values replace the channel's configuration")

if(NOT CORVANE_CHANNEL IN_LIST CORVANE_CONFIG_CHANNELS)
  message(FATAL_ERROR "CORVANE_CHANNEL is \"${CORVANE_CHANNEL}\"; it must be one of: ${CORVANE_CONFIG_CHANNELS}")
endif()
set(CORVANE_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/../config/${CORVANE_CHANNEL}.plist)
cmake_path(NORMAL_PATH CORVANE_CONFIG_FILE)
if(CORVANE_CONFIG_OVERRIDES AND NOT EXISTS "${CORVANE_CONFIG_OVERRIDES}")
  message(FATAL_ERROR "CORVANE_CONFIG_OVERRIDES names a missing file: ${CORVANE_CONFIG_OVERRIDES}")
endif()

# The rendezvous broker of transfers between two computers names an address only: a user name or
# password in it would be written into every bundle, so the build refuses it (credentials go in
# the broker's settings file, which the README describes).
foreach(_corvane_plist ${CORVANE_CONFIG_FILE} ${CORVANE_CONFIG_OVERRIDES})
  file(READ ${_corvane_plist} _corvane_plist_text)
  string(REGEX MATCH "<key>CORVANE_RENDEZVOUS_URL</key>[ \t\r\n]*<string>([^<]*)</string>" _corvane_found
    "${_corvane_plist_text}")
  set(_corvane_rendezvous "${CMAKE_MATCH_1}")
  if(_corvane_found AND NOT "${_corvane_rendezvous}" STREQUAL "")
    if(NOT _corvane_rendezvous MATCHES "^mqtts?://[^/?#]+/?$")
      message(FATAL_ERROR "CORVANE_RENDEZVOUS_URL in ${_corvane_plist} must be mqtts://host:port (or mqtt:// on loopback)")
    endif()
    if(_corvane_rendezvous MATCHES "^mqtts?://[^/?#]*@")
      message(FATAL_ERROR "CORVANE_RENDEZVOUS_URL in ${_corvane_plist} carries a user name or password; "
        "put the broker's credentials in its settings file instead")
    endif()
  endif()
  # The update feed names the installer that runs next: it comes over https or not at all (the
  # updater refuses any other address at run time too).
  string(REGEX MATCH "<key>CORVANE_UPDATE_FEED_URL</key>[ \t\r\n]*<string>([^<]*)</string>" _corvane_found
    "${_corvane_plist_text}")
  set(_corvane_feed "${CMAKE_MATCH_1}")
  if(_corvane_found AND NOT "${_corvane_feed}" STREQUAL "" AND NOT _corvane_feed MATCHES "^https://[^/?#]+")
    message(FATAL_ERROR "CORVANE_UPDATE_FEED_URL in ${_corvane_plist} must be an https:// address: ${_corvane_feed}")
  endif()
endforeach()

# The keys every program's dictionary holds: the 28 build-configuration keys, in table order, and
# our own analytics and feature-flag endpoints and the updater's feed.
set(CORVANE_CONFIG_KEYS
  XCCONFIG_SENTRY_DSN_MACOS XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS XCCONFIG_UPDATE_URL_MACOS
  XCCONFIG_MENU_TINT XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT XCCONFIG_PRODUCT_NAME_MACOS
  XCCONFIG_LOCAL_WEB_SERVER_BASE_URL XCCONFIG_LOCAL_WEB_SERVER_PATH
  XCCONFIG_CATALOG_FOLDER_NAME_MACOS XCCONFIG_LOCAL_WEB_SERVER_PORTS XCCONFIG_MIGRATED_EXPORT_ADDR
  XCCONFIG_MIGRATED_IMPORT_ADDR XCCONFIG_RETIREMENT_SWITCH_ADDR XCCONFIG_MIXPANEL_TOKEN
  XCCONFIG_APP_VERSION XCCONFIG_APP_BUILD_NUMBER XCCONFIG_APP_FULL_VERSION XCCONFIG_CHANNEL_NAME
  XCCONFIG_DISPLAY_CHANNEL_NAME XCCONFIG_DISPLAY_COLOR_HEX XCCONFIG_DISPLAY_TEXT_COLOR_HEX
  XCCONFIG_APP_URL XCCONFIG_APP_DOWNLOAD_URL XCCONFIG_PRODUCT_DISPLAY_NAME
  XCCONFIG_OPTIMIZELY_SDK_KEY XCCONFIG_IS_INTERNAL_VARIANT XCCONFIG_DEVICE_GATEWAY_URL
  XCCONFIG_URL_SCHEME
  CORVANE_ANALYTICS_URL CORVANE_FEATURE_FLAGS_URL CORVANE_UPDATE_FEED_URL CORVANE_UPDATE_TRUSTED_CERTIFICATES)

# corvane_info_plist(TARGET <program> [KEYS ...] [EXTRA_KEYS ...])
# Writes <folder of the program's binary>/Contents/Info.plist before the program is built, from the
# channel's configuration and the overrides. KEYS replaces the required keys (default
# CORVANE_CONFIG_KEYS); EXTRA_KEYS adds to them. The build fails on a missing key or a value that
# is not a string, naming the key. Needs platform/foundation in the build (it makes the writer).
function(corvane_info_plist)
  cmake_parse_arguments(I "" "TARGET" "KEYS;EXTRA_KEYS" ${ARGN})
  if(NOT I_TARGET OR NOT TARGET ${I_TARGET})
    message(FATAL_ERROR "corvane_info_plist: TARGET names no target (${I_TARGET})")
  endif()
  if(CORVANE_FUZZ)
    return()
  endif()
  if(NOT TARGET corvane_info_plist_tool)
    message(FATAL_ERROR "corvane_info_plist needs platform/foundation: add it to CORVANE_COMPONENTS")
  endif()
  set(keys ${CORVANE_CONFIG_KEYS})
  if(I_KEYS)
    set(keys ${I_KEYS})
  endif()
  list(APPEND keys ${I_EXTRA_KEYS})

  get_target_property(dir ${I_TARGET} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${I_TARGET} BINARY_DIR)
  endif()
  set(out ${dir}/Contents/Info.plist)

  set(arguments --out ${out} --config ${CORVANE_CONFIG_FILE})
  set(depends ${CORVANE_CONFIG_FILE} corvane_info_plist_tool)
  if(CORVANE_CONFIG_OVERRIDES)
    list(APPEND arguments --overrides ${CORVANE_CONFIG_OVERRIDES})
    list(APPEND depends ${CORVANE_CONFIG_OVERRIDES})
  endif()
  foreach(key ${keys})
    list(APPEND arguments --require ${key})
  endforeach()

  # Programs sharing an output folder (the benchmarks) share one file written once, with the
  # same keys; a second writer of it would be a second rule for one output.
  string(MD5 outKey "${out}")
  get_property(writer GLOBAL PROPERTY CORVANE_INFO_PLIST_${outKey})
  if(writer)
    get_property(writerKeys GLOBAL PROPERTY CORVANE_INFO_PLIST_KEYS_${outKey})
    if(NOT writerKeys STREQUAL "${keys}")
      message(FATAL_ERROR "corvane_info_plist: ${I_TARGET} shares ${out} with ${writer} but asks other keys")
    endif()
    add_dependencies(${I_TARGET} ${writer}_info_plist)
    return()
  endif()
  set_property(GLOBAL PROPERTY CORVANE_INFO_PLIST_${outKey} ${I_TARGET})
  set_property(GLOBAL PROPERTY CORVANE_INFO_PLIST_KEYS_${outKey} "${keys}")

  add_custom_command(OUTPUT ${out}
    COMMAND $<TARGET_FILE:corvane_info_plist_tool> ${arguments}
    DEPENDS ${depends}
    COMMENT "Info.plist for ${I_TARGET} (${CORVANE_CHANNEL})"
    VERBATIM)
  add_custom_target(${I_TARGET}_info_plist DEPENDS ${out})
  add_dependencies(${I_TARGET} ${I_TARGET}_info_plist)
endfunction()
