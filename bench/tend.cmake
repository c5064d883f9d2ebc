# The process monitor: time from the death of a tree's last process to the
# start of its action program.
add_executable(tend_bench ${CMAKE_CURRENT_LIST_DIR}/tend_bench.cc)
target_compile_definitions(tend_bench PRIVATE TEND_BENCH_TENDCTL="$<TARGET_FILE:tendctl>")
add_dependencies(tend_bench tendctl)
