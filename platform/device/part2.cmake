# The device layer's local-authentication stand-in (password status and fingerprint enrolment)
# and the mounted volumes with the devices under them.
target_sources(platform_device PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/LocalAuthentication.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/MountTable.cpp)

corvane_add_test(NAME platform_device_volumes_auth_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/LocalAuthenticationTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/MountTableTests.cpp
  LIBS platform_device)
