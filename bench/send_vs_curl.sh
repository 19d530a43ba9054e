#!/usr/bin/env bash
# Whole-process `tolva-wecom send` against a fake WeCom API on loopback, side
# by side with one `curl` process making the same two requests (gettoken, then
# message/send over the same connection). Goal: send within 1.5x of curl.
#
#   cmake --build build --target tolva-wecom fake-wecom-api
#   bench/send_vs_curl.sh [runs]        (default 200 runs of each, interleaved)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
bin=build/bin/tolva-wecom
fake=build/bin/fake-wecom-api
[[ -x $bin && -x $fake ]] || { echo "build tolva-wecom and fake-wecom-api first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

work=$(mktemp -d)
"$fake" --quiet >"$work/fake.out" &
fake_pid=$!
trap 'kill "$fake_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -s $work/fake.out ]] && break; sleep 0.05; done
read -r base <"$work/fake.out"

export HOME=$work/user TOLVA_HOME=$work/fleet
export WECOM_CORP_ID=ww-bench WECOM_AGENT_ID=1000002 WECOM_APP_SECRET=bench-secret
export TOLVA_WECOM_API_BASE=$base
mkdir -p "$HOME"
body='{"touser":"member01","msgtype":"text","agentid":1000002,"text":{"content":"hi"},"safe":0}'

run_send() { "$bin" send member01 hi >/dev/null; }
run_curl() {
  curl -sS -o /dev/null "$base/cgi-bin/gettoken?corpid=ww-bench&corpsecret=bench-secret" \
    --next -sS -o /dev/null -H 'Content-Type: application/json' --data-binary "$body" \
    "$base/cgi-bin/message/send?access_token=fake-token-0001"
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
# Warm-up (the first send also creates the store and the ledger).
for _ in 1 2 3 4 5; do run_send 2>/dev/null; run_curl; done

# Microseconds from bash's own clock: no process is started to read the time.
: >"$work/send.us"; : >"$work/curl.us"
for ((i = 0; i < runs; i++)); do
  t0=${EPOCHREALTIME/[.,]/}; run_send; t1=${EPOCHREALTIME/[.,]/}; run_curl; t2=${EPOCHREALTIME/[.,]/}
  echo $((t1 - t0)) >>"$work/send.us"
  echo $((t2 - t1)) >>"$work/curl.us"
done

stats() {  # mean, median and p95 in milliseconds
  sort -n "$1" | awk '{ v[NR] = $1; s += $1 }
    END { printf "%.2f %.2f %.2f", s / NR / 1e3, v[int((NR + 1) / 2)] / 1e3, v[int(NR * 0.95)] / 1e3 }'
}
read -r s_mean s_med s_p95 <<<"$(stats "$work/send.us")"
read -r c_mean c_med c_p95 <<<"$(stats "$work/curl.us")"

echo "load average before: $load"
printf '%-34s %6s %9s %11s %8s %9s\n' "command (interleaved runs)" runs "mean ms" "median ms" "p95 ms" "vs curl"
printf '%-34s %6d %9s %11s %8s %9s\n' "tolva-wecom send member01 hi" "$runs" "$s_mean" "$s_med" "$s_p95" \
  "$(awk -v a="$s_med" -v b="$c_med" 'BEGIN { printf "%.2fx", a / b }')"
printf '%-34s %6d %9s %11s %8s %9s\n' "curl gettoken --next message/send" "$runs" "$c_mean" "$c_med" "$c_p95" "1.00x"
