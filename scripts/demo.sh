#!/usr/bin/env bash
# The main job: the whole agent on one machine, with a real Apache, in a
# private single-node cluster under out/demo.
#
# It registers the web server type, creates a group with a logical host name
# and a web server resource, then runs the agent's methods as the resource
# group manager would: validate, start (held until the server answers),
# monitor start.  Then it kills the server: the process monitor runs the
# action program, the fault monitor answers, and the server comes back.
# Last, monitor stop and stop.  Everything the agent logged is shown.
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
method() { "$agent/$1" -R "$resource" -T "$type" -G "$group" "${@:2}"; }

cleanup() {
  # Leave nothing running: the tags of an earlier or failed run.
  if [[ -x $tendctl ]]; then
    "$tendctl" -s "$group,$resource,0.mon" -w 5 9 >/dev/null 2>&1 || true
    "$tendctl" -s "$group,$resource,0.svc" -w 5 9 >/dev/null 2>&1 || true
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

step "Cluster configuration"
orva init
orva type register "$here/platform/orva/types/KOVA.apache.json" -p RT_basedir="$agent"
orva type register "$here/platform/orva/types/KOVA.LogicalHostname.json"
orva group create "$group" -p Nodelist="$node"
orva resource create web-lh -t KOVA.LogicalHostname -g "$group" -p HostnameList=127.0.0.1
orva resource create "$resource" -t "$type" -g "$group" \
  -p Port_list="$port/tcp" -p Network_resources_used=web-lh \
  -p Bin_dir="$root/apache/bin" -p Confdir_list="$root/apache/conf" \
  -p Thorough_probe_interval=5 -p Retry_interval=300
orva state group "$group" "$node" online
orva show

step "VALIDATE"
method apache_validate && echo "valid"

step "START (held until the server answers on every address)"
method apache_svc_start
orva state resource "$resource" "$node" online
curl -sI "http://127.0.0.1:$port/" | head -n 1

step "MONITOR_START"
method apache_monitor_start
"$tendctl" -q "$group,$resource,0.mon" && echo "fault monitor running under tag $group,$resource,0.mon"

step "The server dies: the process monitor runs the action program"
old=$(cat "$root/apache/run/httpd.pid")
# The server made itself a session and process group leader: kill the lot.
kill -9 -- "-$old"
echo "killed the server's processes (process group $old)"
for _ in $(seq 1 100); do
  new=$(cat "$root/apache/run/httpd.pid" 2>/dev/null || true)
  if [[ -n $new && $new != "$old" ]] && curl -sI "http://127.0.0.1:$port/" >/dev/null; then break; fi
  sleep 0.1
done
echo "server back as process $new"
curl -sI "http://127.0.0.1:$port/" | head -n 1
orva show "$resource" | tail -n 2
echo "(the fault monitor marked it faulted; its next probe finds it healthy again)"
for _ in $(seq 1 150); do
  orva show "$resource" | grep -q "Service is online." && break
  sleep 0.1
done
orva show "$resource" | tail -n 2

step "MONITOR_STOP and STOP"
method apache_monitor_stop
method apache_svc_stop
"$tendctl" -q "$group,$resource,0.svc" || echo "service tag gone"
curl -sI "http://127.0.0.1:$port/" >/dev/null || echo "nothing answers on port $port"
orva show "$resource"

if [[ -n ${VELA_TEST_SYSLOG:-} ]]; then
  step "What the agent and the process monitor logged"
  grep -a -E "KX\[$type,$group,$resource|tendctl" "$VELA_TEST_SYSLOG" | tail -n 40 |
    sed -e 's/\\n$//'
fi
