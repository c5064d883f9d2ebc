# The health check: HTTP and HTTPS checks against curl, the fault monitor's
# memory while it checks 64 TLS addresses, and the time a hung server takes
# to answer again with the fast-detection settings.
# The floor of the fault monitor's memory with HTTPS checks: plain C with
# the shared SQLite and OpenSSL.
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
add_executable(tls_floor ${CMAKE_CURRENT_LIST_DIR}/tls_floor.c)
target_link_libraries(tls_floor PRIVATE SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto)
add_executable(check_bench ${CMAKE_CURRENT_LIST_DIR}/check_bench.cc)
target_link_libraries(check_bench PRIVATE bench_support apache vela)
target_include_directories(check_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(check_bench PRIVATE
  VELA_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  VELA_BENCH_ORVA="$<TARGET_FILE:orva_admin>"
  VELA_BENCH_TENDCTL="$<TARGET_FILE:tendctl>"
  VELA_BENCH_LIMITEXEC="$<TARGET_FILE:limitexec>"
  VELA_BENCH_ACTION="$<TARGET_FILE:apache_pmf_action>"
  VELA_BENCH_TLS_FLOOR="$<TARGET_FILE:tls_floor>"
  VELA_BENCH_METHODS_DIR="$<TARGET_FILE_DIR:apache_probe>")
add_dependencies(check_bench tls_floor orva_admin tendctl limitexec apache_pmf_action apache_probe
  apache_svc_start apache_svc_stop apache_monitor_start apache_monitor_stop apache_validate
  apache_update)
