#!/usr/bin/env bash
# Whole-process time of the store's readers (inbox, recent) on a store of
# 1,000,000 rows with a 100-entry allowlist, side by side with the sqlite3
# shell running the same statements on the same file: the shell is the
# floor, a process that opens the file and runs the query. Also the peak
# memory of the 10,000-row drain. Prints a table.
#
#   bench/readers.sh [tolva-wecom binary]     default: build/bin/tolva-wecom
#   BENCH_RUNS=50 bench/readers.sh            runs per command (default 30)
#
# Needs hyperfine, sqlite3, jq and GNU time (see bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/bin/tolva-wecom}")
runs=${BENCH_RUNS:-30}
for tool in hyperfine sqlite3 jq /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (see bench/README.md)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work TOLVA_HOME=$work/fleet TOLVA_WECOM_LOG=off
db=$TOLVA_HOME/var/wecom/messages.db
mkdir -p "$(dirname "$db")"
rows=1000000
drain=10000

# The store: the program's schema, one million rows from 200 senders (the
# first 100 are on the allowlist), every tenth row one the app sent, three
# messages a second so that `at` has ties.
echo "bench: building a store of $rows rows" >&2
sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS messages (
             platform_id TEXT PRIMARY KEY,
             from_id     TEXT NOT NULL,
             display     TEXT,
             is_group    INTEGER NOT NULL DEFAULT 0,
             from_me     INTEGER NOT NULL DEFAULT 0,
             body        TEXT NOT NULL,
             at          INTEGER NOT NULL,
             seen_at     INTEGER NOT NULL
         );
         CREATE INDEX IF NOT EXISTS messages_at ON messages(at DESC);
         CREATE TABLE IF NOT EXISTS meta (
             key   TEXT PRIMARY KEY,
             value TEXT NOT NULL
         );
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO messages
  SELECT printf('wecom-%d', i),
         CASE WHEN i % 10 = 0 THEN 'ww0123456789abcdef' ELSE 'user' || (i % 200) END,
         NULL, 0, i % 10 = 0,
         printf('message %d: could you look at the deploy of service %d before the meeting?',
                i, i % 37),
         1700000000 + i / 3, 1700000000 + i / 3
  FROM n;
INSERT INTO meta (key, value) VALUES ('dispatch_cursor', '$rows');
COMMIT;
SQL
roles=(owner trusted contact external)
for i in $(seq 0 99); do
  "$bin" allow add "user$i" --role "${roles[i % 4]}" >/dev/null
done
"$bin" recent 1 >/dev/null  # the program's own open: the schema is already in place

undrained="SELECT rowid, from_id, display, body, at, is_group FROM messages WHERE rowid > (SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'dispatch_cursor') AND from_me = 0 ORDER BY rowid ASC;"
cursor="SELECT value FROM meta WHERE key = 'dispatch_cursor';"
advance="INSERT INTO meta (key, value) VALUES ('dispatch_cursor', (SELECT max(rowid) FROM messages)) ON CONFLICT(key) DO UPDATE SET value = excluded.value;"
rewind="sqlite3 $db \"UPDATE meta SET value = '$((rows - drain))' WHERE key = 'dispatch_cursor'\""
listing="SELECT from_id, display, body, at, from_me, is_group FROM messages"

# compare NAME PREPARE OURS SHELL: one hyperfine run of both commands
# (PREPARE, when not empty, runs untimed before each run of each).
# Wall time is shown as median and mean ± σ; the ratio is of the medians,
# which a busy machine disturbs less than the means. CPU is user + system.
results=()
compare() {
  local name=$1 prepare=$2 ours=$3 shell=$4 out=$work/$RANDOM.json
  echo "bench: $name" >&2
  local args=(-N --style none --warmup 3 --runs "$runs" --export-json "$out")
  [[ -n $prepare ]] && args+=(--prepare "$prepare")
  hyperfine "${args[@]}" "$ours" "$shell" >/dev/null
  results+=("$(jq -r --arg name "$name" '
    def ms: . * 10000 | round / 10;
    def wall: "\(.median | ms) (\(.mean | ms) ± \(.stddev | ms))";
    .results as $r | ($r[0].median / $r[1].median) as $ratio |
    [$name, ($r[0] | wall), ($r[1] | wall), ($ratio * 100 | round / 100),
     (($r[0].user + $r[0].system) / ($r[1].user + $r[1].system) * 100 | round / 100),
     (if $ratio <= 1.5 then "yes" else "NO" end)] | @tsv' "$out")")
}

compare "(a) inbox, nothing new" "" \
  "$bin inbox" \
  "sqlite3 $db \"$cursor $undrained\""
compare "(b) inbox --json, $drain new rows" "$rewind" \
  "$bin inbox --json" \
  "sqlite3 -json $db \"$cursor $undrained $advance\""
compare "(c) recent 20" "" \
  "$bin recent 20" \
  "sqlite3 $db \"$listing WHERE from_me = 0 ORDER BY at DESC, rowid DESC LIMIT 20\""
compare "(d) recent 1000 --all --json" "" \
  "$bin recent 1000 --all --json" \
  "sqlite3 -json $db \"$listing ORDER BY at DESC, rowid DESC LIMIT 1000\""

# Peak resident memory of the drain, the largest of five runs.
peak() {
  local max=0 kb
  for _ in 1 2 3 4 5; do
    sh -c "$rewind"
    kb=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
    ((kb > max)) && max=$kb
  done
  echo "$max"
}
sh -c "$rewind"
emitted=$("$bin" inbox --json --peek | wc -l)
ours_kb=$(peak "$bin" inbox --json)
shell_kb=$(peak sqlite3 -json "$db" "$cursor $undrained $advance")

echo
echo "Store: $rows rows, 100-entry allowlist; $runs runs each; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
{
  printf 'case\ttolva-wecom ms: median (mean ± σ)\tsqlite3 shell ms\twall ratio\tCPU ratio\twithin 1.5x\n'
  printf '%s\n' "${results[@]}"
} | column -t -s $'\t'
echo
printf '(b) drains %d rows and emits %d of them.\n' "$drain" "$emitted"
awk -v ours="$ours_kb" -v shell="$shell_kb" 'BEGIN {
  printf "Peak memory of (b): tolva-wecom %.1f MB (goal: under 20 MB), sqlite3 shell %.1f MB.\n",
         ours / 1024, shell / 1024 }'
