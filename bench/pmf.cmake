# The tag status query as a whole (shell plus the process monitor's -q)
# against the real process monitor in a private platform root.
add_executable(pmf_bench ${CMAKE_CURRENT_LIST_DIR}/pmf_bench.cc)
target_link_libraries(pmf_bench PRIVATE vela)
add_dependencies(pmf_bench tendctl)
target_compile_definitions(pmf_bench PRIVATE VELA_BENCH_TENDCTL="$<TARGET_FILE:tendctl>")
