# Several servers (ic_add_server, ic_servers) against real ones that each
# program starts in its private network namespace (in-netns.sh), which stops
# any it leaves running: a pair of influxd (failover, and every line to both
# through an outage of one), three VictoriaMetrics nodes spread over, and
# vmauth in front of two.
foreach(suite influx_pair victoria_nodes)
  add_executable(${suite}_tests ${suite}_test.cpp)
  target_link_libraries(${suite}_tests PRIVATE ic GTest::gtest GTest::gmock Threads::Threads)
  target_include_directories(${suite}_tests PRIVATE ${PROJECT_SOURCE_DIR}/ic)
  target_compile_definitions(${suite}_tests PRIVATE IC_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    IC_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  target_compile_options(${suite}_tests PRIVATE ${IC_WARNINGS})
  add_test(NAME ${suite}_tests COMMAND ${IC_IN_NETNS} $<TARGET_FILE:${suite}_tests>)
  set_tests_properties(${suite}_tests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "IC_NETNS_STATE_DIR=${CMAKE_CURRENT_BINARY_DIR}/netns-state")
endforeach()
