#!/usr/bin/env bash
# A throwaway PostgreSQL 15 server for the tests.
#
#   pg-test-server.sh start DIR          start a server; its URL goes to DIR/url
#   pg-test-server.sh stop DIR           stop it and remove DIR
#   pg-test-server.sh run DIR CMD ARG..  start, run CMD with KESTRUM_TEST_PG_URL_FILE
#                                        set, stop (also when CMD fails); CMD's status
#
# The server is a cluster of its own (initdb into DIR/data), never a system
# service: it listens on 127.0.0.1 only, on a free port picked here, with its
# unix socket inside its data directory, trust authentication, and no
# durability (fsync off: a crash loses only test data). Every database it
# creates defaults to the ICU collation en-US, the collation of a typical
# install, under which 'a' < 'B': queries that must order by bytes have to
# say COLLATE "C", and the tests see it when they do not.
#
# PG_DURABLE=1 (for the benchmark) starts the server as an operator runs one
# instead: fsync, synchronous_commit and full_page_writes on, and a larger
# buffer cache (PG_SHARED_BUFFERS, default 1GB), so that its figures are
# fair beside SQLite's synced writes.
#
# initdb and postgres refuse to run as root: as root the server runs as
# `nobody` (no user of our own is created). When `nobody` cannot reach DIR
# (a checkout under /root), the data directory lives in a private directory
# under /tmp and DIR/data is a link to it.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
DB_USER=kestrum

die() { echo "pg-test-server: $*" >&2; exit 1; }

# Runs a command as the server's user, from a directory that user can read.
as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u nobody -- "$@")
  else
    (cd / && "$@")
  fi
}

data_dir() { readlink -f "$1/data" 2>/dev/null || true; }

stop_server() {
  local dir=$1 data
  data=$(data_dir "$dir")
  if [ -n "$data" ] && [ -f "$data/postmaster.pid" ]; then
    as_server_user "$PG_BIN/pg_ctl" stop -D "$data" -m fast -w -t 60 >/dev/null ||
      { echo "pg-test-server: fast stop failed, stopping immediately" >&2
        as_server_user "$PG_BIN/pg_ctl" stop -D "$data" -m immediate -w -t 30 >/dev/null || true; }
  fi
  # A private directory under /tmp is ours only when DIR/data links to it.
  if [ -L "$dir/data" ]; then
    case "$data" in /tmp/kestrum-pg.*/data) rm -rf "$(dirname "$data")" ;; esac
  fi
  rm -rf "$dir"
}

start_server() {
  local dir=$1
  [ -x "$PG_BIN/initdb" ] || die "no PostgreSQL 15 at $PG_BIN (run scripts/install-deps.sh)"
  # A server left by an interrupted run in the same place goes first.
  stop_server "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)

  local data="$dir/data"
  # The socket path must fit in sun_path (107 bytes) with ".s.PGSQL.NNNNN".
  if { [ "$(id -u)" -eq 0 ] && ! runuser -u nobody -- test -x "$dir"; } || [ ${#data} -gt 90 ]; then
    local private
    private=$(mktemp -d /tmp/kestrum-pg.XXXXXX)
    chmod 755 "$private"
    ln -s "$private/data" "$data"
    data="$private/data"
  fi
  mkdir -m 700 "$data"
  if [ "$(id -u)" -eq 0 ]; then chown nobody: "$data"; fi

  # C.UTF-8 is the libc locale every Debian has; ICU decides the collation.
  if ! as_server_user "$PG_BIN/initdb" -D "$data" -U "$DB_USER" -E UTF8 --locale=C.UTF-8 \
       --locale-provider=icu --icu-locale=en-US --auth-local=trust --auth-host=trust \
       --no-sync --no-instructions >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    die "initdb failed"
  fi
  cat >>"$data/postgresql.conf" <<EOF

# Kestrum test server
listen_addresses = '127.0.0.1'
unix_socket_directories = '$data'
max_connections = 200
jit = off
log_min_messages = warning
EOF
  if [ "${PG_DURABLE:-0}" = 1 ]; then
    printf '%s\n' "shared_buffers = ${PG_SHARED_BUFFERS:-1GB}" 'fsync = on' 'synchronous_commit = on' \
      'full_page_writes = on' >>"$data/postgresql.conf"
  else
    printf '%s\n' 'shared_buffers = 64MB' 'fsync = off' 'synchronous_commit = off' \
      'full_page_writes = off' >>"$data/postgresql.conf"
  fi

  # Pick a port; another process may take it first, so retry on a clash.
  local port attempt log="$data/server.log"
  for attempt in $(seq 1 20); do
    port=$((20000 + RANDOM % 12000))
    as_server_user sh -c ': >"$1"' sh "$log"
    if as_server_user "$PG_BIN/pg_ctl" start -D "$data" -o "-p $port" -l "$log" -w -t 60 >/dev/null 2>&1; then
      echo "postgresql://$DB_USER@127.0.0.1:$port/postgres" >"$dir/url.tmp"
      mv "$dir/url.tmp" "$dir/url"
      echo "pg-test-server: PostgreSQL $("$PG_BIN/postgres" -V | awk '{print $3}') on 127.0.0.1:$port, data in $data"
      return 0
    fi
    if ! grep -q 'could not bind\|Address already in use\|could not create lock file' "$log" 2>/dev/null; then
      cat "$log" >&2 || true
      stop_server "$dir"
      die "the server did not start"
    fi
  done
  cat "$log" >&2 || true
  stop_server "$dir"
  die "no free port after $attempt attempts"
}

[ $# -ge 2 ] || die "usage: $0 start|stop DIR | run DIR CMD [ARG...]"
cmd=$1
dir=$2
shift 2
case "$cmd" in
  start) start_server "$dir" ;;
  stop) stop_server "$dir" ;;
  run)
    [ $# -ge 1 ] || die "run needs a command"
    start_server "$dir"
    trap 'stop_server "$dir"' EXIT
    trap 'exit 130' INT TERM
    rc=0
    KESTRUM_TEST_PG_URL_FILE="$(cd "$dir" && pwd)/url" "$@" || rc=$?
    exit $rc
    ;;
  *) die "unknown command $cmd" ;;
esac
