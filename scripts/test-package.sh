#!/usr/bin/env bash
# Checks the Debian package in $1 (the build directory of `make package`):
# lintian reports no errors; then, as root, a full life cycle on this
# machine: install, `kestrum --version` from /usr/bin, the generated
# configuration, reinstall (configuration kept), remove and purge (library
# kept, configuration and user gone). Meant for CI's throwaway container;
# KESTRUM_PACKAGE_INSTALL=0 skips the life cycle.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
version=$(sed -n 's/^project(kestrum VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$(ls "$build"/kestrum_"$version"_*.deb)

fail() { echo "test-package: $*" >&2; exit 1; }

echo "== lintian $deb"
lintian --fail-on error --display-info --allow-root "$deb" || fail "lintian reports errors"

if [ "$(id -u)" -ne 0 ] || [ "${KESTRUM_PACKAGE_INSTALL:-1}" = "0" ]; then
  echo "test-package: install life cycle skipped (needs root)"
  exit 0
fi
if dpkg-query -W -f='${Status}' kestrum 2>/dev/null | grep -q "install ok installed"; then
  fail "a kestrum package is already installed here; not touching it"
fi

# Several checkouts may test on one machine: one life cycle at a time.
exec 9>/tmp/kestrum-package-test.lock
flock 9

lib=/var/lib/kestrum
left_lib=0; [ -e "$lib" ] && left_lib=1
cleanup() {
  dpkg --purge kestrum >/dev/null 2>&1 || true
  if [ "$left_lib" = 0 ]; then rm -rf "$lib"; fi
}
trap cleanup EXIT

echo "== dpkg -i"
dpkg -i "$deb"
[ "$(/usr/bin/kestrum --version)" = "kestrum $version" ] || fail "kestrum --version from /usr/bin"
getent passwd kestrum >/dev/null || fail "no system user kestrum"
[ "$(stat -c '%a %U:%G' /etc/kestrum/config.yaml)" = "640 root:kestrum" ] || fail "config mode/owner: $(stat -c '%a %U:%G' /etc/kestrum/config.yaml)"
[ "$(stat -c '%U' "$lib")" = kestrum ] || fail "$lib not owned by kestrum"
grep -Eq '^jwt_secret: "[A-Za-z0-9]{48}"$' /etc/kestrum/config.yaml || fail "no random jwt_secret"
grep -q "^storage_root: \"$lib/storage\"" /etc/kestrum/config.yaml || fail "storage_root not under $lib"
[ -f /usr/lib/systemd/system/kestrum.service ] || [ -f /lib/systemd/system/kestrum.service ] || fail "unit not installed"
secret=$(grep '^jwt_secret:' /etc/kestrum/config.yaml)

# The server runs as the service would (its user, the generated file).
echo "== start as kestrum"
# On a free port, so a server already on 8080 does not answer for it.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
conf=$lib/test-config.yaml
sed "s/^port: 8080$/port: $port/" /etc/kestrum/config.yaml >"$conf"
chown kestrum "$conf"
log=$(mktemp)
runuser -u kestrum -- /usr/bin/kestrum "$conf" >"$log" 2>&1 &
pid=$!
ok=0
for _ in $(seq 100); do
  if curl -fsS "http://127.0.0.1:$port/health" 2>/dev/null | grep -q "\"version\":\"$version\""; then ok=1; break; fi
  sleep 0.1
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
[ "$ok" = 1 ] || { cat "$log"; fail "the installed server did not answer /health"; }
rm -f "$log" "$conf"
echo photo >"$lib/storage/keep.jpg"

echo "== reinstall keeps the configuration"
dpkg -i "$deb"
[ "$(grep '^jwt_secret:' /etc/kestrum/config.yaml)" = "$secret" ] || fail "reinstall replaced the configuration"

# The service account owns $lib: a link it plants there must not hand
# anything of root's over at the next configure.
echo "== a link planted at $lib/db is left alone"
target=$(mktemp -d)
mv "$lib/db" "$lib/db.kept"
ln -s "$target" "$lib/db"
out=$(dpkg -i "$deb" 2>&1)
owner=$(stat -c %U "$target")
rm "$lib/db"
mv "$lib/db.kept" "$lib/db"
rmdir "$target"
[ "$owner" = root ] || fail "postinst handed a directory of root's to $owner through a link"
echo "$out" | grep -q "$lib/db is a symbolic link" || fail "postinst did not say it left the link: $out"

echo "== remove"
dpkg --remove kestrum
[ ! -e /usr/bin/kestrum ] || fail "binary left after remove"
[ -f /etc/kestrum/config.yaml ] || fail "remove deleted the configuration"
[ -f "$lib/storage/keep.jpg" ] || fail "remove deleted the library"

echo "== purge"
out=$(dpkg --purge kestrum 2>&1)
echo "$out"
[ ! -e /etc/kestrum ] || fail "purge left /etc/kestrum"
! getent passwd kestrum >/dev/null || fail "purge left the user"
[ -f "$lib/storage/keep.jpg" ] || fail "purge deleted the library"
echo "$out" | grep -q "$lib/storage" || fail "purge did not say where the photos are"
[ "$(stat -c '%U %a' "$lib")" = "root 700" ] || fail "library not handed to root"
echo "test-package: ok"
