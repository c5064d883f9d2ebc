#!/usr/bin/env bash
# The OCF agent's monitor while the fault monitor restarts a hung server in
# place (its STOP method, then its START method): between the two the
# server's process-monitor tag is gone while the fault monitor's runs.  The
# monitor then waits for the restart, within the action's time-out, and
# reports how it ended; a server gone with no restart under way is a
# failure at once.  A real Apache, the real process monitor and fault
# monitor, no cluster (the parameters come from OCF_RESKEY_*); the STOP
# method is made slow by a wrapper, so that the monitor surely runs between
# the stop and the start.
#
#   ocf_restart_test.sh BUILD SOURCE
set -uo pipefail
BUILD=$1
SOURCE=$2
source "$SOURCE/platform/pcmk/cluster/harness.sh"

cluster_init
root=$cluster_dir/root
ctl=$cluster_dir/ctl
resource=ocfr-$$
group=$resource-rg
tendctl=$root/usr/cluster/bin/tendctl
agent=$BUILD/ocf/vela/apache
# The processes (but this script) whose command line holds TEXT.
pids_with() {
  local d
  for d in /proc/[0-9]*; do
    [[ ${d#/proc/} == "$$" ]] && continue
    tr '\0' ' ' 2>/dev/null <"$d/cmdline" | grep -qF -- "$1" && echo "${d#/proc/}"
  done
}
cleanup() {
  rm -f "$ctl"/*
  "$agent" stop >/dev/null 2>&1
  if [[ -x $tendctl ]]; then
    VELA_PLATFORM_ROOT=$root "$tendctl" -s "$group,$resource,0.mon" -w 5 9 >/dev/null 2>&1
    VELA_PLATFORM_ROOT=$root "$tendctl" -s "$group,$resource,0.svc" -w 5 9 >/dev/null 2>&1
  fi
  [[ -x $cluster_dir/apache/bin/apachectl ]] && "$cluster_dir/apache/bin/apachectl" stop >/dev/null 2>&1
  # Whatever of this run is left (a method of a killed fault monitor) names
  # this run's directory on its command line.
  local left
  left=$(pids_with "$cluster_dir/")
  [[ -n $left ]] && kill -KILL $left 2>/dev/null
  rm -rf "$cluster_dir"
}
trap cleanup EXIT
make_root "$root"
mkdir -p "$ctl"
bin=$root/opt/vela/bin
# STOP sleeps after the real stop while $ctl/stop-delay names seconds;
# START fails while $ctl/start-fails exists.
rm -f "$bin/apache_svc_stop" "$bin/apache_svc_start"
cat >"$bin/apache_svc_stop" <<EOF
#!/usr/bin/env bash
"$BUILD/pcmk/bin/apache_svc_stop" "\$@"
rc=\$?
[[ -s $ctl/stop-delay ]] && sleep "\$(cat $ctl/stop-delay)"
exit \$rc
EOF
cat >"$bin/apache_svc_start" <<EOF
#!/usr/bin/env bash
[[ -e $ctl/start-fails ]] && exit 1
exec "$BUILD/pcmk/bin/apache_svc_start" "\$@"
EOF
chmod 755 "$bin/apache_svc_stop" "$bin/apache_svc_start"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
[[ -n $port ]] || fail "no free port"
"$SOURCE/kit/make-apache-instance" "$cluster_dir/apache" "$port" >/dev/null || fail "no Apache instance"
chmod -R a+rX "$cluster_dir"
pidfile=$cluster_dir/apache/run/httpd.pid
export VELA_PLATFORM_ROOT=$root OCF_RESOURCE_INSTANCE=$resource
export OCF_RESKEY_Port_list=$port/tcp OCF_RESKEY_HostnameList=127.0.0.1
export OCF_RESKEY_Bin_dir=$cluster_dir/apache/bin OCF_RESKEY_Confdir_list=$cluster_dir/apache/conf
export OCF_RESKEY_Thorough_probe_interval=1 OCF_RESKEY_Probe_timeout=2 OCF_RESKEY_Retry_count=10

tag_known() { "$tendctl" -q "$group,$resource,0.$1"; }
between_stop_and_start() { ! tag_known svc && tag_known mon; }
answers_here() { curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# monitor [TIMEOUT_MS]: the action as the engine runs it; sets rc and took (ms).
monitor() {
  local t0
  t0=$(now_ms)
  rc=0
  OCF_RESKEY_CRM_meta_timeout=${1:-20000} "$agent" monitor 2>/dev/null || rc=$?
  took=$(($(now_ms) - t0))
}
# hang: stops the server's processes (the fault monitor's probes then time
# out and it restarts the server) and waits for the slow STOP's pause.
hang() {
  local pid
  pid=$(cat "$pidfile")
  kill -STOP -- "-$pid"
  check "the fault monitor stops the hung server" wait_for 30 between_stop_and_start
}
# The fault monitor's restart is over: its START method has returned too.
restart_over() { [[ -z $(pids_with "$bin/apache_svc_start -R $resource ") ]]; }
running_again() {
  tag_known svc && answers_here && [[ $(cat "$pidfile" 2>/dev/null) != "$1" ]] && restart_over
}

"$agent" start 2>/dev/null || fail "the resource did not start"
check "the server answers" wait_for 20 answers_here
monitor
[[ $rc -eq 0 ]] || fail "the monitor of a running resource gave $rc"

echo "== the server gone, no restart under way: a failure at once"
"$tendctl" -s "$group,$resource,0.svc" -w 5 KILL >/dev/null || fail "cannot stop the server's tag"
monitor
[[ $rc -eq 1 ]] || fail "a server gone gave $rc, not 1"
((took < 5000)) || fail "the monitor of a server gone took $took ms"
"$agent" start 2>/dev/null || fail "the resource did not start again"
check "the server answers again" wait_for 20 answers_here

echo "== a restart under way: the monitor waits for it and reports the server running"
echo 3 >"$ctl/stop-delay"
old=$(cat "$pidfile")
hang
monitor
[[ $rc -eq 0 ]] || fail "the monitor during the fault monitor's restart gave $rc, not 0"
running_again "$old" || fail "the monitor returned 0 before the server runs again"

echo "== a restart slower than the action's time-out: a failure within the time-out"
echo 12 >"$ctl/stop-delay"
old=$(cat "$pidfile")
hang
monitor 4000
[[ $rc -eq 1 ]] || fail "a restart past the time-out gave $rc, not 1"
((took < 4000)) || fail "the monitor took $took ms, past its 4000 ms time-out"
rm -f "$ctl/stop-delay"
check "the restart ends with the server running" wait_for 30 running_again "$old"

echo "== a restart whose START fails: the monitor waits and reports the failure"
echo 2 >"$ctl/stop-delay"
touch "$ctl/start-fails"
hang
monitor
[[ $rc -eq 1 ]] || fail "a failed restart gave $rc, not 1"
((took >= 1000)) || fail "the monitor did not wait for the restart ($took ms)"
rm -f "$ctl"/*

"$agent" stop 2>/dev/null || fail "the resource did not stop"
tag_known svc && fail "the server's tag is left after the stop"
tag_known mon && fail "the fault monitor's tag is left after the stop"
echo "PASS"
