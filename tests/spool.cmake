# The spool (ic_spool). spool_agent is the program the tests run as a child,
# kill and start again: it sets the library up as an agent would and runs
# the steps given on its command line.
add_executable(spool_agent spool_agent.cpp)
target_link_libraries(spool_agent PRIVATE ic)
target_compile_options(spool_agent PRIVATE ${IC_WARNINGS})

# Damaged and foreign files, a kill while the server holds its reply, a full
# disk (a tmpfs in a mount namespace of the test's own: skipped without
# root), two processes on one file, the file's mode, the spool turned off.
add_executable(spool_tests spool_test.cpp)
target_link_libraries(spool_tests PRIVATE ic GTest::gtest GTest::gmock Threads::Threads)
target_include_directories(spool_tests PRIVATE ${PROJECT_SOURCE_DIR}/ic)
target_compile_definitions(spool_tests PRIVATE IC_AGENT_PATH="$<TARGET_FILE:spool_agent>"
  IC_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
target_compile_options(spool_tests PRIVATE ${IC_WARNINGS})
add_dependencies(spool_tests spool_agent)
gtest_discover_tests(spool_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The crash loop: hundreds of kills of the agent, against a server in the
# test that records every body it takes, whether the agent read its answer,
# and refuses now and then; once as it is, once under ic_backoff, and once
# with a second such server under IC_SERVERS_EVERY that refuses every other
# request, each a test of its own so that they run side by side.
add_executable(spool_crash_tests spool_crash_test.cpp)
target_link_libraries(spool_crash_tests PRIVATE GTest::gtest GTest::gmock Threads::Threads)
target_compile_definitions(spool_crash_tests PRIVATE IC_AGENT_PATH="$<TARGET_FILE:spool_agent>"
  IC_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
target_compile_options(spool_crash_tests PRIVATE ${IC_WARNINGS})
add_dependencies(spool_crash_tests spool_agent)
add_test(NAME spool_crash_tests COMMAND spool_crash_tests --gtest_filter=SpoolCrash.EveryReturned*)
add_test(NAME spool_crash_tests.backoff COMMAND spool_crash_tests --gtest_filter=SpoolCrash.UnderBackoff*)
add_test(NAME spool_crash_tests.every COMMAND spool_crash_tests --gtest_filter=SpoolCrash.UnderEvery*)
set_tests_properties(spool_crash_tests spool_crash_tests.backoff spool_crash_tests.every PROPERTIES TIMEOUT 600)
