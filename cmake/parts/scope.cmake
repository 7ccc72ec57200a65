# Loopback streaming through the page's fetch family against curl -N (prints, never asserts).
add_executable(bench_http_stream EXCLUDE_FROM_ALL bench/http_stream_bench.cpp)
target_include_directories(bench_http_stream PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_http_stream PRIVATE vantor_core)

# One read and one listing of the page's file commands below a folder grant (prints, never asserts).
add_executable(bench_fs_read EXCLUDE_FROM_ALL bench/fs_read_bench.cpp)
target_link_libraries(bench_fs_read PRIVATE vantor_core)
