#!/usr/bin/env bash
# Two runs of scripts/run in one checkout: the second prints the first one's
# address and leaves it alone; the first still signs the demo owner in.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
first_pid=""
cleanup() {
  if [ -n "$first_pid" ]; then
    kill -TERM -- "-$first_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$first_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  # The backend of this run, should the first run have left it.
  "$root/scripts/backend-down" --data "$work/run/backend" >/dev/null 2>&1 || true
  # Run as root, the cluster may live outside the data folder.
  pgroot="$(cat "$work/run/backend/pgroot" 2>/dev/null || true)"
  [[ "$pgroot" != /var/tmp/gym-backend-* ]] || rm -rf "$pgroot"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- first run:" >&2; cat "$work/first.out" >&2 || true; exit 1; }

export GYM_RUN_DATA="$work/run" XDG_CONFIG_HOME="$work/config" GYM_PORT=0
unset DISPLAY WAYLAND_DISPLAY

# The first run, in its own process group so the test can stop all of it.
setsid bash "$root/scripts/run" >"$work/first.out" 2>&1 &
first_pid=$!
address=""
for _ in $(seq 1 600); do
  address="$(grep -Eo 'http://127\.0\.0\.1:[0-9]+/#token=[0-9a-f]+' "$work/first.out" | head -1 || true)"
  [ -n "$address" ] && break
  kill -0 "$first_pid" 2>/dev/null || fail "the first run stopped"
  sleep 0.5
done
[ -n "$address" ] || fail "the first run printed no address"
grep -q '^Demo gym owner: ' "$work/first.out" || fail "no demo credentials"
[ "$(tail -1 "$work/first.out" | cut -d' ' -f1-3)" = "Demo gym owner:" ] || fail "the credentials are not the last line"

# The second run: quick, successful, prints the same address, starts nothing.
second="$(timeout 120 bash "$root/scripts/run")" || fail "the second run failed: $second"
grep -qF "already running" <<<"$second" || fail "the second run did not say the app runs: $second"
grep -qF "$address" <<<"$second" || fail "the second run did not print the address: $second"
kill -0 "$first_pid" 2>/dev/null || fail "the first run stopped after the second"

# The first run still works end to end: its bridge signs the demo owner in.
credentials="$(sed -n 's/^Demo gym owner: //p' "$work/first.out")"
email="${credentials%% / *}" password="${credentials#* / }"
origin="${address%%/#token=*}" token="${address##*#token=}"
body="$(python3 -c 'import json,sys; print(json.dumps({"cmd":"plugin:authStore|signIn","args":{"email":sys.argv[1],"password":sys.argv[2]}}))' "$email" "$password")"
answer="$(curl -sS -m 60 -X POST "$origin/bridge/invoke" -H "X-Bridge-Token: $token" \
  -H 'Content-Type: application/json' --data-binary "$body")" || fail "the bridge did not answer"
python3 -c 'import json,sys; a=json.loads(sys.argv[1]); sys.exit(0 if a.get("ok") else 1)' "$answer" \
  || fail "sign-in through the first run failed: $answer"
echo "ok: the second run left the first one running and signed in"
