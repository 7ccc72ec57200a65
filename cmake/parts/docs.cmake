# Orlume document store: extra targets.

# The document tests alone, for quick runs while the whole suite is built by
# vantor-tests (which already holds the same files). Not built by default and
# not registered with CTest, so nothing runs twice.
file(GLOB DOCS_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/native/documents/*.cpp)
add_executable(vantor-docs-tests EXCLUDE_FROM_ALL ${DOCS_TESTS})
target_include_directories(vantor-docs-tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vantor-docs-tests PRIVATE vantor_core GTest::gtest GTest::gtest_main)
target_compile_definitions(vantor-docs-tests PRIVATE
  VANTOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VANTOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(vantor-docs-tests vantor-harness)
