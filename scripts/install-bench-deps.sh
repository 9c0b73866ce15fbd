#!/usr/bin/env bash
# Installs the Debian 12 packages the benchmark harness (bench/run.py) needs:
# wrk as the load driver, nginx and sqlite3 as side-by-side peers, python3
# for the runner. Idempotent: apt-get runs only when something is missing.
#
# nginx is only ever started by the harness itself, unprivileged, on a
# loopback port with its own temporary config and prefix. Installing the
# package must not leave the system service running on port 80: when the
# machine has no policy-rc.d, one that refuses every service start is put in
# place for the length of the install and removed afterwards.
set -euo pipefail

packages=(wrk nginx-core sqlite3 python3)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Any python3 on the PATH will do for the runner.
if command -v python3 >/dev/null 2>&1; then
  kept=()
  for p in "${missing[@]}"; do [ "$p" = python3 ] || kept+=("$p"); done
  missing=("${kept[@]+"${kept[@]}"}")
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  made_policy=1
fi
cleanup() {
  if [ "$made_policy" = 1 ]; then $SUDO rm -f "$policy"; fi
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
