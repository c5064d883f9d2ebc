# The property table: vela_initialize and vela_cleanup of a web server
# resource against a real cluster store, also with a growing number of
# proposed properties and a growing Port_list.
if(benchmark_FOUND)
  add_executable(props_bench ${CMAKE_CURRENT_LIST_DIR}/props_bench.cc)
  target_link_libraries(props_bench PRIVATE bench_support vela orva benchmark::benchmark)
  target_compile_definitions(props_bench PRIVATE VELA_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # The tests' header-only argument vector.
  target_include_directories(props_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endif()
