#!/usr/bin/env bash
# Runs inside Xvfb and a private session bus. Starts the real window in its
# self-check mode, which makes a bridge round trip, sees a refused command,
# waits for a deep link and takes a screenshot; a second launch delivers the
# link to the running instance.
set -euo pipefail
exe="$1"
out="$2"
mkdir -p "$out"
cfg="$(mktemp -d)"
trap 'rm -rf "$cfg"' EXIT
shot="$out/window-smoke.png"
rm -f "$shot"
link="com.brambletonix.quorvin.gym.desktop://auth/callback?code=smoke-123"

"$exe" --config-dir "$cfg" --smoke-test "$shot" --smoke-deep-link >"$out/window-smoke.log" 2>&1 &
pid=$!
# The page starts listening a moment after it loads: hand the link over until
# the window has taken it (it then exits by itself). A hand-over launched just
# as the window exits would become a window of its own: each one is bounded,
# and none is started once the window reported the link.
for _ in $(seq 1 90); do
  kill -0 "$pid" 2>/dev/null || break
  grep -q "code=smoke-123" "$out/window-smoke.log" && break
  if [ -S "$cfg/instance.sock" ]; then timeout -k 2 15 "$exe" --config-dir "$cfg" "$link" >/dev/null 2>&1 || true; fi
  sleep 1
done
status=0
wait "$pid" || status=$?
cat "$out/window-smoke.log"
[ "$status" -eq 0 ] || { echo "window self-check failed (status $status)"; exit 1; }
grep -q "code=smoke-123" "$out/window-smoke.log" || { echo "the deep link did not reach the page"; exit 1; }
[ -s "$shot" ] || { echo "no screenshot"; exit 1; }
echo "screenshot: $shot"
