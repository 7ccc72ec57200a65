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

# libFuzzer target for the DOCX extraction. g++ has no libFuzzer, so it is
# built with clang when one is installed, from the same sources the library
# uses (the extraction core is kept free of std::expected for this). CTest
# runs it for a bounded number of inputs over a seed corpus made at test time.
find_program(DOCS_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
if(DOCS_CLANGXX)
  set(DOCS_FUZZ_SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fuzz/docx_extract_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/documents/docx_extract_core.cpp
    ${CMAKE_SOURCE_DIR}/src/documents/xml_reader.cpp
    ${CMAKE_SOURCE_DIR}/src/util/text.cpp)
  set(DOCS_FUZZ_BIN ${CMAKE_BINARY_DIR}/fuzz/docx-extract-fuzz)
  add_custom_command(
    OUTPUT ${DOCS_FUZZ_BIN}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${DOCS_CLANGXX} -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined
            -I${CMAKE_SOURCE_DIR}/src ${LIBZIP_CFLAGS} ${DOCS_FUZZ_SOURCES}
            -o ${DOCS_FUZZ_BIN} ${LIBZIP_LDFLAGS} -lfmt
    DEPENDS ${DOCS_FUZZ_SOURCES}
            ${CMAKE_SOURCE_DIR}/src/documents/docx_extract_core.hpp
            ${CMAKE_SOURCE_DIR}/src/documents/xml_reader.hpp
    COMMENT "Building the DOCX fuzz target with clang"
    VERBATIM)
  add_custom_target(docx-extract-fuzz ALL DEPENDS ${DOCS_FUZZ_BIN})

  add_executable(docx-fuzz-seeds EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/fuzz/docx_fuzz_seeds.cpp)
  target_include_directories(docx-fuzz-seeds PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(docx-fuzz-seeds PRIVATE PkgConfig::LIBZIP)
  add_dependencies(docx-extract-fuzz docx-fuzz-seeds)

  set(DOCS_FUZZ_CORPUS ${CMAKE_BINARY_DIR}/docx-fuzz-corpus)
  set(DOCS_FUZZ_WIDE_CORPUS ${CMAKE_BINARY_DIR}/docx-fuzz-wide-corpus)
  add_test(NAME docx_fuzz_seeds
    COMMAND $<TARGET_FILE:docx-fuzz-seeds> ${DOCS_FUZZ_CORPUS} ${DOCS_FUZZ_WIDE_CORPUS})
  set_tests_properties(docx_fuzz_seeds PROPERTIES FIXTURES_SETUP docx_fuzz_corpus)
  # A fixed seed: every run tries the same inputs (a slower machine a prefix
  # of them in the timed run), so a CI run passes or fails as it did here.
  add_test(NAME docx_extract_fuzz
    COMMAND ${DOCS_FUZZ_BIN} -seed=1 -runs=50000 -max_len=16384 -timeout=10 -rss_limit_mb=2048 ${DOCS_FUZZ_CORPUS})
  set_tests_properties(docx_extract_fuzz PROPERTIES FIXTURES_REQUIRED docx_fuzz_corpus TIMEOUT 600)
  # Archives with large directories need long inputs; a minute of them.
  add_test(NAME docx_extract_fuzz_wide
    COMMAND ${DOCS_FUZZ_BIN} -seed=1 -max_total_time=60 -max_len=4000000 -timeout=20 -rss_limit_mb=2048
            ${DOCS_FUZZ_WIDE_CORPUS})
  set_tests_properties(docx_extract_fuzz_wide PROPERTIES FIXTURES_REQUIRED docx_fuzz_corpus TIMEOUT 300)
endif()

# Benchmarks: they print figures and assert nothing.
add_executable(docx-extract-bench ${CMAKE_SOURCE_DIR}/bench/docx_extract_bench.cpp)
target_include_directories(docx-extract-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(docx-extract-bench PRIVATE vantor_core)

add_executable(docx-import-bench ${CMAKE_SOURCE_DIR}/bench/docx_import_bench.cpp)
target_include_directories(docx-import-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(docx-import-bench PRIVATE vantor_core)
