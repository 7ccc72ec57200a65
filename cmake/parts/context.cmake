# Start-up cost of the application context and its permission catalog
# (prints figures, never asserts).
add_executable(bench_context_startup EXCLUDE_FROM_ALL bench/context_startup_bench.cpp)
target_link_libraries(bench_context_startup PRIVATE vantor_core vantor_assets)
