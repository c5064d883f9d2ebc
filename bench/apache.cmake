# Validation of a web server resource with 64 Port_list entries.
add_executable(apache_bench ${CMAKE_CURRENT_LIST_DIR}/apache_bench.cc)
target_link_libraries(apache_bench PRIVATE bench_support apache vela)
target_compile_definitions(apache_bench PRIVATE
  VELA_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  VELA_BENCH_ORVA="$<TARGET_FILE:orva_admin>")
add_dependencies(apache_bench orva_admin)
