# The fault monitor's probe evaluation over a full window.
if(benchmark_FOUND)
  add_executable(fm_bench ${CMAKE_CURRENT_LIST_DIR}/fm_bench.cc)
  target_link_libraries(fm_bench PRIVATE vela benchmark::benchmark)
endif()
