# Tests of the call engine, linking the whole engine library.
function(engine_test name)
  add_executable(${name} ${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../support)
  target_link_libraries(${name} PRIVATE engine Gsm::shared GTest::gtest_main)
  if(TARGET test_support)
    target_link_libraries(${name} PRIVATE test_support)
  endif()
  intercom_warnings(${name})
  if(ARGN)
    target_link_options(${name} PRIVATE ${ARGN})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
endfunction()

engine_test(ccommunicator_control_test)
engine_test(ccommunicator_call_test)

# A call engine as a process, for the two-endpoint tests.
add_executable(engine_peer engine_peer.cpp)
target_link_libraries(engine_peer PRIVATE engine Gsm::shared)
intercom_warnings(engine_peer)
