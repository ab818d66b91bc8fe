#!/usr/bin/env bash
# End to end: version N, built and installed by the release tooling, finds
# version N+1 on a loopback HTTPS server (test authority), downloads, verifies
# and installs it through the real host commands in browser mode, restarts,
# and then reports N+1. The refused cases are covered by the updater's unit
# tests; here one tampered archive is refused before the good one installs.
#
# Usage: tests/updater/update_e2e.sh [WORK_DIR]   (needs minisign, openssl, curl, python3)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="${1:-$(mktemp -d)}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
old=1.0.0 new=1.0.1
pids=()
cleanup() { for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
fail() { echo "update_e2e: FAIL: $*" >&2; exit 1; }

# Keys, and the loopback server with its test authority.
rm -f "$work/k.pub" "$work/k.key"
minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null
mkdir -p "$work/site"
python3 "$here/tests/updater/https_server.py" --root "$work/site" --certs "$work/certs" --lifetime 3600 \
  >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port="$(sed -n 's/^port //p' "$work/server.out")"
[ -n "$port" ] || fail "the test server did not start"
endpoint="https://127.0.0.1:$port"

release() {
  "$here/scripts/release" --version "$1" --key "$work/k.key" --pubkey "$work/k.pub" --endpoint "$endpoint" \
    --notes "$2" --out "$3" --build-dir "$work/build" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGYM_UPDATE_TEST_CA="$work/certs/ca.pem"
}

# Version N, installed in a folder of its own.
printf 'First\n' >"$work/notes-old"
release "$old" "$work/notes-old" "$work/old"
install="$work/opt/quorvin-gym-desktop"
rm -rf "$work/opt" && mkdir -p "$install"
tar -xzf "$work/old/updates/gym-desktop/quorvin-gym-desktop-$old-linux-x86_64.tar.gz" -C "$install"

# Version N+1, published on the server.
printf '## Fixes\n- Faster sync\n\n' >"$work/notes-new"
release "$new" "$work/notes-new" "$work/site"

# Version N in browser mode.
: >"$work/app.out"
"$install/bin/gym-desktop" --serve 127.0.0.1:0 --config-dir "$work/config" >"$work/app.out" 2>"$work/app.log" &
pids+=($!)
serving() {  # waits for the n-th "serving" line and prints it
  for _ in $(seq 300); do
    line="$(grep '^serving ' "$work/app.out" | sed -n "${1}p")"
    [ -n "$line" ] && { echo "$line"; return; }
    sleep 0.1
  done
  fail "the application did not start (see $work/app.log)"
}
call() {  # call URL COMMAND ARGS-JSON
  local base="${1%%#*}" token="${1#*#token=}"
  curl -s --max-time "${4:-120}" -H "X-Bridge-Token: $token" -H "Origin: ${base%/}" \
    -H 'Content-Type: application/json' -d "{\"cmd\":\"$2\",\"args\":$3}" "${base%/}/bridge/invoke"
}
url="$(serving 1 | cut -d' ' -f2)"
[ "$(call "$url" 'plugin:app|version' '{}')" = "{\"ok\":true,\"result\":\"$old\"}" ] || fail "N does not run"

# A tampered archive is refused and N stays.
site="$work/site/updates/gym-desktop"
cp "$site/latest.json" "$work/latest.good"
good="quorvin-gym-desktop-$new-linux-x86_64.tar.gz"
python3 - "$site/$good" "$site/tampered.tar.gz" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 1
open(sys.argv[2], "wb").write(data)
PY
sed "s/$good/tampered.tar.gz/" "$work/latest.good" >"$site/latest.json"
check="$(call "$url" 'plugin:updater|check' '{}')"
rid="$(echo "$check" | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["rid"])')"
answer="$(call "$url" 'plugin:updater|download_and_install' "{\"onEvent\":\"__CHANNEL__:1\",\"rid\":$rid}")"
echo "$answer" | grep -q '"ok":false' || fail "a tampered archive was installed: $answer"
[ "$(cat "$install/share/quorvin-gym-desktop/installation")" = "$old" ] || fail "N was touched by a refused update"

# The good update: offered with its notes, installed, restarted.
cp "$work/latest.good" "$site/latest.json"
check="$(call "$url" 'plugin:updater|check' '{}')"
echo "$check" | python3 -c '
import json, sys
r = json.load(sys.stdin)["result"]
assert r["version"] == "'"$new"'" and r["currentVersion"] == "'"$old"'", r
assert r["body"] == "## Fixes\n- Faster sync", r
' || fail "check did not offer $new: $check"
rid="$(echo "$check" | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["rid"])')"
answer="$(call "$url" 'plugin:updater|download_and_install' "{\"onEvent\":\"__CHANNEL__:1\",\"rid\":$rid}")"
[ "$answer" = '{"ok":true,"result":null}' ] || fail "install failed: $answer"
[ -d "$work/opt/.quorvin-gym-desktop.previous" ] || fail "the previous version was not kept"
call "$url" 'plugin:process|restart' '{}' 3 >/dev/null || true

url2="$(serving 2 | cut -d' ' -f2)"
[ "$(call "$url2" 'plugin:app|version' '{}')" = "{\"ok\":true,\"result\":\"$new\"}" ] || fail "the restarted app is not $new"
for _ in $(seq 50); do [ -d "$work/opt/.quorvin-gym-desktop.previous" ] || break; sleep 0.1; done
[ ! -d "$work/opt/.quorvin-gym-desktop.previous" ] || fail "the previous version was not removed after the start"
echo "update_e2e: 1 passed, 0 failed"
