# Recovery of a web server resource in a private cluster: the real process
# monitor, resource group manager, store and agent programs on a private
# Apache instance.
add_library(recovery_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/recovery_fixture.cc)
target_link_libraries(recovery_fixture PUBLIC orva bench_support)
target_include_directories(recovery_fixture PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(recovery_fixture PUBLIC
  RECOVERY_BENCH_ORVA="$<TARGET_FILE:orva_admin>"
  RECOVERY_BENCH_TENDCTL="$<TARGET_FILE:tendctl>"
  RECOVERY_BENCH_LIMITEXEC="$<TARGET_FILE:limitexec>"
  RECOVERY_BENCH_ORVAD="$<TARGET_FILE:orvad>"
  RECOVERY_BENCH_METHODS="$<TARGET_FILE_DIR:apache_probe>"
  RECOVERY_BENCH_SOURCE="${PROJECT_SOURCE_DIR}")
add_dependencies(recovery_fixture orva_admin tendctl limitexec orvad apache_probe
  apache_pmf_action apache_svc_start apache_svc_stop apache_validate apache_update
  apache_monitor_start apache_monitor_stop)

target_compile_definitions(recovery_fixture PUBLIC RECOVERY_BENCH_HTTPD="/usr/sbin/apache2")
foreach(name kill_recovery hang_recovery restart_recovery giveover_recovery)
  add_executable(${name}_bench ${CMAKE_CURRENT_LIST_DIR}/${name}_bench.cc)
  target_link_libraries(${name}_bench PRIVATE recovery_fixture)
endforeach()

# What a RESTART cannot leave out, by itself.  method_table_only is linked as
# the method programs are, so that its start costs what theirs does.
add_executable(method_table_only ${CMAKE_CURRENT_LIST_DIR}/method_table_only.cc)
target_link_libraries(method_table_only PRIVATE apache)
if(NOT VELA_SANITIZE)
  target_link_options(method_table_only PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
endif()
add_executable(restart_floor_bench ${CMAKE_CURRENT_LIST_DIR}/restart_floor_bench.cc)
target_link_libraries(restart_floor_bench PRIVATE recovery_fixture)
target_compile_definitions(restart_floor_bench PRIVATE
  RECOVERY_BENCH_TABLE_ONLY="$<TARGET_FILE:method_table_only>")
add_dependencies(restart_floor_bench method_table_only)
