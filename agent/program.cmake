# The corvane-agent program, laid inside the app's bundle as
# app/Corvane/Contents/LoginItems/CorvaneAgent/corvane-agent with its own Contents/Info.plist.
find_package(Qt6 REQUIRED COMPONENTS Core DBus)

add_library(agent_live STATIC src/System.cpp src/AgentBus.cpp src/LiveEnvironment.cpp)
target_link_libraries(agent_live
  PUBLIC agent_core shared_dbus platform_log Qt6::Core Qt6::DBus
  PRIVATE platform_crashreport platform_foundation shared_install)
corvane_warnings(agent_live)

set(CORVANE_AGENT_DIR ${CMAKE_BINARY_DIR}/app/Corvane/Contents/LoginItems/CorvaneAgent)
add_executable(corvane_agent src/main.cpp)
target_link_libraries(corvane_agent PRIVATE agent_live platform_dispatch_qt platform_http)
corvane_warnings(corvane_agent)
set_target_properties(corvane_agent PROPERTIES
  OUTPUT_NAME corvane-agent
  RUNTIME_OUTPUT_DIRECTORY ${CORVANE_AGENT_DIR})
corvane_info_plist(TARGET corvane_agent)
# Building the app lays its agent inside it.
if(TARGET Corvane)
  add_dependencies(Corvane corvane_agent)
endif()

corvane_add_test(NAME agent_system_tests
  SOURCES tests/SystemTests.cpp
  LIBS agent_live
  LABELS agent)

# The program end to end on a private bus per test, beside a fake app (a test program that owns
# the app's bus name and answers from a script). The stress test also runs in the sanitizer trees,
# with the agent and the stand-in built in each.
if(CORVANE_TESTS)
  add_executable(agent_fake_app tests/FakeApp.cpp)
  target_link_libraries(agent_fake_app PRIVATE shared shared_dbus Qt6::Core Qt6::DBus)
  corvane_warnings(agent_fake_app)
endif()
corvane_add_test(NAME agent_integration_tests
  SOURCES tests/IntegrationTests.cpp
  LIBS agent_live platform_http_testserver platform_foundation
  LABELS agent
  LAUNCHER dbus-run-session --)
if(TARGET agent_integration_tests)
  target_compile_definitions(agent_integration_tests PRIVATE
    CORVANE_AGENT_PROGRAM="$<TARGET_FILE:corvane_agent>"
    CORVANE_FAKE_APP_PROGRAM="$<TARGET_FILE:agent_fake_app>")
  add_dependencies(agent_integration_tests corvane_agent agent_fake_app)
endif()

corvane_add_test(NAME agent_stress_tests
  SOURCES tests/StressTests.cpp
  LIBS agent_live platform_http_testserver platform_foundation
  LABELS agent
  LAUNCHER dbus-run-session --
  TIMEOUT 120
  TSAN
  RUN_SERIAL)
if(TARGET agent_stress_tests)
  target_compile_definitions(agent_stress_tests PRIVATE
    CORVANE_AGENT_PROGRAM="$<TARGET_FILE:corvane_agent>"
    CORVANE_FAKE_APP_PROGRAM="$<TARGET_FILE:agent_fake_app>"
    CORVANE_SOURCE_TREE="${CMAKE_SOURCE_DIR}/")
  add_dependencies(agent_stress_tests corvane_agent agent_fake_app)
endif()

# The agent asking the session bus to start the app (a bus of the test's own, with the app's
# activation file), beside the same bundle copy as the program tests; and the agent as the app's
# login item under a user service manager of the test's own, where one can run.
corvane_add_test(NAME agent_activation_tests
  SOURCES tests/ActivationTests.cpp
  LIBS agent_live platform_http_testserver platform_foundation app_shell_login
  LABELS agent)
if(TARGET agent_activation_tests)
  target_compile_definitions(agent_activation_tests PRIVATE
    CORVANE_AGENT_PROGRAM="$<TARGET_FILE:corvane_agent>"
    CORVANE_FAKE_APP_PROGRAM="$<TARGET_FILE:agent_fake_app>")
  add_dependencies(agent_activation_tests corvane_agent agent_fake_app)
endif()
