# Loopback streaming through the page's fetch family against curl -N (prints, never asserts).
add_executable(bench_http_stream EXCLUDE_FROM_ALL bench/http_stream_bench.cpp)
target_include_directories(bench_http_stream PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_http_stream PRIVATE vantor_core)
