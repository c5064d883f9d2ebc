#!/usr/bin/env bash
# The web server on a real one-node cluster (Corosync on 127.0.0.1 in the
# node's own namespaces, pacemakerd, no fencing): a group of an IPaddr2
# address and the web server started, monitored and stopped through the
# engine; a killed server brought back by the local process monitor with no
# failure for the engine; a changed probe setting applied by a reload; a
# hung server replaced by the fault monitor; a restart request turned into
# the engine's recovery in place.
#
#   cluster_one_node_test.sh BUILD SOURCE      (exit 77: this machine cannot)
set -uo pipefail
BUILD=$1
SOURCE=$2
source "$SOURCE/platform/pcmk/cluster/harness.sh"
cluster_require
cluster_init
trap cluster_stop EXIT

root=$cluster_dir/root
make_root "$root"
node_start n1 1 127.0.0.1 "1:n1:127.0.0.1" "$root" || fail "the node did not start"
# The group's address lives on a link of the node's own (no other host
# shares this network namespace, so a fixed port cannot collide).
on n1 ip link add d0 type veth peer name d1
on n1 ip link set d1 up
on n1 ip addr add 10.77.0.1/24 dev d0
on n1 ip link set d0 up
addr=10.77.0.100
port=8080
"$SOURCE/kit/make-apache-instance" "$cluster_dir/apache" "$port" "$addr" >/dev/null
chmod -R a+rX "$cluster_dir"
pidfile=$cluster_dir/apache/run/httpd.pid
tendctl=$root/usr/cluster/bin/tendctl
server_pid() { cat "$pidfile" 2>/dev/null; }

check "the node comes online" wait_for 60 node_online n1

# A group name of this run's own: the fault monitor's records in a shared
# system log are told apart by it, and only what this run logged is read.
rg=web$$
rs=$rg-rs
log_mark=0
[[ -n ${VELA_TEST_SYSLOG:-} && -r $VELA_TEST_SYSLOG ]] && log_mark=$(stat -c %s "$VELA_TEST_SYSLOG")

echo "== start through the engine"
check "the group is created" web_group n1 $rg "$addr" "$port" "$cluster_dir/apache" \
  "<nvpair id='$rs-t' name='Thorough_probe_interval' value='1'/>
   <nvpair id='$rs-pt' name='Probe_timeout' value='2'/>
   <nvpair id='$rs-rc' name='Retry_count' value='10'/>"
check "the server answers" wait_for 60 answers n1 "$addr" "$port"
check "the engine runs the group on n1" \
  bash -c "nsenter -t ${node_init[n1]} -n -m -- crm_resource -W -r $rg 2>&1 | grep -q 'running on: n1'"
tag_known() { env VELA_PLATFORM_ROOT="$root" "$tendctl" -q "$rg,$rs,0.$1"; }
check "the server's process-monitor tag is known" wait_for 20 tag_known svc
check "the fault monitor's tag is known" wait_for 20 tag_known mon
status_is() {
  on n1 crm_attribute -N n1 -l reboot -n $rs-status -G -q 2>/dev/null | grep -q "^$1"
}
check "the status shows in the node attributes" wait_for 20 status_is ONLINE

echo "== kill -9 of the server tree: the process monitor restarts it"
old=$(server_pid)
on n1 kill -KILL -- "-$old"
restarted() { local p; p=$(server_pid); [[ -n $p && $p != "$old" ]] && answers n1 "$addr" "$port"; }
check "the server answers again with a new process" wait_for 10 restarted
sleep 5 # two engine monitors and more
[[ $(fail_count n1 $rs n1) == 0 ]] || fail "the engine recorded a failure after the kill"
on n1 crm_mon -1 --output-as xml | grep -q '<failure ' && fail "crm_mon lists a failed action"

echo "== a changed probe setting: read afresh by a reload, the server untouched"
before=$(server_pid)
on n1 crm_resource -r $rs --set-parameter Thorough_probe_interval --parameter-value 3 >/dev/null ||
  fail "the parameter cannot be set"
reloaded() {
  grep -q "Result of reload operation for $rs on n1: ok" "$cluster_dir/n1/log/pacemaker/pacemaker.log"
}
check "the engine reloads the resource" wait_for 30 reloaded
[[ $(server_pid) == "$before" ]] || fail "the server was restarted for a probe setting"
if [[ -n ${VELA_TEST_SYSLOG:-} && -r $VELA_TEST_SYSLOG ]]; then
  check "the fault monitor reads the new interval" wait_for 10 \
    bash -c "tail -c +$((log_mark + 1)) '$VELA_TEST_SYSLOG' |
      grep -qF '$rg,$rs,apache_probe]: Fault monitor started, probing every 3 seconds'"
fi
check "the server still answers" answers n1 "$addr" "$port"

echo "== a hung server: the fault monitor restarts it"
hung=$(server_pid)
fails_before=$(fail_count n1 $rs n1)
on n1 kill -STOP -- "-$hung"
recovered() { local p; p=$(server_pid); [[ -n $p && $p != "$hung" ]] && answers n1 "$addr" "$port"; }
check "the hung server is replaced by one that answers" wait_for 60 recovered
# (Retry_count 10: the kill and the hung server stay below a give-over.)
on n1 cibadmin -Q --xpath "//rsc_location[@rsc='$rg']" >/dev/null 2>&1 &&
  fail "the group was given over on its only node"
check "the status is online again" wait_for 20 status_is ONLINE
on n1 kill -KILL -- "-$hung" 2>/dev/null
# The engine's monitor that ran between the fault monitor's stop and start
# waited for the restart: the engine recovered nothing itself.
sleep 3
[[ $(fail_count n1 $rs n1) == "$fails_before" ]] ||
  fail "the engine counted a failure during the fault monitor's restart"

echo "== a restart request: the engine records a failure and restarts the resource"
# The request is made once the engine has nothing left to do.
on n1 crm_resource --wait --timeout 60 >/dev/null 2>&1 || fail "the engine did not settle"
before=$(server_pid)
fails_before=$(fail_count n1 $rs n1)
on n1 env VELA_PLATFORM_ROOT="$root" "$BUILD/platform/pcmk/pcmk_request" RESTART $rg $rs ||
  fail "the engine refused the restart request"
restarted_by_engine() {
  local p
  p=$(server_pid)
  [[ -n $p && $p != "$before" ]] && answers n1 "$addr" "$port" &&
    (($(fail_count n1 $rs n1) > fails_before)) &&
    on n1 cibadmin -Q --xpath "//lrm_resource[@id='$rs']/lrm_rsc_op[@operation='start'][@rc-code='0']"
}
check "the engine restarts the resource in place" wait_for 60 restarted_by_engine
check "the status is online again" wait_for 20 status_is ONLINE

echo "== stop through the engine"
on n1 crm_resource -r $rg --meta -p target-role -v Stopped >/dev/null || fail "cannot stop the group"
stopped() {
  ! answers n1 "$addr" "$port" && ! tag_known svc && ! tag_known mon &&
    ! on n1 ip -o addr show | grep -q "$addr/"
}
check "server, fault monitor and address are gone" wait_for 60 stopped
check "the status says offline" wait_for 10 status_is OFFLINE
echo "PASS"
