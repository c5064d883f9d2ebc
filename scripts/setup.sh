#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian machine.
# Runs apt-get only when a package is missing (it needs root then).
set -euo pipefail

packages=(
  # One package a line, so that changes to this list never collide.
  cmake
  ninja-build
  g++
  pkg-config
  libgtest-dev
  libbenchmark-dev
  libsqlite3-dev
  nlohmann-json3-dev
  apache2
  curl
  pacemaker
  corosync
  pacemaker-cli-utils
  pacemaker-dev
  resource-agents
  libxml2-utils
  libssl-dev
  openssl
  clang
  libclang-rt-dev
  llvm
  gcc
  groff-base
  libcpp-httplib-dev
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Keep the packaged services (web server, cluster engine) from starting
  # instances of their own; a policy the machine already has stays.
  made_policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=yes
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [[ -n $made_policy ]]; then rm -f /usr/sbin/policy-rc.d; fi
fi
