#!/usr/bin/env bash
# The main job: the whole agent on one machine, with a real Apache, in a
# private two-node cluster under out/demo (the second node is a second
# resource group manager on this machine).
#
# Everything goes through the managers: the group comes online (validate,
# start, monitor start); the server is killed and the process monitor with
# the action program brings it back; the server hangs (SIGSTOP) and the
# probe finds it and the fault monitor restarts it; the manager restarts it
# on request; repeated failures move the
# group to the second node's manager; the group goes offline.  Each recovery
# time is printed, and the status at the end.  Nothing is left running.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"

build=$here/build/release
mkdir -p "$here/out"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build "$build" -j "$(nproc)" >"$here/out/build.log" 2>&1; then
  cat "$here/out/build.log" >&2
  exit 1
fi
# shellcheck source=scripts/syslog.sh
source "$here/scripts/syslog.sh"
vela_syslog_start "$build"

root=$here/out/demo
agent=$root/opt/agent/bin
export VELA_PLATFORM_ROOT=$root
tendctl=$root/usr/cluster/bin/tendctl
group=web-rg
resource=web-rs
type=KOVA.apache
node=$(hostname)

step() { printf '\n== %s\n' "$*"; }
orva() { "$build/platform/orva/orva" "$@"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
answers() { curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; }
# Waits (up to $2 seconds) until a server answers and is not process $1;
# prints the milliseconds since $3.
recovered() {
  local end=$(($(now_ms) + $2 * 1000)) pid
  while (($(now_ms) < end)); do
    pid=$(cat "$root/apache/run/httpd.pid" 2>/dev/null || true)
    if [[ -n $pid && $pid != "$1" ]] && answers; then
      echo $(($(now_ms) - $3))
      return 0
    fi
    sleep 0.02
  done
  echo "no answer within $2 s" >&2
  return 1
}

# Waits until the fault monitor has found the server healthy.
wait_healthy() {
  for _ in $(seq 1 150); do
    orva show "$resource" | grep -q "Service is online." && return 0
    sleep 0.1
  done
}

statusd_pid=""
cleanup() {
  # Leave nothing running: the status page, the managers, then the tags of
  # both nodes.
  if [[ -n $statusd_pid ]]; then
    kill "$statusd_pid" 2>/dev/null || true
    wait "$statusd_pid" 2>/dev/null || true
    statusd_pid=""
  fi
  if [[ -x $root/usr/cluster/bin/orvad ]]; then
    orva manager stop node2 >/dev/null 2>&1 || true
    orva manager stop >/dev/null 2>&1 || true
  fi
  if [[ -x $tendctl ]]; then
    for r in "$root" "$root/var/cluster/nodes/node2"; do
      [[ -d $r ]] || continue
      VELA_PLATFORM_ROOT=$r "$tendctl" -s "$group,$resource,0.mon" -w 5 9 >/dev/null 2>&1 || true
      VELA_PLATFORM_ROOT=$r "$tendctl" -s "$group,$resource,0.svc" -w 5 9 >/dev/null 2>&1 || true
    done
  fi
  if [[ -x $root/apache/bin/apachectl ]]; then "$root/apache/bin/apachectl" stop >/dev/null 2>&1 || true; fi
}
cleanup
trap 'cleanup; vela_syslog_stop' EXIT

step "A private single-node cluster in $root"
rm -rf "$root"
mkdir -p "$root/usr/cluster/bin" "$root/etc" "$root/var/cluster/rgm/rt/$type" "$agent"
ln -s /proc/self/mounts "$root/etc/mnttab"
ln -s "$build/platform/tendctl/tendctl" "$tendctl"
ln -s "$build/platform/limitexec/limitexec" "$root/usr/cluster/bin/limitexec"
ln -s "$build/platform/orvad/orvad" "$root/usr/cluster/bin/orvad"
ln -s "$build/src/cmd/ha-services/apache/apache_pmf_action" "$agent/apache_pmf_action"
for m in apache_svc_start apache_svc_stop apache_validate apache_update apache_monitor_start \
  apache_monitor_stop apache_probe; do
  ln -s "$build/src/cmd/ha-services/apache/$m" "$agent/$m"
done
echo 1 >"$root/var/cluster/rgm/rt/$type/loglevel"

port=18080
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
"$here/kit/make-apache-instance" "$root/apache" "$port"
echo "Apache instance in $root/apache, port $port"

step "Cluster configuration: this host and node2, one group on both"
orva init
orva type register "$here/platform/orva/types/KOVA.apache.json" -p RT_basedir="$agent"
orva type register "$here/platform/orva/types/KOVA.LogicalHostname.json"
orva node add node2
orva group create "$group" -p Nodelist="$node,node2"
orva manager start
orva manager start node2
orva resource create web-lh -t KOVA.LogicalHostname -g "$group" -p HostnameList=127.0.0.1
orva resource create "$resource" -t "$type" -g "$group" \
  -p Port_list="$port/tcp" -p Network_resources_used=web-lh \
  -p Bin_dir="$root/apache/bin" -p Confdir_list="$root/apache/conf" \
  -p Thorough_probe_interval=1 -p Probe_timeout=2 -p Retry_count=2 -p Retry_interval=300
echo "(both resources were validated by their VALIDATE methods before the store took them)"

step "The status page"
"$build/platform/orva/orva-statusd" -p 0 --refresh 2 >"$here/out/statusd.out" 2>&1 &
statusd_pid=$!
page=""
for _ in $(seq 1 100); do
  page=$(sed -n 's/^orva-statusd: serving \(http:[^ ]*\)$/\1/p' "$here/out/statusd.out")
  [[ -n $page ]] && break
  sleep 0.05
done
if [[ -n $page ]]; then
  echo "open $page to watch the cluster while the demo runs (it redraws every 2 s)"
else
  echo "the status page did not start:" >&2
  cat "$here/out/statusd.out" >&2
fi

step "Group online on $node"
orva group online "$group" "$node"
curl -sI "http://127.0.0.1:$port/" | head -n 1

step "The server dies (kill -9 of its process group): the process monitor and the action program bring it back"
old=$(cat "$root/apache/run/httpd.pid")
t0=$(now_ms)
kill -9 -- "-$old"
kill_ms=$(recovered "$old" 20 "$t0")
echo "server back as process $(cat "$root/apache/run/httpd.pid") after $kill_ms ms"

step "The server hangs (SIGSTOP): the probe finds it and the fault monitor restarts it"
wait_healthy
old=$(cat "$root/apache/run/httpd.pid")
t0=$(now_ms)
kill -STOP -- "-$old"
hang_ms=$(recovered "$old" 60 "$t0")
kill -CONT -- "-$old" 2>/dev/null || true
echo "a new server (process $(cat "$root/apache/run/httpd.pid")) answers $hang_ms ms after the hang"

step "A restart through the manager (what the agent's RESTART request asks for)"
t0=$(now_ms)
old=$(cat "$root/apache/run/httpd.pid")
orva resource restart "$resource"
restart_ms=$(recovered "$old" 60 "$t0")

step "Repeated failures within Retry_interval: the fault monitor gives the group over to node2"
moved=
for i in 1 2 3 4 5; do
  wait_healthy
  old=$(cat "$root/apache/run/httpd.pid")
  t0=$(now_ms)
  kill -9 -- "-$old"
  echo "failure $i: killed process group $old"
  end=$(($(now_ms) + 60000))
  while (($(now_ms) < end)); do
    state=$(orva show "$group")
    pid=$(cat "$root/apache/run/httpd.pid" 2>/dev/null || true)
    if grep -qE "^  node2 +online" <<<"$state" && answers; then
      moved=$(($(now_ms) - t0))
      break
    fi
    if grep -qE "^  $node +online" <<<"$state" && [[ -n $pid && $pid != "$old" ]] && answers; then
      echo "  back on $node after $(($(now_ms) - t0)) ms"
      break
    fi
    sleep 0.02
  done
  [[ -n $moved ]] && break
done
[[ -n $moved ]] || { echo "the group did not move" >&2; exit 1; }
move_ms=$moved
echo "the group runs on node2; a server answers there $move_ms ms after the last failure"
orva show "$group" | tail -n 3

step "Group offline"
orva group offline "$group"
answers || echo "nothing answers on port $port"

step "Recovery times"
printf '  %-48s %8s ms\n' "kill -9 of the server to its first answer" "$kill_ms" \
  "hung server (SIGSTOP) to a new server's answer" "$hang_ms" \
  "orva resource restart, all four methods, to answer" "$restart_ms" \
  "last failure to the first answer on node2" "$move_ms"

step "Status"
if orva status >/dev/null 2>&1; then orva status; else orva show; fi
echo
echo "The demo's cluster stays in $root; its status page, served again:"
echo "  VELA_PLATFORM_ROOT=$root $build/platform/orva/orva-statusd -p 8099   # http://127.0.0.1:8099/"
orva manager stop node2
orva manager stop
