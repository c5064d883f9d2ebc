# Test clusters of real Corosync and Pacemaker nodes on one machine, for the
# cluster tests and benchmarks (sourced).  Each node runs in its own
# network, mount, PID and UTS namespaces under pcmk_init; several nodes
# share a bridge in a further namespace of their own (10.77.0.0/24 lives
# only inside these namespaces).  cluster_stop, run from the caller's EXIT
# trap, stops the nodes in order and then kills whatever is left: the
# namespaces, their tmpfs /dev/shm (libqb's qb-* files) and every process
# in them go with their first process.
#
# Needs: BUILD (the build tree), SOURCE (the source tree).

PCMK_SKIP=77
declare -A node_pid=()   # name -> pid of the unshare process
declare -A node_init=()  # name -> pid of the node's init (as seen here)
declare -a node_names=()
switch_pid=""
cluster_dir=""

pcmk_skip() {
  echo "SKIP: $*" >&2
  exit "$PCMK_SKIP"
}

# Skips the test, saying why, where this machine cannot run a cluster.
cluster_require() {
  [[ $(id -u) -eq 0 ]] || pcmk_skip "a test cluster needs root (namespaces, corosync, pacemakerd)"
  local tool
  for tool in corosync pacemakerd crm_mon cibadmin unshare nsenter ip; do
    command -v "$tool" >/dev/null || pcmk_skip "$tool is not installed"
  done
  unshare --net --mount --pid --uts --fork true 2>/dev/null ||
    pcmk_skip "this machine does not allow new network, mount, PID and UTS namespaces"
}

# The directory of the cluster's state, removed at stop.
cluster_init() {
  cluster_dir=$(mktemp -d /tmp/vela-pcmk.XXXXXX)
  chmod 755 "$cluster_dir"
}

# The node's init, as seen from here (the child of the unshare process).
find_init() {
  local pid=$1 child
  for _ in $(seq 1 200); do
    child=$(cat /proc/"$pid"/task/*/children 2>/dev/null | awk '{print $1; exit}')
    if [[ -n $child ]]; then
      echo "$child"
      return 0
    fi
    sleep 0.02
  done
  return 1
}

# node_start NAME ID ADDR NODES ROOT: starts one node (in the background).
node_start() {
  local name=$1 id=$2 addr=$3 nodes=$4 root=$5
  local dir=$cluster_dir/$name
  mkdir -p "$dir"
  rm -f "$dir/mounted"
  NODE_NAME=$name NODE_ID=$id NODE_ADDR=$addr NODE_DIR=$dir CLUSTER_NODES=$nodes CLUSTER_DIR=$cluster_dir \
    OCF_AGENTS=$BUILD/ocf/vela VELA_PLATFORM_ROOT=$root NODE_KEEP_DIRS="$SOURCE $BUILD" \
    unshare --net --mount --pid --uts --fork --kill-child --propagation private --mount-proc \
    "$BUILD/platform/pcmk/pcmk_init" "$SOURCE/platform/pcmk/cluster/node.sh" \
    >"$dir/node.out" 2>&1 &
  node_pid[$name]=$!
  node_names+=("$name")
  node_init[$name]=$(find_init "${node_pid[$name]}") || {
    echo "node $name did not start" >&2
    return 1
  }
  # Its private mounts are in place before anything runs inside it.
  local i
  for ((i = 0; i < 400; i++)); do
    [[ -e $dir/mounted ]] && return 0
    kill -0 "${node_pid[$name]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "node $name did not set up its mounts" >&2
  cat "$dir/node.out" >&2
  return 1
}

# on NAME COMMAND...: runs a command in the node's namespaces.
on() {
  local name=$1
  shift
  nsenter -t "${node_init[$name]}" -n -m -p -u -- "$@"
}

# The switch: a bridge in a namespace of its own, the nodes' eth0 on it.
switch_start() {
  unshare --net --fork --kill-child sleep infinity &
  switch_pid=$!
  local inner
  inner=$(find_init "$switch_pid") || return 1
  switch_init=$inner
  nsenter -t "$switch_init" -n -- ip link set lo up
  nsenter -t "$switch_init" -n -- ip link add br0 type bridge
  nsenter -t "$switch_init" -n -- ip link set br0 up
}

# switch_plug NAME N: the node's eth0, its peer port pN on the bridge.
switch_plug() {
  local name=$1 n=$2
  nsenter -t "${node_init[$name]}" -n -- ip link add eth0 type veth peer name "p$n" netns "/proc/$switch_init/ns/net"
  nsenter -t "$switch_init" -n -- ip link set "p$n" master br0 up
}

# switch_port N up|down
switch_port() {
  nsenter -t "$switch_init" -n -- ip link set "p$1" "$2"
}

# wait_for SECONDS COMMAND...: true once the command succeeds.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

node_online() {
  local name=$1 count=${2:-1}
  local online
  online=$(on "$name" cibadmin -Q --xpath "//node_state[@crmd='online'][@join='member']" 2>/dev/null |
    grep -c '<node_state')
  [[ $online -ge $count ]] && on "$name" crmadmin -D >/dev/null 2>&1
}

# Stops every node: pacemakerd and corosync in order, then the namespaces.
cluster_stop() {
  local name pid
  for name in "${node_names[@]}"; do
    [[ -n ${node_init[$name]:-} ]] && kill -TERM "${node_init[$name]}" 2>/dev/null
  done
  for name in "${node_names[@]}"; do
    pid=${node_pid[$name]}
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [[ -n $switch_pid ]]; then
    kill -KILL "$switch_pid" 2>/dev/null
    wait "$switch_pid" 2>/dev/null
  fi
  node_names=()
  if [[ -n $cluster_dir && -d $cluster_dir && -z ${KEEP_CLUSTER_DIR:-} ]]; then
    rm -rf "$cluster_dir"
  fi
}

# node_power_off NAME N: the node's init killed (every process of the node
# dies with it) and its bridge port down.
node_power_off() {
  local name=$1 n=$2
  switch_port "$n" down
  kill -KILL "${node_init[$name]}" 2>/dev/null
}

# make_root DIR: a platform root for the agent on Pacemaker: the process
# monitor, the timed runner, the registered types and their programs.
make_root() {
  local root=$1
  local bin=$root/opt/vela/bin
  mkdir -p "$root/usr/cluster/bin" "$root/etc" "$root/var/cluster/rgm/types" "$bin" \
    "$root/var/cluster/rgm/rt/KOVA.apache"
  ln -sfn /proc/self/mounts "$root/etc/mnttab"
  ln -sfn "$BUILD/platform/tendctl/tendctl" "$root/usr/cluster/bin/tendctl"
  ln -sfn "$BUILD/platform/limitexec/limitexec" "$root/usr/cluster/bin/limitexec"
  ln -sfn "$BUILD/src/cmd/ha-services/apache/apache_pmf_action" "$bin/apache_pmf_action"
  local m
  for m in apache_svc_start apache_svc_stop apache_validate apache_monitor_start \
    apache_monitor_stop apache_probe apache_update; do
    ln -sfn "$BUILD/pcmk/bin/$m" "$bin/$m"
  done
  sed -E "s|\"RT_basedir\": *\"[^\"]*\"|\"RT_basedir\": \"$bin\"|" \
    "$SOURCE/platform/orva/types/KOVA.apache.json" >"$root/var/cluster/rgm/types/KOVA.apache.json"
  cp "$SOURCE/platform/orva/types/KOVA.LogicalHostname.json" "$root/var/cluster/rgm/types/"
  echo 1 >"$root/var/cluster/rgm/rt/KOVA.apache/loglevel"
  chmod -R a+rX "$root"
}

# A test's checks: fail prints the reason and ends the test (the EXIT trap
# stops the cluster).
fail() {
  echo "FAIL: $*" >&2
  cluster_report >&2
  exit 1
}

# What a failed test shows of each node: the engine's view and the end of
# its log.
cluster_report() {
  local name log
  for name in "${node_names[@]}"; do
    kill -0 "${node_init[$name]}" 2>/dev/null || continue
    echo "---- $name: crm_mon"
    on "$name" crm_mon -1 -f -A 2>&1 | tail -25
    log=$cluster_dir/$name/log/pacemaker/pacemaker.log
    echo "---- $name: pacemaker.log (notices and above)"
    grep -E 'notice|warning|error' "$log" 2>/dev/null | grep -v 'cib_perform_op\|crm_signal' | tail -40 | cut -c1-240
  done
  if [[ -n ${VELA_TEST_SYSLOG:-} && -r $VELA_TEST_SYSLOG ]]; then
    echo "---- system log: the agent's last records"
    grep -aE 'KX\[|tendctl|pcmk_request' "$VELA_TEST_SYSLOG" | tail -40 | cut -c1-240
  fi
}
check() {
  local what=$1
  shift
  "$@" || fail "$what"
}

# web_group NODE NAME ADDR PORT APACHE_DIR EXTRA_NVPAIRS: a group of an IPaddr2
# address and the web server (ocf:vela:apache) listening on it.
web_group() {
  local node=$1 group=$2 addr=$3 port=$4 apache=$5 extra=${6:-}
  on "$node" cibadmin --create -o resources --xml-text "<group id='$group'>
 <primitive id='$group-lh' class='ocf' provider='heartbeat' type='IPaddr2'>
  <instance_attributes id='$group-lh-ia'>
   <nvpair id='$group-lh-ip' name='ip' value='$addr'/>
   <nvpair id='$group-lh-nm' name='cidr_netmask' value='24'/>
  </instance_attributes>
  <operations><op id='$group-lh-mon' name='monitor' interval='10s'/></operations>
 </primitive>
 <primitive id='$group-rs' class='ocf' provider='vela' type='apache'>
  <instance_attributes id='$group-rs-ia'>
   <nvpair id='$group-rs-p' name='Port_list' value='$port/tcp'/>
   <nvpair id='$group-rs-b' name='Bin_dir' value='$apache/bin'/>
   <nvpair id='$group-rs-c' name='Confdir_list' value='$apache/conf'/>
   $extra
  </instance_attributes>
  <operations><op id='$group-rs-mon' name='monitor' interval='2s'/></operations>
 </primitive>
</group>"
}

# answers NODE ADDR PORT: the web server answers there.
answers() {
  on "$1" curl -sf -o /dev/null --max-time 1 "http://$2:$3/"
}

# The engine's fail count of a resource on a node (0 when none).
fail_count() {
  local count
  count=$(on "$1" crm_failcount -G -q -r "$2" -N "$3" 2>/dev/null)
  [[ $count =~ ^[0-9]+$ ]] || count=0
  echo "$count"
}
