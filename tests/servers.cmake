# Servers other than InfluxDB 1.x, credentials in headers, the example agent
# against real servers, and connections kept between pushes through real
# servers and a proxy; each program starts its servers in a private network
# namespace (in-netns.sh), which stops any it leaves running.
set(IC_SERVER_TEST_DEFINITIONS IC_SOURCE_DIR="${PROJECT_SOURCE_DIR}" IC_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
if(NOT IC_GZIP)
  list(APPEND IC_SERVER_TEST_DEFINITIONS IC_NO_GZIP)
endif()
if(NOT IC_HTTPS)
  list(APPEND IC_SERVER_TEST_DEFINITIONS IC_NO_HTTPS)
endif()
if(TARGET agent)
  list(APPEND IC_SERVER_TEST_DEFINITIONS IC_AGENT_PATH="$<TARGET_FILE:agent>")
endif()

foreach(suite victoria influx_auth keepalive_servers)
  add_executable(${suite}_tests ${suite}_test.cpp)
  target_link_libraries(${suite}_tests PRIVATE ic GTest::gtest GTest::gmock Threads::Threads)
  target_include_directories(${suite}_tests PRIVATE ${PROJECT_SOURCE_DIR}/ic)
  target_compile_definitions(${suite}_tests PRIVATE ${IC_SERVER_TEST_DEFINITIONS})
  target_compile_options(${suite}_tests PRIVATE ${IC_WARNINGS})
  if(TARGET agent)
    add_dependencies(${suite}_tests agent)
  endif()
  add_test(NAME ${suite}_tests COMMAND ${IC_IN_NETNS} $<TARGET_FILE:${suite}_tests>)
  set_tests_properties(${suite}_tests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "IC_NETNS_STATE_DIR=${CMAKE_CURRENT_BINARY_DIR}/netns-state")
endforeach()
