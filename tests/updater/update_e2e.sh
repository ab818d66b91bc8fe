#!/usr/bin/env bash
# End to end: version N, built and installed by the release tooling, finds
# version N+1 on a loopback HTTPS server (test authority), downloads, verifies
# and installs it through the real host commands in browser mode, restarts,
# and then reports N+1. The refused cases are covered by the updater's unit
# tests; here one tampered archive and an older, genuinely signed archive
# offered as N+1 are refused before the good one installs.
#
# With the test backend (GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY,
# GYM_TEST_DB_URL), Node.js, Chromium and tests/e2e's packages, the good
# update goes through the page (update_page.mjs): signed in, the prompt shows
# N+1 and its notes, the install shows its progress, and the restarted process
# reports N+1. Without them the same commands are called with curl.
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

# The page step, when everything it needs is here.
page_step="" why_not=""
if [ -z "${GYM_TEST_BACKEND_URL:-}" ] || [ -z "${GYM_TEST_ANON_KEY:-}" ] || [ -z "${GYM_TEST_DB_URL:-}" ]; then
  why_not="no test backend (GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY, GYM_TEST_DB_URL)"
elif ! command -v node >/dev/null; then
  why_not="node is not installed"
elif [ ! -x "${GYM_CHROMIUM:-/usr/bin/chromium}" ]; then
  why_not="chromium is not installed"
elif [ ! -d "$here/tests/e2e/node_modules/playwright-core" ]; then
  why_not="tests/e2e has no node_modules (scripts/setup)"
else
  page_step=1
fi
app_args=()
[ -z "$page_step" ] || app_args=(--backend-url "$GYM_TEST_BACKEND_URL" --anon-key "$GYM_TEST_ANON_KEY")

# Version N in browser mode, with a configuration of its own (signed out).
rm -rf "$work/config" "$work/page"
: >"$work/app.out"
"$install/bin/gym-desktop" --serve 127.0.0.1:0 --config-dir "$work/config" "${app_args[@]+"${app_args[@]}"}" \
  >"$work/app.out" 2>"$work/app.log" &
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

# Refused, and N stays: a tampered archive, and version N's own archive,
# genuinely signed for N, offered under N+1's manifest (a downgrade).
site="$work/site/updates/gym-desktop"
cp "$site/latest.json" "$work/latest.good"
good="quorvin-gym-desktop-$new-linux-x86_64.tar.gz"
older="quorvin-gym-desktop-$old-linux-x86_64.tar.gz"
python3 - "$site/$good" "$site/tampered.tar.gz" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 1
open(sys.argv[2], "wb").write(data)
PY
cp "$work/old/updates/gym-desktop/$older" "$site/$older"
python3 - "$work/latest.good" "$site/latest.json" "$endpoint/updates/gym-desktop/$older" \
  "$work/old/updates/gym-desktop/$older.minisig" <<'PY'
import base64, json, sys
manifest = json.load(open(sys.argv[1]))
manifest["platforms"]["linux-x86_64"] = {"url": sys.argv[3],
                                         "signature": base64.b64encode(open(sys.argv[4], "rb").read()).decode()}
json.dump(manifest, open(sys.argv[2], "w"))
PY
cp "$site/latest.json" "$work/latest.downgrade"
refused() {  # refused MANIFEST EXPECTED-ERROR-TEXT
  cp "$1" "$site/latest.json"
  check="$(call "$url" 'plugin:updater|check' '{}')"
  rid="$(echo "$check" | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["rid"])')"
  answer="$(call "$url" 'plugin:updater|download_and_install' "{\"onEvent\":\"__CHANNEL__:1\",\"rid\":$rid}")"
  echo "$answer" | grep -q '"ok":false' || fail "$(basename "$1") was installed: $answer"
  echo "$answer" | grep -q "$2" || fail "$(basename "$1") was refused for another reason: $answer"
  [ "$(cat "$install/share/quorvin-gym-desktop/installation")" = "$old" ] || fail "N was touched by a refused update"
  [ ! -e "$work/opt/.quorvin-gym-desktop.previous" ] || fail "a refused update left a previous version"
}
sed "s/$good/tampered.tar.gz/" "$work/latest.good" >"$work/latest.tampered"
refused "$work/latest.tampered" "verification failed"
refused "$work/latest.downgrade" "signed for version $old, not the offered version $new"
[ "$(call "$url" 'plugin:app|version' '{}')" = "{\"ok\":true,\"result\":\"$old\"}" ] || fail "N does not run after the refusals"

cp "$work/latest.good" "$site/latest.json"
if [ -n "$page_step" ]; then
  # The good update through the page: offered with its notes, installed with
  # progress, restarted.
  mkdir -p "$work/page"
  GYM_CHROMIUM="${GYM_CHROMIUM:-/usr/bin/chromium}" node "$here/tests/updater/update_page.mjs" \
    "$url" "$old" "$new" "$work/app.out" "$work/page" || fail "the page step failed (screenshots in $work/page)"
else
  echo "update_e2e: the page step is skipped: $why_not; the commands are called with curl"
  # The good update: offered with its notes, installed, restarted.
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
fi

url2="$(serving 2 | cut -d' ' -f2)"
[ "$(call "$url2" 'plugin:app|version' '{}')" = "{\"ok\":true,\"result\":\"$new\"}" ] || fail "the restarted app is not $new"
for _ in $(seq 50); do [ -d "$work/opt/.quorvin-gym-desktop.previous" ] || break; sleep 0.1; done
[ ! -d "$work/opt/.quorvin-gym-desktop.previous" ] || fail "the previous version was not removed after the start"
echo "update_e2e: 1 passed, 0 failed"
