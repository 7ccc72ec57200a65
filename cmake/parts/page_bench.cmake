# The floor for the page's start-up: the smallest page in a web view set up
# and served as the app's own (bench/page_startup.py runs it).
add_executable(minimal-page-bench ${CMAKE_SOURCE_DIR}/bench/minimal_page.cpp)
target_link_libraries(minimal-page-bench PRIVATE PkgConfig::GTK)
target_include_directories(minimal-page-bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
