#!/usr/bin/env bash
# Benchmark of `tolva-wecom listen`: CONNECTIONS (64) concurrent connections
# posting distinct valid text callbacks (wecom-sim flood) for LISTEN_SECONDS
# (20) in all, beside the floor: the sqlite3 shell inserting the same kind of
# rows, one autocommit statement each, into a WAL database in the same
# directory. A shared disk's speed drifts by an order of magnitude within a
# minute, so the two alternate in ROUNDS (5) slices of equal length and the
# totals are compared. Then a row for the URL-verification handshake, which
# does not touch the store. Prints a table.
#   bench/listen_bench.sh            (needs build/: scripts/setup test)
#   LISTEN_SECONDS=20 ROUNDS=5 CONNECTIONS=64 BENCH_DIR=/some/disk bench/listen_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${LISTEN_SECONDS:-20}
rounds=${ROUNDS:-5}
connections=${CONNECTIONS:-64}
slice=$(python3 -c "print($seconds / $rounds)")
cmake --build build --target tolva-wecom wecom-sim >&2
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/listen-bench-XXXXXX")
pid=
cleanup() { [[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

export WECOM_CALLBACK_TOKEN=bench-token
export WECOM_ENCODING_AES_KEY=jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C
export WECOM_CORP_ID=wwbench0000000000

# The floor's statements: the store's schema, then single-row inserts.
python3 - "$work" "$rounds" <<'PY'
import sys
work, rounds = sys.argv[1], int(sys.argv[2])
with open(f"{work}/schema.sql", "w") as f:
    f.write("PRAGMA journal_mode=WAL;\n"
            "CREATE TABLE IF NOT EXISTS messages (platform_id TEXT PRIMARY KEY, from_id TEXT NOT NULL,"
            " display TEXT, is_group INTEGER NOT NULL DEFAULT 0, from_me INTEGER NOT NULL DEFAULT 0,"
            " body TEXT NOT NULL, at INTEGER NOT NULL, seen_at INTEGER NOT NULL);\n"
            "CREATE INDEX IF NOT EXISTS messages_at ON messages(at DESC);\n")
for r in range(rounds):
    with open(f"{work}/floor-{r}.sql", "w") as f:
        for i in range(100000):
            f.write("INSERT OR IGNORE INTO messages (platform_id, from_id, display, is_group, from_me,"
                    f" body, at, seen_at) VALUES ('1234567890-{r}-{i % 64}-{i}', 'flood', NULL, 0, 0,"
                    f" 'flood message {i} of connection {i % 64}', 1797351801, 1797351801);\n")
PY
floor_db=$work/floor.db
sqlite3 "$floor_db" < "$work/schema.sql" > /dev/null
count() { sqlite3 "$1" 'SELECT count(*) FROM messages'; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url=http://127.0.0.1:$port/wecom
TOLVA_HOME=$work/fleet build/bin/tolva-wecom listen --quiet --bind "127.0.0.1:$port" 2> "$work/listen.err" &
pid=$!
for _ in $(seq 100); do grep -q 'HTTPS tunnel' "$work/listen.err" 2>/dev/null && break; sleep 0.05; done
store_db=$work/fleet/var/wecom/messages.db

floor_rows=0 floor_secs=0 answers=""
for r in $(seq 0 $((rounds - 1))); do
  before=$(count "$floor_db")
  start=$(date +%s.%N)
  timeout -s INT "$slice" sqlite3 "$floor_db" < "$work/floor-$r.sql" > /dev/null 2>&1 || true
  end=$(date +%s.%N)
  floor_rows=$((floor_rows + $(count "$floor_db") - before))
  floor_secs=$(python3 -c "print($floor_secs + $end - $start)")
  line=$(build/bin/wecom-sim flood "$url" --connections "$connections" --seconds "$slice" \
           --latencies "$work/store.lat" || true)
  answers+=" $(tr ' ' '\n' <<<"$line" | grep -E '^(status_|errors=)' | tr '\n' ' ')"
done
stored=$(count "$store_db")
hand=$(build/bin/wecom-sim flood "$url" --connections "$connections" --seconds "$slice" --handshake \
         --latencies "$work/hand.lat" || true)
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=

python3 - "$work" "$stored" "$seconds" "$floor_rows" "$floor_secs" "$peak_kb" "$connections" "$answers" "$hand" <<'PY'
import sys, collections
work, stored, seconds, floor_rows, floor_secs, peak_kb, conns, answers, hand = sys.argv[1:]
def pct(name):
    l = sorted(float(x) for x in open(f"{work}/{name}.lat"))
    return l[len(l) // 2], l[min(len(l) - 1, int(0.99 * len(l)))], len(l)
other = collections.Counter()
for tok in answers.split():
    k, v = tok.split("=")
    if k != "status_200":
        other[k] += int(v)
def others(c):
    return " ".join(f"{k}={v}" for k, v in sorted(c.items())) or "none"
hand_other = collections.Counter()
for tok in hand.split():
    if tok.startswith(("status_", "errors=")) and not tok.startswith("status_200"):
        k, v = tok.split("="); hand_other[k] += int(v)
hand_rate = float(dict(t.split("=") for t in hand.split())["rate"])
s50, s99, sn = pct("store"); h50, h99, hn = pct("hand")
store_rate = int(stored) / float(seconds)
floor_rate = int(floor_rows) / float(floor_secs)
row = "{:<36} {:>11} {:>8} {:>8} {:>8}  {}"
print(row.format(f"load ({conns} connections)", "per second", "p50 ms", "p99 ms", "peak MB", "non-200 answers, errors"))
print(row.format("listen: text callbacks stored", f"{store_rate:.0f}", f"{s50:.1f}", f"{s99:.1f}",
                 f"{int(peak_kb) / 1024:.1f}", others(other)))
print(row.format("floor: sqlite3 autocommit inserts", f"{floor_rate:.0f}", "-", "-", "-", ""))
print(row.format("listen: URL handshakes (no store)", f"{hand_rate:.0f}", f"{h50:.1f}", f"{h99:.1f}", "", others(hand_other)))
print()
print(f"listen / floor = {store_rate / floor_rate:.2f}; {stored} rows stored from {sn} requests in {seconds} s;"
      f" floor {floor_rows} rows in {float(floor_secs):.1f} s")
PY
