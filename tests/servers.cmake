# Servers other than InfluxDB 1.x, credentials in headers, and the example
# agent against real servers; each program starts its servers in a private
# network namespace (in-netns.sh), which stops any it leaves running.
set(IC_SERVER_TEST_DEFINITIONS IC_SOURCE_DIR="${PROJECT_SOURCE_DIR}" IC_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
if(NOT IC_GZIP)
  list(APPEND IC_SERVER_TEST_DEFINITIONS IC_NO_GZIP)
endif()
if(TARGET agent)
  list(APPEND IC_SERVER_TEST_DEFINITIONS IC_AGENT_PATH="$<TARGET_FILE:agent>")
endif()

foreach(suite victoria influx_auth)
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

# Through a real HTTP proxy (tinyproxy) in front of influxd, plain and HTTPS,
# and in front of recording peers; the proxies stopped by in-netns.sh too.
if(IC_HTTPS)
  add_executable(proxy_servers_tests proxy_servers_test.cpp)
  target_link_libraries(proxy_servers_tests PRIVATE ic OpenSSL::SSL OpenSSL::Crypto GTest::gtest GTest::gmock
    Threads::Threads)
  target_include_directories(proxy_servers_tests PRIVATE ${PROJECT_SOURCE_DIR}/ic)
  target_compile_definitions(proxy_servers_tests PRIVATE ${IC_SERVER_TEST_DEFINITIONS})
  target_compile_options(proxy_servers_tests PRIVATE ${IC_WARNINGS})
  add_test(NAME proxy_servers_tests COMMAND ${IC_IN_NETNS} $<TARGET_FILE:proxy_servers_tests>)
  set_tests_properties(proxy_servers_tests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "IC_NETNS_STATE_DIR=${CMAKE_CURRENT_BINARY_DIR}/netns-state")
endif()
