#!/usr/bin/env bash
# The test command: installs what is missing, builds the project twice (a
# normal build and one under AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs the whole suite in both.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" || exit 1
# shellcheck source=scripts/syslog.sh
source "$here/scripts/syslog.sh"

jobs=$(nproc)
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
}

configure_and_build "$here/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
configure_and_build "$here/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DVELA_SANITIZE=ON \
  -DVELA_BUILD_BENCH=OFF || exit 1
# The TLS module linked with OpenSSL's static libraries (an opt-in build):
# only what its tests need.
static_tls_tests=(apache_tls_test apache_check_test apache_check_programs_test)
cmake -S "$here" -B "$here/build/static-tls" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELA_STATIC_OPENSSL=ON -DVELA_BUILD_BENCH=OFF >/dev/null || exit 1
cmake --build "$here/build/static-tls" -j "$jobs" --target src/cmd/ha-services/apache/all \
  "${static_tls_tests[@]}" orva_admin tendctl limitexec || exit 1

vela_syslog_start "$here/build/release"
trap vela_syslog_stop EXIT

status=0
echo "== tests (release build)"
ctest --test-dir "$here/build/release" -j "$jobs" --output-on-failure || status=1
echo "== TLS tests (the TLS module with OpenSSL's static libraries)"
ctest --test-dir "$here/build/static-tls" -j "$jobs" \
  -R "^($(IFS='|'; echo "${static_tls_tests[*]}")):" --output-on-failure ||
  status=1
echo "== tests (sanitizer build)"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$here/build/sanitize" -j "$jobs" --output-on-failure || status=1
echo "== fuzz harnesses (smoke run over the saved corpus)"
"$here/scripts/fuzz.sh" --smoke || status=1
exit $status
