# The model download tests drive vantor-harness as a child process.
add_dependencies(vantor-tests vantor-harness)

# Download and hashing figures against curl and sha256sum (prints, never asserts).
add_executable(bench_model_download EXCLUDE_FROM_ALL bench/model_download_bench.cpp)
target_include_directories(bench_model_download PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_model_download PRIVATE vantor_core)
target_compile_definitions(bench_model_download PRIVATE VANTOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
