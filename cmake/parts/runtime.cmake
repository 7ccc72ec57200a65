# The test fixture that stands in for the model server in every test that
# starts one, the port-bound runtime tests and the benchmark. The real
# llama-server beside the app is built by runtime-sidecar/build-llama-server.

add_executable(fake-llama-server tests/fake-llama-server/fake_llama_server.cpp)
target_link_libraries(fake-llama-server PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
# The program looks for its companion as llama-server beside itself, so the
# fake lives in a test folder under its own name, where nothing finds it by
# chance; the tests hand its path to vantor-test (VANTOR_TEST_COMPANION) and
# to vantor-harness (--companion).
set(FAKE_LLAMA_SERVER ${CMAKE_BINARY_DIR}/tests/fake-llama-server/fake-llama-server)
set_target_properties(fake-llama-server PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fake-llama-server)
# Build folders made before the fake moved still hold it as llama-server.
if(EXISTS ${CMAKE_BINARY_DIR}/llama-server)
  file(STRINGS ${CMAKE_BINARY_DIR}/llama-server STALE_FAKE REGEX "build: fake llama-server" LIMIT_COUNT 1)
  if(STALE_FAKE)
    file(REMOVE ${CMAKE_BINARY_DIR}/llama-server)
  endif()
endif()
add_dependencies(vantor-harness fake-llama-server)
add_dependencies(vantor-tests fake-llama-server)

# Tests that listen on or start a server at 127.0.0.1:18080. They run one at
# a time, and never beside another test that holds the port.
file(GLOB RUNTIME_PORT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/runtime/*.cpp)
add_executable(vantor-runtime-tests ${RUNTIME_PORT_TESTS})
target_include_directories(vantor-runtime-tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vantor-runtime-tests PRIVATE vantor_core GTest::gtest GTest::gtest_main)
target_compile_definitions(vantor-runtime-tests PRIVATE
  VANTOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VANTOR_BINARY_DIR="${CMAKE_BINARY_DIR}"
  FAKE_LLAMA_SERVER="${FAKE_LLAMA_SERVER}")
add_dependencies(vantor-runtime-tests fake-llama-server vantor-harness)
# The timeout is a safety limit: the real server's test waits up to several
# minutes in all for start, load and answer on a busy machine.
gtest_discover_tests(vantor-runtime-tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 RESOURCE_LOCK port18080)

add_executable(bench_runtime_start bench/runtime_start.cpp)
target_link_libraries(bench_runtime_start PRIVATE vantor_core)
target_compile_definitions(bench_runtime_start PRIVATE FAKE_LLAMA_SERVER="${FAKE_LLAMA_SERVER}"
  VANTOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VANTOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_runtime_start fake-llama-server)
