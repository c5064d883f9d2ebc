# The web server probe against curl, and address resolution over a group of
# network resources.
add_executable(net_bench ${CMAKE_CURRENT_LIST_DIR}/net_bench.cc)
target_link_libraries(net_bench PRIVATE bench_support apache vela)
target_compile_definitions(net_bench PRIVATE
  VELA_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The tests' header-only table of the probe.
target_include_directories(net_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
