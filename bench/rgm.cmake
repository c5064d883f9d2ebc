# Recovery through the resource group managers with a real Apache.
add_executable(rgm_bench ${CMAKE_CURRENT_LIST_DIR}/rgm_bench.cc)
target_link_libraries(rgm_bench PRIVATE bench_support orva)
target_compile_definitions(rgm_bench PRIVATE
  RGM_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  RGM_BENCH_ORVA="$<TARGET_FILE:orva_admin>"
  RGM_BENCH_ORVAD="$<TARGET_FILE:orvad>"
  RGM_BENCH_TENDCTL="$<TARGET_FILE:tendctl>"
  RGM_BENCH_LIMITEXEC="$<TARGET_FILE:limitexec>"
  RGM_BENCH_METHODS="$<TARGET_FILE_DIR:apache_probe>")
add_dependencies(rgm_bench orva_admin orvad tendctl limitexec apache_probe apache_pmf_action)
