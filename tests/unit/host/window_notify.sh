#!/usr/bin/env bash
# Runs inside Xvfb and a private session bus. A notification service of the
# test's own owns org.freedesktop.Notifications; the real window signs a gym
# owner in through its sign-in screen, typed on the X keyboard; a member then
# asks to join the gym through the backend, and the live notification must
# reach the desktop service with the title and body the core renders.
#
# usage: window_notify.sh GYM_DESKTOP NOTIFICATION_DAEMON X_INPUT OUTPUT_DIR
# Needs the test backend (GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY,
# GYM_TEST_DB_URL); without it the test is skipped (status 77).
set -euo pipefail
exe="$1"
daemon="$2"
xinput="$3"
out="$4"

if [ -z "${GYM_TEST_BACKEND_URL:-}" ] || [ -z "${GYM_TEST_ANON_KEY:-}" ] || [ -z "${GYM_TEST_DB_URL:-}" ]; then
  echo "skipped: no test backend (GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY, GYM_TEST_DB_URL)"
  exit 77
fi
url="$GYM_TEST_BACKEND_URL"
key="$GYM_TEST_ANON_KEY"

mkdir -p "$out"
work="$(mktemp -d)"
log="$out/window-notify.log"
records="$work/notifications.jsonl"
: >"$log"
pids=()
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    echo "--- window log"
    cat "$log"
    echo "--- notifications seen"
    cat "$records" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

# Waits for a condition, checking twice a second: wait_for SECONDS COMMAND...
wait_for() {
  local seconds="$1"
  shift
  local tries=$((seconds * 2))
  for _ in $(seq 1 "$tries"); do
    if "$@"; then return 0; fi
    sleep 0.5
  done
  return 1
}

sql() { psql -X -q -t -A -v ON_ERROR_STOP=1 "$GYM_TEST_DB_URL" -c "$1"; }

token() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# A new account with a password, signed up through the backend's auth API; prints its id.
sign_up() {
  local email="$1" password="$2" name="$3" role="$4"
  local body
  body="$(jq -n --arg e "$email" --arg p "$password" --arg n "$name" --arg r "$role" \
    '{email: $e, password: $p, data: {full_name: $n, role: $r}}')"
  curl -sS --fail-with-body -X POST "$url/auth/v1/signup" -H "apikey: $key" -H 'Content-Type: application/json' \
    -d "$body" | jq -er '.user.id // .id'
}

# The companion app's request to join: a password sign-in, then the procedure under that session.
request_to_join() {
  local email="$1" password="$2" gym="$3"
  local access
  access="$(curl -sS --fail-with-body -X POST "$url/auth/v1/token?grant_type=password" -H "apikey: $key" \
    -H 'Content-Type: application/json' \
    -d "$(jq -n --arg e "$email" --arg p "$password" '{email: $e, password: $p}')" | jq -er .access_token)"
  curl -sS --fail-with-body -X POST "$url/rest/v1/rpc/request_gym_membership" -H "apikey: $key" \
    -H "Authorization: Bearer $access" -H 'Content-Type: application/json' \
    -d "$(jq -n --arg g "$gym" '{p_gym_id: $g}')" >/dev/null
}

# The desktop notification service.
"$daemon" "$records" "$work/daemon.ready" >>"$log" 2>&1 &
pids+=($!)
wait_for 30 test -s "$work/daemon.ready" || fail "the notification service did not take its name on the bus"

# The owner and the gym.
run="$(token)"
owner_email="window-${run:0:8}@e2e.quorvin.example"
owner_password="pw-$(token)"
owner_id="$(sign_up "$owner_email" "$owner_password" "Wanda Window" trainer)"
gym_id="$(sql "select gen_random_uuid()")"
gym_name="Window Gym ${run:0:6}"
sql "insert into public.gyms (id, name, slug, currency, timezone) values ('$gym_id', '$gym_name', 'window-${run:0:8}', 'EUR', 'Europe/Madrid');
     insert into public.gym_memberships (gym_id, profile_id, role, status, joined_at) values ('$gym_id', '$owner_id', 'owner', 'active', now());"

# The window, on a configuration of its own (no saved session) and in English
# whatever the machine's language, so the texts below are the English ones.
cfg="$work/config"
mkdir -p "$cfg"
LANGUAGE=en "$exe" --config-dir "$cfg" --backend-url "$url" --anon-key "$key" >>"$log" 2>&1 &
app=$!
pids+=("$app")
"$xinput" "$app" wait-window 90 || fail "the window did not show"

# Sign-up already opened a session: signing in through the window opens another.
sessions() { sql "select count(*) from auth.sessions where user_id = '$owner_id'"; }
sessions_before="$(sessions)"
signed_in() { [ "$(sessions)" -gt "$sessions_before" ]; }
connected() { grep -q "\[realtime\] connected" "$log"; }

# Sign in on the sign-in screen once it is drawn (hundreds of colours; a blank
# page or the loading spinner shows a few dozen): a click on the page's empty
# corner, three tabs past the browser sign-in buttons to the e-mail field, then
# the password and Enter. While no new session exists the entry is made again
# (each field's text is selected and replaced).
for attempt in $(seq 1 6); do
  kill -0 "$app" 2>/dev/null || fail "the window ended"
  "$xinput" "$app" wait-drawn 120 300 || fail "the sign-in screen was never drawn"
  "$xinput" "$app" click 4 4 key Tab key Tab key Tab key ctrl+a type "$owner_email" \
    key Tab key ctrl+a type "$owner_password" key Return || fail "cannot type into the window"
  if wait_for 20 signed_in; then break; fi
  echo "sign-in attempt $attempt opened no session yet"
done
signed_in || fail "the owner was never signed in through the window"
echo "signed in through the window"
wait_for 90 connected || fail "the window never connected to the notification channel"

# A member asks to join; the owner's channel carries it live. The channel joins
# a moment after the connection: a request that beat the join reaches the inbox
# by backfill only (no desktop notification), so a later one is sent until one
# arrives live.
seen=""
for attempt in $(seq 1 6); do
  member_name="Nina Notify $attempt"
  member_token="$(token)"
  member_email="member-${member_token:0:8}@e2e.quorvin.example"
  member_password="pw-$(token)"
  sign_up "$member_email" "$member_password" "$member_name" client >/dev/null
  request_to_join "$member_email" "$member_password" "$gym_id"
  body="$member_name wants to join $gym_name"
  has_notify() {
    [ -s "$records" ] &&
      jq -e --arg b "$body" 'select(.summary == "New membership request" and .body == $b)' "$records" >/dev/null
  }
  if wait_for 20 has_notify; then
    seen="$body"
    break
  fi
  echo "request $attempt did not raise a desktop notification"
done
[ -n "$seen" ] || fail "no desktop notification reached the notification service"
line="$(jq -c --arg b "$seen" 'select(.body == $b)' "$records" | head -n 1)"
echo "desktop notification: $line"
# The notification names the application that raised it, and it was raised once.
[ "$(jq -r .desktopEntry <<<"$line")" = "com.brambletonix.quorvin.gym.desktop" ] ||
  fail "the notification does not name the application"
[ "$(jq -c --arg b "$seen" 'select(.body == $b)' "$records" | wc -l)" -eq 1 ] ||
  fail "the notification was raised more than once"
echo "window notification test passed"
