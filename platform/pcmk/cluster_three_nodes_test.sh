#!/usr/bin/env bash
# The web server on a real three-node cluster (each node in its own network,
# mount, PID and UTS namespaces, on a bridge of the test's own,
# 10.77.0.0/24): repeated failures make the fault monitor give the group
# over, and the engine brings it up on another node; the node that runs it
# powered off, and the group comes up on the node that is left.
#
#   cluster_three_nodes_test.sh BUILD SOURCE      (exit 77: this machine cannot)
set -uo pipefail
BUILD=$1
SOURCE=$2
source "$SOURCE/platform/pcmk/cluster/harness.sh"
cluster_require
cluster_init
trap cluster_stop EXIT

addr=10.77.0.100
port=8080 # inside the test's own namespaces: no other host shares them
nodes="1:n1:10.77.0.1 2:n2:10.77.0.2 3:n3:10.77.0.3"
switch_start || fail "no bridge"
for n in 1 2 3; do
  make_root "$cluster_dir/root-n$n"
  node_start "n$n" "$n" "10.77.0.$n" "$nodes" "$cluster_dir/root-n$n" || fail "node n$n did not start"
  switch_plug "n$n" "$n" || fail "node n$n is not on the bridge"
done
for n in 1 2 3; do
  # Each node's own copy of the server, at the same path (its private /tmp).
  on "n$n" "$SOURCE/kit/make-apache-instance" /tmp/vela-web "$port" "$addr" >/dev/null ||
    fail "no web server on n$n"
  on "n$n" chmod -R a+rX /tmp/vela-web
done
check "the three nodes come online" wait_for 90 node_online n1 3

# A group name of this run's own: the fault monitor's records in a shared
# system log are told apart by it.
rg=web$$
check "the group is created" web_group n1 "$rg" "$addr" "$port" /tmp/vela-web \
  "<nvpair id='$rg-rs-t' name='Thorough_probe_interval' value='2'/>
   <nvpair id='$rg-rs-rc' name='Retry_count' value='1'/>
   <nvpair id='$rg-rs-ri' name='Retry_interval' value='120'/>"

# The node that runs the group, as the engine says.
where() {
  on n1 crm_resource -W -r "$rg" 2>/dev/null | sed -n 's/.*is running on: \([a-z0-9]*\).*/\1/p' | head -1
}
answers_on() {
  local node=$1
  [[ $(where) == "$node" ]] && answers "$node" "$addr" "$port"
}
runs_somewhere() { [[ -n $(where) ]] && answers "$(where)" "$addr" "$port"; }
check "the group runs and answers" wait_for 90 runs_somewhere
first=$(where)
echo "the group runs on $first"

echo "== repeated failures: the fault monitor gives the group over"
log_mark=0
if [[ -n ${VELA_TEST_SYSLOG:-} && -r $VELA_TEST_SYSLOG ]]; then
  log_mark=$(stat -c %s "$VELA_TEST_SYSLOG")
fi
moved() { local w; w=$(where); [[ -n $w && $w != "$first" ]] && answers "$w" "$addr" "$port"; }
for kill in 1 2 3 4 5 6; do
  pid=$(on "$first" cat /tmp/vela-web/run/httpd.pid 2>/dev/null)
  [[ -n $pid ]] && on "$first" kill -KILL -- "-$pid" 2>/dev/null
  wait_for 4 moved && break
done
check "the group comes up on another node" wait_for 60 moved
second=$(where)
echo "the group moved to $second after $kill kills"
check "the move is a time-limited ban of the first node" \
  bash -c "nsenter -t ${node_init[n1]} -n -m -- cibadmin -Q --xpath \
    \"//rsc_location[@rsc='$rg'][@id='vela-giveover-$rg-on-$first']/rule/date_expression\" >/dev/null"
check "nothing of the group is left on $first" \
  bash -c "! nsenter -t ${node_init[$first]} -n -- ip -o addr show | grep -q '$addr/'"
if [[ -n ${VELA_TEST_SYSLOG:-} && -r $VELA_TEST_SYSLOG ]]; then
  # The move stops the fault monitor that asked for it while its request
  # waits: it never returns from a give-over that was granted.
  fm_log() { tail -c +"$((log_mark + 1))" "$VELA_TEST_SYSLOG" | grep -aF "KX[KOVA.apache,$rg,$rg-rs,apache_probe]"; }
  fm_asked() { fm_log | grep -q 'Issuing failover request.'; }
  check "the fault monitor asked for the give-over" fm_asked
  fm_log | grep -q 'Failover succeeded. Should never get here' &&
    fail "the fault monitor returned from a granted give-over"
  fm_log | grep -q 'Failover attempt failed' && fail "the give-over was reported as failed"
fi

echo "== the node that runs the group is powered off"
n=${second#n}
node_power_off "$second" "$n"
survivor=""
for cand in n1 n2 n3; do
  [[ $cand != "$first" && $cand != "$second" ]] && survivor=$cand
done
elsewhere() { local w; w=$(on "$survivor" crm_resource -W -r "$rg" 2>/dev/null | sed -n 's/.*is running on: \([a-z0-9]*\).*/\1/p' | head -1)
  [[ -n $w && $w != "$second" ]] && answers "$w" "$addr" "$port"; }
check "the group comes up on a node that is left" wait_for 90 elsewhere
echo "PASS"
