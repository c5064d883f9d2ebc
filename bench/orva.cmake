# The cluster store: a method's whole table construction through the API.
if(benchmark_FOUND)
  add_executable(orva_bench ${CMAKE_CURRENT_LIST_DIR}/orva_bench.cc)
  target_link_libraries(orva_bench PRIVATE bench_support orva benchmark::benchmark)
  target_compile_definitions(orva_bench PRIVATE
    ORVA_BENCH_TYPES="${PROJECT_SOURCE_DIR}/platform/orva/types")
endif()
