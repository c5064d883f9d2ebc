# Sourced by the test and demo scripts: makes sure a system log listener runs
# whose records can be read back, and exports VELA_TEST_SYSLOG naming the
# file it writes.  On a machine with its own syslog daemon the variable stays
# unset, and the tests that read the log across processes skip.
#   vela_syslog_start BUILD_DIR     vela_syslog_stop
vela_syslog_started=""

vela_syslog_start() {
  local build=$1
  local dir=/run/vela-logd
  if [[ -S /dev/log && -f $dir/pid ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    export VELA_TEST_SYSLOG=$dir/messages
    return 0
  fi
  if [[ -S /dev/log ]] && [[ ! -f $dir/pid ]]; then
    echo "syslog: /dev/log belongs to another daemon; cross-process log tests will skip" >&2
    unset VELA_TEST_SYSLOG
    return 0
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "syslog: no /dev/log and not root; cross-process log tests will skip" >&2
    unset VELA_TEST_SYSLOG
    return 0
  fi
  mkdir -p "$dir"
  : >"$dir/messages"
  chmod 0644 "$dir/messages"
  setsid "$build/platform/logd/vela_logd" -s /dev/log -o "$dir/messages" \
    </dev/null >"$dir/logd.out" 2>&1 &
  echo $! >"$dir/pid"
  vela_syslog_started=yes
  for _ in $(seq 1 100); do [[ -S /dev/log ]] && break; sleep 0.05; done
  export VELA_TEST_SYSLOG=$dir/messages
}

vela_syslog_stop() {
  local dir=/run/vela-logd
  if [[ -n $vela_syslog_started && -f $dir/pid ]]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
}
