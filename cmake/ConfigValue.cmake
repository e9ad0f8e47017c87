# corvane_config_value(<key> <out variable>): a string of the channel's configuration
# (config/<channel>.plist), for build constants such as the app's identifier. Fails the configure
# when the key is missing or empty.
function(corvane_config_value key out)
  file(READ ${CORVANE_CONFIG_FILE} text)
  string(REGEX MATCH "<key>${key}</key>[ \t\r\n]*<string>([^<]*)</string>" found "${text}")
  if(NOT found OR CMAKE_MATCH_1 STREQUAL "")
    message(FATAL_ERROR "the configuration ${CORVANE_CONFIG_FILE} has no value for ${key}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
