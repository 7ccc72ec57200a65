# The managed llama-server: the fake companion program used by every test
# that starts a model server, the port-bound runtime tests and the benchmark.

add_executable(fake-llama-server tests/fake-llama-server/fake_llama_server.cpp)
target_link_libraries(fake-llama-server PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
# The program looks for its companion beside itself: the fake sits in the
# build folder next to vantor, vantor-test and vantor-harness.
set_target_properties(fake-llama-server PROPERTIES
  OUTPUT_NAME llama-server
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(vantor-harness fake-llama-server)
add_dependencies(vantor-tests fake-llama-server)

# Tests that listen on or start a server at 127.0.0.1:18080. They run one at
# a time, and never beside another test that holds the port.
file(GLOB RUNTIME_PORT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/runtime/*.cpp)
add_executable(vantor-runtime-tests ${RUNTIME_PORT_TESTS})
target_include_directories(vantor-runtime-tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vantor-runtime-tests PRIVATE vantor_core GTest::gtest GTest::gtest_main)
target_compile_definitions(vantor-runtime-tests PRIVATE
  VANTOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VANTOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(vantor-runtime-tests fake-llama-server vantor-harness)
gtest_discover_tests(vantor-runtime-tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 RESOURCE_LOCK port18080)

add_executable(bench_runtime_start bench/runtime_start.cpp)
target_link_libraries(bench_runtime_start PRIVATE vantor_core)
target_compile_definitions(bench_runtime_start PRIVATE VANTOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_runtime_start fake-llama-server)
