# The device layer's readers of the app's posture facts: the battery, the network path, free
# memory, the SMB workgroup and group membership, each over a file reader and a folder lister.
target_sources(platform_device PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/PowerSupply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/NetworkInterfaces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/MemInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SmbConf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Groups.cpp)

corvane_add_test(NAME platform_device_posture_readers_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/PostureReadersTests.cpp
  LIBS platform_device)

corvane_add_fuzz(NAME platform_device_posture_readers_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/PostureReadersFuzz.cpp
  LIBS platform_device
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/platform_device_posture_readers_fuzz)
