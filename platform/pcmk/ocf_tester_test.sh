#!/usr/bin/env bash
# The OCF agent against ocf-tester, the conformance suite of the resource
# agents package: meta-data against the OCF DTD, validate-all, probes,
# start, monitor, stop, restart, repeated starts and stops, with a real
# Apache and no cluster (the parameters come from OCF_RESKEY_*).
#
#   ocf_tester_test.sh BUILD SOURCE      (exit 77: ocf-tester is missing)
set -uo pipefail
BUILD=$1
SOURCE=$2
source "$SOURCE/platform/pcmk/cluster/harness.sh"
command -v ocf-tester >/dev/null || pcmk_skip "ocf-tester (package resource-agents) is not installed"
command -v xmllint >/dev/null || pcmk_skip "xmllint (package libxml2-utils) is not installed"

cluster_init
root=$cluster_dir/root
resource=ocft-$$
tendctl=$root/usr/cluster/bin/tendctl
cleanup() {
  if [[ -x $tendctl ]]; then
    VELA_PLATFORM_ROOT=$root "$tendctl" -s "$resource-rg,$resource,0.mon" -w 5 9 >/dev/null 2>&1
    VELA_PLATFORM_ROOT=$root "$tendctl" -s "$resource-rg,$resource,0.svc" -w 5 9 >/dev/null 2>&1
  fi
  [[ -x $cluster_dir/apache/bin/apachectl ]] && "$cluster_dir/apache/bin/apachectl" stop >/dev/null 2>&1
  rm -rf "$cluster_dir"
}
trap cleanup EXIT
make_root "$root"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null)
if [[ -z $port ]]; then
  port=18180
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
fi
"$SOURCE/kit/make-apache-instance" "$cluster_dir/apache" "$port" >/dev/null || fail "no Apache instance"
chmod -R a+rX "$cluster_dir"
export VELA_PLATFORM_ROOT=$root

out=$(ocf-tester -n "$resource" -o Port_list="$port/tcp" -o HostnameList=127.0.0.1 \
  -o Bin_dir="$cluster_dir/apache/bin" -o Confdir_list="$cluster_dir/apache/conf" \
  -o Thorough_probe_interval=1 "$BUILD/ocf/vela/apache" 2>&1)
rc=$?
echo "$out"
[[ $rc -eq 0 ]] || fail "ocf-tester exited with $rc"
grep -q "passed all tests" <<<"$out" || fail "ocf-tester did not pass every test"

# Bad input: a value below the type's limit is a configuration error, and
# nothing is started for it.
rc=0
OCF_RESOURCE_INSTANCE=$resource OCF_RESKEY_Port_list="$port/tcp" OCF_RESKEY_HostnameList=127.0.0.1 \
  OCF_RESKEY_Bin_dir="$cluster_dir/apache/bin" OCF_RESKEY_Confdir_list="$cluster_dir/apache/conf" \
  OCF_RESKEY_Thorough_probe_interval=0 "$BUILD/ocf/vela/apache" start 2>/dev/null || rc=$?
[[ $rc -eq 6 ]] || fail "a probe interval below its limit gave $rc, not 6 (not configured)"
VELA_PLATFORM_ROOT=$root "$tendctl" -q "$resource-rg,$resource,0.svc" && fail "a server was started"
echo "PASS"
