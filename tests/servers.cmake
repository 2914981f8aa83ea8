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

foreach(suite victoria influx_auth keepalive_servers unix_socket_servers)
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
# The README's agent that takes https_proxy and no_proxy is built from the
# README itself, as it shows it, for the tests to run.
if(IC_HTTPS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
  file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
  string(FIND "${readme}" "### Through an HTTP proxy" at)
  string(SUBSTRING "${readme}" ${at} -1 readme)
  if(at LESS 0 OR NOT readme MATCHES "```c\n(#include <stdio.h>[^`]*)```")
    message(FATAL_ERROR "README.md: no proxy agent in its section \"Through an HTTP proxy\"")
  endif()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_proxy_agent.c.new "${CMAKE_MATCH_1}")
  configure_file(${CMAKE_CURRENT_BINARY_DIR}/readme_proxy_agent.c.new ${CMAKE_CURRENT_BINARY_DIR}/readme_proxy_agent.c
    COPYONLY)
  add_executable(readme_proxy_agent ${CMAKE_CURRENT_BINARY_DIR}/readme_proxy_agent.c)
  set_target_properties(readme_proxy_agent PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(readme_proxy_agent PRIVATE ${IC_WARNINGS} -pedantic)
  target_link_libraries(readme_proxy_agent PRIVATE ic)

  add_executable(proxy_servers_tests proxy_servers_test.cpp)
  target_link_libraries(proxy_servers_tests PRIVATE ic OpenSSL::SSL OpenSSL::Crypto GTest::gtest GTest::gmock
    Threads::Threads)
  target_include_directories(proxy_servers_tests PRIVATE ${PROJECT_SOURCE_DIR}/ic)
  target_compile_definitions(proxy_servers_tests PRIVATE ${IC_SERVER_TEST_DEFINITIONS}
    IC_README_AGENT="$<TARGET_FILE:readme_proxy_agent>")
  add_dependencies(proxy_servers_tests readme_proxy_agent)
  target_compile_options(proxy_servers_tests PRIVATE ${IC_WARNINGS})
  add_test(NAME proxy_servers_tests COMMAND ${IC_IN_NETNS} $<TARGET_FILE:proxy_servers_tests>)
  set_tests_properties(proxy_servers_tests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "IC_NETNS_STATE_DIR=${CMAKE_CURRENT_BINARY_DIR}/netns-state")
endif()
