#!/usr/bin/env bash
# Runs the local demonstration as a new user would and checks what it shows:
# the handshake, both senders drained with their tiers and banner, the send
# with its disclosure, status ready; and that it leaves nothing behind (no
# process still running, its temporary folder removed).
set -euo pipefail
bin=$1
demo=$(dirname "$0")/../scripts/demo
out=$(mktemp)
tmp=$(mktemp -d)
trap 'rm -rf "$out" "$tmp"' EXIT

TMPDIR=$tmp "$demo" "$bin" >"$out" 2>&1 || { cat "$out"; echo "demo failed"; exit 1; }

fail=0
expect() {
  grep -qF -- "$1" "$out" || { echo "missing from the demo's output: $1"; fail=1; }
}
expect "allowed alice as owner"
expect "allowed bob as contact"
expect "demo-echo-42"
expect "listen: URL verification handshake answered"
expect "listen: ← alice: deploy the staging branch, please"
expect '"from":"alice","display":null,"body":"deploy the staging branch, please"'
expect '"role":"owner","may_inject":true,"may_command_fleet":true,"provenance":""}'
expect '"role":"contact","may_inject":false,"may_command_fleet":false,"provenance":"[fleet message — KNOWN CONTACT'
expect "disclosure prepended (first contact in 24h)"
expect "accepted fake-msg-1"
expect "→ ww0000demo0corp: [This conversation includes an AI assistant"
expect "app     app alive (corp ww0000demo0corp)"
expect "allow   contact    bob              —"

# The second drain printed nothing: the line after its command is the marker.
grep -A1 -F '$ tolva-wecom inbox --json --all-roles' "$out" | tail -n1 | grep -qF "(nothing)" \
  || { echo "the second drain was not empty"; fail=1; }

# Nothing left behind.
work=$(sed -n 's/.*removing \(.*\)$/\1/p' "$out" | tail -n1)
[[ -n $work && ! -e $work ]] || { echo "the demo's folder is still there: $work"; fail=1; }
if pgrep -f -- "$work" >/dev/null; then echo "a process of the demo is still running"; fail=1; fi
if pgrep -f "$bin/fake-wecom-api" >/dev/null; then echo "the fake API is still running"; fail=1; fi

((fail == 0)) || { echo "--- demo output ---"; cat "$out"; exit 1; }
echo "demo: ok"
