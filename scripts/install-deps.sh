#!/usr/bin/env bash
# Installs the Debian 12 packages Kestrum needs to build, test and run.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  libsqlite3-dev sqlite3 libssl-dev uuid-dev libmagic-dev libcrypt-dev
  libgtest-dev libgmock-dev
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  ffmpeg curl
  libheif-examples
  python3 python3-yaml python3-jsonschema python3-prometheus-client
  chromium chromium-driver python3-selenium
  adduser dpkg-dev file lintian systemd
  postgresql-15 libpq-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# PostgreSQL is here for the tests, which start a server of their own
# (scripts/pg-test-server.sh); installing the server package must not make
# the "main" cluster of a system service nor start the service. The package's
# first configuration reads create_main_cluster through the include_dir of
# /etc/postgresql-common/createcluster.conf; policy-rc.d (when the machine has
# none) keeps the package from starting the postgresql service. Both are
# removed again after the install.
added=()
cleanup() { if [ ${#added[@]} -gt 0 ]; then $SUDO rm -f "${added[@]}"; fi; }
trap cleanup EXIT
if [[ " ${missing[*]} " == *" postgresql-15 "* ]]; then
  $SUDO mkdir -p /etc/postgresql-common/createcluster.d
  no_main=/etc/postgresql-common/createcluster.d/kestrum-no-main-cluster.conf
  echo "create_main_cluster = false" | $SUDO tee "$no_main" >/dev/null
  added+=("$no_main")
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\ncase "$1" in postgresql*) exit 101 ;; esac\nexit 0\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    added+=(/usr/sbin/policy-rc.d)
  fi
fi

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
