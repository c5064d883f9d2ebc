#!/usr/bin/env bash
# One test node, run by pcmk_init as the first process of the node's own
# network, mount, PID and UTS namespaces.  Gives the node its host name, a
# private /run, /dev/shm, Pacemaker and Corosync state and log directories,
# the OCF providers with this project's agent, then runs Corosync and
# pacemakerd until SIGTERM, which stops them in order (pacemakerd first).
#
# Environment: NODE_NAME, NODE_ID, NODE_ADDR (127.0.0.1, or 10.77.0.N on
# eth0 once the harness moved that link in), NODE_DIR (the node's state on
# the host), CLUSTER_NODES ("ID:NAME:ADDR ..."), OCF_AGENTS (a provider
# directory to mount as ocf:vela), CLUSTER_DIR (the harness's directory, kept
# visible through the node's private /tmp), NODE_KEEP_DIRS (more directories
# to keep visible there: the source and build trees), VELA_PLATFORM_ROOT.
set -euo pipefail

log() { echo "node $NODE_NAME: $*" >&2; }

hostname "$NODE_NAME"
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
# A private /tmp (the fault monitors' sockets, each node's own web server
# files), with the cluster's directory, and the source and build trees when
# they live below /tmp, seen through it at their usual paths.
keep=("$CLUSTER_DIR")
for d in ${NODE_KEEP_DIRS:-}; do
  case $d in /tmp/*) keep+=("$d") ;; esac
done
for i in "${!keep[@]}"; do
  mkdir -p "/run/vela-keep/$i"
  mount --bind "${keep[$i]}" "/run/vela-keep/$i"
done
mount -t tmpfs -o mode=1777 tmpfs /tmp
for i in "${!keep[@]}"; do
  mkdir -p "${keep[$i]}"
  mount --bind "/run/vela-keep/$i" "${keep[$i]}"
done
mkdir -p /run/crm /run/pacemaker
chown hacluster:haclient /run/crm /run/pacemaker

for d in lib/pacemaker/cib lib/pacemaker/pengine lib/pacemaker/blackbox lib/pacemaker/cores \
  lib/corosync log/pacemaker log/cluster; do
  mkdir -p "$NODE_DIR/$d"
done
chown -R hacluster:haclient "$NODE_DIR/lib/pacemaker" "$NODE_DIR/log/pacemaker"
mount --bind "$NODE_DIR/lib/pacemaker" /var/lib/pacemaker
mount --bind "$NODE_DIR/lib/corosync" /var/lib/corosync
mount --bind "$NODE_DIR/log/pacemaker" /var/log/pacemaker
mkdir -p "$NODE_DIR/log/cluster"

# The providers: the machine's, and this project's agent as "vela".
ocf=/usr/lib/ocf/resource.d
mkdir -p "$NODE_DIR/ocf-machine" "$NODE_DIR/ocf"
mount --bind "$ocf" "$NODE_DIR/ocf-machine"
for p in "$NODE_DIR"/ocf-machine/*; do
  ln -sfn "$p" "$NODE_DIR/ocf/$(basename "$p")"
done
ln -sfn "$OCF_AGENTS" "$NODE_DIR/ocf/vela"
mount --bind "$NODE_DIR/ocf" "$ocf"

# The harness waits for this before it works inside the node.
touch "$NODE_DIR/mounted"

if [[ $NODE_ADDR != 127.0.0.1 ]]; then
  for _ in $(seq 1 200); do
    ip link show eth0 >/dev/null 2>&1 && break
    sleep 0.05
  done
  ip addr flush dev eth0
  ip addr add "$NODE_ADDR/24" dev eth0
  ip link set eth0 up
fi

nodelist=""
for entry in $CLUSTER_NODES; do
  IFS=: read -r id name addr <<<"$entry"
  nodelist+="  node {
    ring0_addr: $addr
    name: $name
    nodeid: $id
  }
"
done
count=$(wc -w <<<"$CLUSTER_NODES")
cat >"$NODE_DIR/corosync.conf" <<CONF
totem {
  version: 2
  cluster_name: vela-test
  transport: knet
  token: 1000
  join: 50
  crypto_cipher: none
  crypto_hash: none
}
nodelist {
$nodelist}
quorum {
  provider: corosync_votequorum
  expected_votes: $count
}
logging {
  to_logfile: yes
  logfile: $NODE_DIR/log/cluster/corosync.log
  to_syslog: no
  to_stderr: no
  timestamp: on
}
CONF

# A first configuration: no fencing, a short election wait, groups that
# stay where they run.
if [[ ! -e /var/lib/pacemaker/cib/cib.xml ]]; then
  cat >/var/lib/pacemaker/cib/cib.xml <<'CIB'
<cib validate-with="pacemaker-3.9" epoch="1" num_updates="0" admin_epoch="0">
  <configuration>
    <crm_config>
      <cluster_property_set id="cib-bootstrap-options">
        <nvpair id="opt-stonith" name="stonith-enabled" value="false"/>
        <nvpair id="opt-deadtime" name="dc-deadtime" value="2s"/>
        <nvpair id="opt-recheck" name="cluster-recheck-interval" value="30s"/>
      </cluster_property_set>
    </crm_config>
    <nodes/>
    <resources/>
    <constraints/>
    <rsc_defaults>
      <meta_attributes id="rsc-options">
        <nvpair id="rsc-stickiness" name="resource-stickiness" value="100"/>
      </meta_attributes>
    </rsc_defaults>
  </configuration>
  <status/>
</cib>
CIB
  chown hacluster:haclient /var/lib/pacemaker/cib/cib.xml
  chmod 600 /var/lib/pacemaker/cib/cib.xml
fi

corosync -f -c "$NODE_DIR/corosync.conf" &
corosync_pid=$!
for _ in $(seq 1 200); do
  corosync-cfgtool -s >/dev/null 2>&1 && break
  sleep 0.05
done
PCMK_logfile=/var/log/pacemaker/pacemaker.log pacemakerd &
pacemakerd_pid=$!
log "corosync $corosync_pid, pacemakerd $pacemakerd_pid"

stop_all() {
  trap - TERM INT
  kill -TERM "$pacemakerd_pid" 2>/dev/null || true
  for _ in $(seq 1 600); do
    kill -0 "$pacemakerd_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$corosync_pid" 2>/dev/null || true
  for _ in $(seq 1 200); do
    kill -0 "$corosync_pid" 2>/dev/null || break
    sleep 0.05
  done
  exit 0
}
trap stop_all TERM INT
while kill -0 "$pacemakerd_pid" 2>/dev/null; do
  sleep 0.2 &
  wait $! || true
done
log "pacemakerd ended"
stop_all
