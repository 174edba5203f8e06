#!/usr/bin/env bash
# The server against its database's own pace, both on the same pinned cores:
# PostgreSQL (fsync on) and the two instances of bench_server_load pinned to
# NORVALE_BENCH_DB_CPUS (default 2,3), the load generators on the cores left
# (NORVALE_BENCH_LOAD_CPUS, default 4-14). First bench_server_load, then
# pgbench calling norvale_heartbeat() with the same 16 clients, users and
# idempotency keys; prints both and their ratio. NORVALE_BUILD_DIR picks the
# build whose bench_server_load (and norvale-server) run, so an older build
# can be measured back to back. Run it in the test session:
#   scripts/test-session.sh tests/bench/server_pace_bench.sh [seconds] [users]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${NORVALE_BUILD_DIR:-$root/build}"
seconds="${1:-20}" users="${2:-400}"
db_cpus="${NORVALE_BENCH_DB_CPUS:-2,3}" load_cpus="${NORVALE_BENCH_LOAD_CPUS:-4-14}"
: "${NORVALE_TEST_PG_URL:?run inside scripts/test-session.sh}"
work="$(mktemp -d)" pinner=""
trap '[ -n "$pinner" ] && kill "$pinner" 2>/dev/null; rm -rf "$work"' EXIT

psql "$NORVALE_TEST_PG_URL" -qAtc "ALTER SYSTEM SET fsync = on" -c "SELECT pg_reload_conf()" >/dev/null
postmaster="$(head -1 "$NORVALE_TEST_PG_DIR/data/postmaster.pid")"
# Backends fork from the postmaster and inherit its cores; instances are
# pinned as they appear.
pin() { taskset -a -cp "$db_cpus" "$1" >/dev/null 2>&1 || true; }
pin "$postmaster"
for p in $(pgrep -P "$postmaster"); do pin "$p"; done
(while :; do
   for p in $(pgrep -x norvale-server); do pin "$p"; done
   sleep 0.1
 done) &
pinner=$!

echo "== bench_server_load ($build), ${seconds} s, $users users; database and instances on cores $db_cpus"
taskset -c "$load_cpus" "$build/tests/bench/bench_server_load" "$seconds" "$users" | tee "$work/load"
kill "$pinner"; pinner=""

db="pace_$$"
psql "$NORVALE_TEST_PG_URL" -qc "CREATE DATABASE $db"
for f in "$root"/server/migrations/*.sql; do
  psql "$NORVALE_TEST_PG_URL dbname=$db" -q -v ON_ERROR_STOP=1 -f "$f" >/dev/null
done
cat >"$work/heartbeat.sql" <<SQL
\set u random(0, $((users - 1)))
SELECT o_status FROM norvale_heartbeat('user' || :u, '', 1, 'pgbench', 100000, 'pgb-' || :client_id || '-' || random(), 14400, 21600);
SQL
for p in $(pgrep -P "$postmaster"); do pin "$p"; done
echo "== pgbench: norvale_heartbeat(), ${seconds} s, 16 clients"
(cd "$work" && taskset -c "$load_cpus" pgbench -n -M prepared -c 16 -j 4 -T "$seconds" \
  -l --log-prefix=tx -f "$work/heartbeat.sql" "$NORVALE_TEST_PG_URL dbname=$db" 2>&1) |
  tee "$work/pgbench" | grep -E "^(tps|latency)"
# Each transaction's latency (microseconds, the log's third column): the p99 beside the server's.
cat "$work"/tx.* | awk '{ print $3 }' | sort -n |
  awk '{ v[NR] = $1 } END { printf "pgbench p50 %.2f ms  p99 %.2f ms\n", v[int(NR * 0.5)] / 1000, v[int(NR * 0.99)] / 1000 }'
psql "$NORVALE_TEST_PG_URL" -qc "DROP DATABASE $db WITH (FORCE)"
psql "$NORVALE_TEST_PG_URL" -qAtc "ALTER SYSTEM RESET fsync" -c "SELECT pg_reload_conf()" >/dev/null

hb="$(awk '$1 == "/api/heartbeat" { print $2 }' "$work/load")"
tps="$(awk '/^tps/ { print $3; exit }' "$work/pgbench")"
awk -v hb="$hb" -v tps="$tps" \
  'BEGIN { printf "heartbeats/s %.0f / pgbench %.0f = %.2f x\n", hb, tps, hb / tps }'
