# The app shell's program half, included at the end of this folder's CMakeLists.txt: the view
# controllers, the login items, the dependency record with its own operations and the
# user-interface environment, the application delegate, and the `Corvane` program.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets DBus Test)

# View controllers, window controllers and presentation: the app-wide way screens are shown.
add_library(app_shell_views STATIC src/ViewController.cpp src/WindowPlacement.cpp)
target_include_directories(app_shell_views PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include>)
# The window's position on an X desktop is read from the X server itself (see fitToScreen).
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(app_shell_views PUBLIC Qt6::Widgets PRIVATE PkgConfig::XCB)
corvane_warnings(app_shell_views)

# The agent as a login item: a systemd user unit, else an XDG autostart entry.
add_library(app_shell_login STATIC src/LoginItems.cpp)
target_include_directories(app_shell_login PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include>)
target_link_libraries(app_shell_login PUBLIC Qt6::DBus PRIVATE shared_dbus platform_foundation)
corvane_warnings(app_shell_login)

# The Qt tests share the kit's offscreen test application, and the bus tests their helper.
set(app_shell_test_includes ${CMAKE_SOURCE_DIR}/shared/ui/tests ${CMAKE_SOURCE_DIR}/shared/dbus/tests)

corvane_add_test(NAME app_shell_view_tests
  SOURCES tests/ViewControllerTests.cpp tests/WindowPlacementTests.cpp tests/QtTestMain.cpp
  LIBS app_shell_views)

corvane_add_test(NAME app_shell_login_tests
  SOURCES tests/LoginItemsTests.cpp tests/QtTestMain.cpp
  LIBS app_shell_login shared_dbus Qt6::Widgets
  LAUNCHER dbus-run-session --)

# The main window on a small screen at twice the scale, on a virtual X server of that size.
corvane_add_test(NAME app_shell_window_scale_tests
  SOURCES tests/WindowScaleTests.cpp
  LIBS app_shell_views Qt6::Test
  LAUNCHER xvfb-run -a -s "-screen 0 1440x900x24" env QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=2)

# The whole program on a virtual X server with a real window manager (openbox) and a panel of the
# test's own across the top of the screen: where the main window's first show puts its frame, what
# keys reach under the signing overlay, and how the app ends when asked to quit. Where openbox is
# missing the tests say so and skip. nexalctl stores the profiles the app shows.
if(CORVANE_TESTS AND NOT CORVANE_SANITIZER STREQUAL "thread")
  # An export's code is read off the screen as a camera would read it.
  find_package(ZXing REQUIRED)
  corvane_add_test(NAME app_shell_desktop_tests
    SOURCES tests/DesktopTests.cpp
    LIBS Qt6::Gui Qt6::DBus PkgConfig::XCB ZXing::ZXing
    LAUNCHER xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --
    TIMEOUT 600)
  # Put where an app looks for its agent, it hands the app a page's request and ends it.
  add_executable(app_shell_agent_standin tests/AgentStandIn.cpp)
  target_link_libraries(app_shell_agent_standin PRIVATE shared shared_dbus Qt6::DBus)
  corvane_warnings(app_shell_agent_standin)
  target_compile_definitions(app_shell_desktop_tests PRIVATE
    CORVANE_APP_PROGRAM="$<TARGET_FILE:Corvane>"
    NEXALCTL="$<TARGET_FILE:nexalctl>"
    AGENT_STANDIN="$<TARGET_FILE:app_shell_agent_standin>"
    CORVANE_DESKTOP_WORK="${CMAKE_CURRENT_BINARY_DIR}/desktop"
    CORVANE_DESKTOP_SCREENS="${CMAKE_BINARY_DIR}/screenshots")
  add_dependencies(app_shell_desktop_tests Corvane nexalctl app_shell_agent_standin)
endif()

# The whole program's first show while its profiles' logos are fetched from a server on 127.0.0.1,
# many starts in parallel batches, on a virtual X server with openbox. It reads what the app
# paints through the test hooks.
if(CORVANE_TESTS AND CORVANE_TEST_HOOKS AND NOT CORVANE_SANITIZER STREQUAL "thread")
  corvane_add_test(NAME app_shell_first_show_tests
    SOURCES tests/FirstShowTests.cpp
    LIBS Qt6::Gui PkgConfig::XCB platform_http_testserver
    LAUNCHER xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --
    TIMEOUT 600)
  # Half the apps carry the bundles' typeface, as an installed bundle does; the others draw with
  # the fallback, as a program run from its build folder does.
  include(${CMAKE_SOURCE_DIR}/cmake/Fonts.cmake)
  set(_first_show_fonts "")
  if(CORVANE_FONT_FILES)
    set(_first_show_fonts "${CORVANE_FONTS_DIR}")
  endif()
  target_compile_definitions(app_shell_first_show_tests PRIVATE
    CORVANE_APP_PROGRAM="$<TARGET_FILE:Corvane>"
    NEXALCTL="$<TARGET_FILE:nexalctl>"
    CORVANE_FIRST_SHOW_FONTS="${_first_show_fonts}"
    CORVANE_FIRST_SHOW_WORK="${CMAKE_CURRENT_BINARY_DIR}/first-show")
  add_dependencies(app_shell_first_show_tests Corvane nexalctl)

  # The whole program stopped by SIGTERM while an export runs and a sign-in comes over it, many
  # starts in parallel batches, on a virtual X server with openbox. It reads the export's code
  # and answers the prompt through the test hooks.
  corvane_add_test(NAME app_shell_stop_tests
    SOURCES tests/StopTests.cpp
    LIBS PkgConfig::XCB
    LAUNCHER xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --
    TIMEOUT 600)
  target_compile_definitions(app_shell_stop_tests PRIVATE
    CORVANE_APP_PROGRAM="$<TARGET_FILE:Corvane>"
    NEXALCTL="$<TARGET_FILE:nexalctl>"
    CORVANE_STOP_WORK="${CMAKE_CURRENT_BINARY_DIR}/stop")
  add_dependencies(app_shell_stop_tests Corvane nexalctl)
endif()

# The app proper: the dependency record with its own operations and the user-interface and app
# environments, the application delegate with its status item and main window, one instance per
# session on the bus.
add_library(app_shell_app STATIC
  src/AppDelegate.cpp
  src/AppEnvironment.cpp
  src/LegacyEnvironment.cpp
  src/RootBinding.cpp
  src/Seams.cpp
  src/SingleInstance.cpp
  src/StatusItem.cpp
  src/UIEnvironment.cpp
  src/Updates.cpp
  src/URLRequestCenter.cpp)
target_link_libraries(app_shell_app
  PUBLIC app_shell app_shell_views app_shell_login app_credentials_url app_credentials_core_environment
         app_profiles_camera app_posture app_services app_ui app_ui_menu app_ui_overlays platform_nexal shared shared_dbus
         platform_dispatch_qt platform_update Qt6::Widgets Qt6::DBus
  PRIVATE app_credentials_core app_credentials_prompt app_profiles_camera_service platform_crashreport shared_ui platform_foundation
          platform_http)
# The environment ends a sign-in's local authentication when nobody waits for it any more.
target_link_libraries(app_shell_app PRIVATE app_credentials_localauth)
corvane_warnings(app_shell_app)

# The program: app/Corvane/Corvane, with its Contents/Info.plist beside it.
add_executable(Corvane src/main.cpp)
target_link_libraries(Corvane PRIVATE app_shell_app app_root_binding)
corvane_warnings(Corvane)
set_target_properties(Corvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app/Corvane)
corvane_info_plist(TARGET Corvane)

# Tests of the app half. They run offscreen, each with a private session bus, from a folder of
# their own with the devel channel's Info.plist beside them.
corvane_add_test(NAME app_shell_app_tests
  SOURCES tests/LegacyEnvironmentTests.cpp tests/UIEnvironmentTests.cpp tests/AppDelegateTests.cpp
          tests/QtTestMain.cpp
  LIBS app_shell_app app_credentials_core
  LAUNCHER dbus-run-session --)
# The app's tests draw with the bundles' typeface (pictures of the main window).
include(${CMAKE_SOURCE_DIR}/cmake/Fonts.cmake)
corvane_test_fonts(app_shell_app_tests)
foreach(test app_shell_view_tests app_shell_login_tests app_shell_app_tests)
  if(TARGET ${test})
    target_include_directories(${test} PRIVATE ${app_shell_test_includes})
  endif()
endforeach()
if(TARGET app_shell_app_tests)
  set_target_properties(app_shell_app_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/app_tests)
  corvane_info_plist(TARGET app_shell_app_tests)
endif()

# The app twice on one private bus: the program under test is the app with a small root that
# writes its actions out.
if(CORVANE_TESTS AND NOT CORVANE_SANITIZER STREQUAL "thread")
  add_executable(app_shell_instance_peer tests/InstancePeer.cpp)
  target_link_libraries(app_shell_instance_peer PRIVATE app_shell_app app_credentials_core)
  corvane_warnings(app_shell_instance_peer)
  set_target_properties(app_shell_instance_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/peer)
  corvane_info_plist(TARGET app_shell_instance_peer)
endif()
corvane_add_test(NAME app_shell_instance_tests
  SOURCES tests/InstanceTests.cpp
  LIBS Qt6::Core
  LAUNCHER dbus-run-session --)
if(TARGET app_shell_instance_tests)
  target_compile_definitions(app_shell_instance_tests PRIVATE PEER_PATH="$<TARGET_FILE:app_shell_instance_peer>")
  add_dependencies(app_shell_instance_tests app_shell_instance_peer)
endif()

# The updater against a signed feed over TLS on 127.0.0.1 (the platform updater's test feed), with
# the retirement notice whose "Update" leads to it.
corvane_add_test(NAME app_shell_update_tests
  SOURCES tests/UpdateTests.cpp tests/QtTestMain.cpp
  LIBS app_shell_app app_services_windows app_services_reducers platform_codesign platform_http_testserver Qt6::Test
  LABELS app_shell)
if(TARGET app_shell_update_tests)
  get_property(_update_key GLOBAL PROPERTY CORVANE_SIGNING_KEY_FILE)
  target_compile_definitions(app_shell_update_tests PRIVATE CORVANE_TEST_SIGNING_KEY="${_update_key}"
                             CORVANE_CONFIG_DIR="${CMAKE_SOURCE_DIR}/config")
  target_include_directories(app_shell_update_tests PRIVATE ${app_shell_test_includes}
                             ${CMAKE_SOURCE_DIR}/platform/update/tests)
  set_target_properties(app_shell_update_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/update_tests)
  corvane_info_plist(TARGET app_shell_update_tests)
  # Its pictures of the offer and the messages in the bundles' typeface.
  corvane_test_fonts(app_shell_update_tests)
endif()
