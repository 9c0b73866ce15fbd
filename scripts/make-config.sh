#!/usr/bin/env bash
# Writes config.yaml from config.example.yaml on first use: a random
# jwt_secret and one user "admin" with a random password, which is shown
# here once. An existing config.yaml is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -f config.yaml ]; then
  exit 0
fi

random() { head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c "$1"; }
secret=$(random 48)
password=$(random 20)

umask 077
sed -e "s|^jwt_secret: \"\"|jwt_secret: \"${secret}\"|" \
    -e "s|^users: \[\]|users:\n  - username: admin\n    password: \"${password}\"|" \
    config.example.yaml > config.yaml
mkdir -p db data

cat <<MSG
Wrote config.yaml with a new signing key and one user:
    username: admin
    password: ${password}
The password is shown only this once; it is kept in config.yaml, which only
you can read. Edit config.yaml to add users or change passwords.
MSG
