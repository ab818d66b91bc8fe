#!/usr/bin/env bash
# Exit trials: starts a signed-in browser-mode process N times (default 100)
# against the local backend with the demo gym, with MALLOC_PERTURB_ set so that
# a read of freed memory shows, sends it SIGTERM a moment after the sign-in and
# counts the exit statuses. Needs a built tree (GYM_BUILD_DIR, default build/).
#
#   bench/sigterm_trials.sh [N]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
cd "$ROOT"
n="${1:-100}"
exe="$BUILD_DIR/host/gym-desktop"
data="$BUILD_DIR/trial-backend"
eval "$(scripts/backend-up --data "$data" --seed demo)"
trap 'scripts/backend-down --data "$data" >/dev/null 2>&1 || true' EXIT

declare -A statuses=()
signedIn=0
for i in $(seq 1 "$n"); do
  cfg="$(mktemp -d)"
  out="$cfg/out"
  MALLOC_PERTURB_=165 GYM_LOG_LEVEL=warn "$exe" --serve 127.0.0.1:0 --config-dir "$cfg" \
    --backend-url "$BACKEND_URL" --anon-key "$ANON_KEY" >"$out" 2>"$cfg/err" &
  pid=$!
  url=""
  for _ in $(seq 1 100); do
    url="$(grep -o 'http://127.0.0.1:[0-9]*/#token=[0-9a-f]*' "$out" 2>/dev/null || true)"
    [ -n "$url" ] && break
    sleep 0.05
  done
  base="${url%%/#*}" token="${url##*token=}"
  reply="$(curl -s -X POST "$base/bridge/invoke" -H "X-Bridge-Token: $token" -H "Origin: $base" \
    -H 'Content-Type: application/json' \
    --data "{\"cmd\":\"plugin:authStore|signIn\",\"args\":{\"email\":\"$DEMO_EMAIL\",\"password\":\"$DEMO_PASSWORD\"}}" || true)"
  case "$reply" in *'"ok":true'*) signedIn=$((signedIn + 1)) ;; esac
  sleep "0.$((RANDOM % 5))"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  statuses[$status]=$(( ${statuses[$status]:-0} + 1 ))
  [ "$status" -eq 0 ] || { echo "trial $i: exit status $status"; tail -5 "$cfg/err"; }
  rm -rf "$cfg"
done
echo "signed in: $signedIn of $n"
for s in "${!statuses[@]}"; do echo "exit status $s: ${statuses[$s]} of $n"; done
