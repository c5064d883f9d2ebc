# The action program's whole run against /bin/true.
add_executable(action_bench ${CMAKE_CURRENT_LIST_DIR}/action_bench.cc)
target_link_libraries(action_bench PRIVATE bench_support vela)
target_compile_definitions(action_bench PRIVATE
  VELA_BENCH_ACTION="$<TARGET_FILE:apache_pmf_action>")
