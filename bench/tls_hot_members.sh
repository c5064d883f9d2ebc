#!/usr/bin/env bash
# Lists the members of OpenSSL's static libraries whose code a fault monitor
# runs while it checks 64 TLS addresses (check_bench's memory part with a
# P-256 and with an RSA server key, the monitor under valgrind's callgrind),
# in the form the TLS module's link
# reads from apache_tls_hot.txt:
#
#   bench/tls_hot_members.sh BUILD_DIR > src/cmd/ha-services/apache/apache_tls_hot.txt
#
# BUILD_DIR is a release build, built (its check_bench, the agent's programs
# and the TLS module's object).  Needs valgrind.
set -euo pipefail
build=$(cd "${1:?usage: tls_hot_members.sh BUILD_DIR}" && pwd)
programs=$build/src/cmd/ha-services/apache
command -v valgrind >/dev/null || { echo "tls_hot_members: valgrind is not installed" >&2; exit 1; }
[[ -x $build/bench/check_bench && -f $programs/CMakeFiles/apache_tls.dir/apache_tls.c.o ]] ||
  { echo "tls_hot_members: build $build first" >&2; exit 1; }
lib_dir=$(dirname "$(realpath "$(cc -print-file-name=libcrypto.a)")")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The programs, the fault monitor run under callgrind, beside a module
# linked with OpenSSL's static libraries in their own order (the list that
# is made must not depend on the one in use, and callgrind does not tell
# which file code belongs to once the linker script has moved it).
for p in apache_svc_start apache_svc_stop apache_validate apache_update apache_monitor_start \
  apache_monitor_stop; do
  cp "$programs/$p" "$work/"
done
cc -shared -Wl,-z,defs -Wl,--gc-sections \
  -Wl,--version-script="$(dirname "$0")/../src/cmd/ha-services/apache/apache_tls.map" \
  -o "$work/apache_tls.so" "$programs/CMakeFiles/apache_tls.dir/apache_tls.c.o" \
  "$lib_dir/libssl.a" "$lib_dir/libcrypto.a"
cp "$programs/apache_probe" "$work/apache_probe.real"
cat >"$work/apache_probe" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file=$work/callgrind.%p $work/apache_probe.real "\$@" 2>/dev/null
EOF
chmod +x "$work/apache_probe"
# Against a server with a P-256 key, then one with an RSA key.
for key in ec rsa; do
  CHECK_BENCH_KEY=$key CHECK_BENCH_METHODS_DIR=$work "$build/bench/check_bench" memory \
    >"$work/bench.out"
done

# The functions with costs of their own inside the module.  Callgrind names
# an object or function once as "(N) name" and by "(N)" after that, in a
# caller's lines or in a call's.
awk '
  /^c?(ob|fn)=\([0-9]+\)/ {
    call = substr($0, 1, 1) == "c"
    line = call ? substr($0, 2) : $0
    kind = substr(line, 1, 2)
    id = line; sub(/^..=\(/, "", id); sub(/\).*$/, "", id)
    rest = line; sub(/^..=\([0-9]+\) ?/, "", rest)
    if (rest != "") names[kind, id] = rest
    if (call) next
    name = names[kind, id]
    if (kind == "ob") in_module = name ~ /\/apache_tls\.so$/
    else if (in_module) print name
  }' "$work"/callgrind.* | sort -u >"$work/functions"
# Each such function's member (a static function's name may be in several).
echo "# The members of OpenSSL's static libraries that a fault monitor's TLS checks"
echo "# run, placed first in the TLS module; made by bench/tls_hot_members.sh."
for archive in libssl.a libcrypto.a; do
  nm -A --defined-only "$lib_dir/$archive" 2>/dev/null |
    awk -v archive="$archive" 'NR == FNR { wanted[$1] = 1; next }
      ($2 == "t" || $2 == "T") && ($3 in wanted) {
        n = split($1, part, ":")
        if (!seen[part[n - 1]]++) print archive ":" part[n - 1]
      }' "$work/functions" -
done
