#!/usr/bin/env bash
# Requests per second and latency of GET /api/status/ping with wrk on loopback: our server (the
# real router, handlers and request log, logging to a file) beside nginx with one worker process
# answering the same JSON body (access log to a file too). Each server is pinned to one core and
# wrk to another; the two are measured in turns in the same run, and our resident memory is read
# while wrk is loading it.
#
#   bench/http_ping.sh [port]      port for our server (nginx takes port+1); default 18846
#   environment: DURATION (10s), CONNECTIONS (50), WRK_THREADS (2), ROUNDS (3),
#                SERVER_CPU (0), WRK_CPU (1), LOG (file | off)
# Needs the Debian packages wrk and nginx-light (or nginx).
set -euo pipefail
cd "$(dirname "$0")/.."

PORT=${1:-18846}
NGINX_PORT=$((PORT + 1))
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-50}
WRK_THREADS=${WRK_THREADS:-2}
ROUNDS=${ROUNDS:-3}
SERVER_CPU=${SERVER_CPU:-0}
WRK_CPU=${WRK_CPU:-1}
LOG=${LOG:-file}

for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cmake --preset default >/dev/null
cmake --build --preset default --target http_ping_server >/dev/null
SERVER_BIN=build/default/bench/http_ping_server

work=$(mktemp -d)
chmod 755 "$work"
ours_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$ours_pid" ]] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

body='{"data":null,"message":null,"status":"success"}'
if [[ "$LOG" == file ]]; then access_log="access_log $work/access.log;"; else access_log="access_log off;"; fi
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  $access_log
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /api/status/ping {
      default_type "application/json; charset=UTF-8";
      add_header Access-Control-Allow-Origin "*";
      return 200 '$body\n';
    }
  }
}
CONF

wait_port() {
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/api/status/ping" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

mkdir -p "$work/ours"
if [[ "$LOG" == file ]]; then
  taskset -c "$SERVER_CPU" "$SERVER_BIN" "$PORT" "$work/ours" >"$work/ours.out" 2>&1 &
else
  taskset -c "$SERVER_CPU" "$SERVER_BIN" "$PORT" >"$work/ours.out" 2>&1 &
fi
ours_pid=$!
taskset -c "$SERVER_CPU" nginx -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
wait_port "$PORT"
wait_port "$NGINX_PORT"

# Both must give the same answer body, or the comparison means nothing.
a=$(curl -s "http://127.0.0.1:$PORT/api/status/ping")
b=$(curl -s "http://127.0.0.1:$NGINX_PORT/api/status/ping")
if [[ "$a" != "$body" || "$b" != "$body" ]]; then
  echo "answers differ: ours '$a', nginx '$b'" >&2
  exit 1
fi

rss_kb() { awk "/^$2:/ {print \$2}" "/proc/$1/status"; }

run_wrk() {  # name port round
  local out="$work/$1.$3.txt"
  taskset -c "$WRK_CPU" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency \
    "http://127.0.0.1:$2/api/status/ping" >"$out" &
  local wrk_pid=$!
  if [[ "$1" == ours ]]; then
    # Midway through the load.
    sleep "$(awk -v d="${DURATION%s}" 'BEGIN {print d / 2}')"
    rss_kb "$ours_pid" VmRSS >>"$work/rss.txt"
  fi
  wait "$wrk_pid"
}

# A short warm-up of each, then the measured rounds in turns.
DURATION_SAVED=$DURATION
DURATION=2s
run_wrk ours "$PORT" warm
run_wrk nginx "$NGINX_PORT" warm
DURATION=$DURATION_SAVED
: >"$work/rss.txt"
for round in $(seq "$ROUNDS"); do
  run_wrk ours "$PORT" "$round"
  run_wrk nginx "$NGINX_PORT" "$round"
done
hwm=$(rss_kb "$ours_pid" VmHWM)

python3 - "$work" "$ROUNDS" "$hwm" "$LOG" "$DURATION" "$CONNECTIONS" <<'PY'
import re, statistics, sys
work, rounds, hwm, log, duration, conns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), *sys.argv[4:]

def ms(text):
    v, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

def parse(path):
    t = open(path).read()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
    avg = ms(re.search(r"Latency\s+(\S+)", t).group(1))
    pct = {p: ms(v) for p, v in re.findall(r"^\s+(50|90|99)%\s+(\S+)", t, re.M)}
    errs = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", t)
    return rps, avg, pct, errs.group(0) if errs else ""

res = {}
for name in ("ours", "nginx"):
    runs = [parse(f"{work}/{name}.{r}.txt") for r in range(1, rounds + 1)]
    for r in runs:
        if r[3]:
            print(f"{name}: {r[3]}")
    best = sorted(runs, key=lambda r: r[0])[len(runs) // 2]  # the median round by throughput
    res[name] = best
    print(f"{name:6} median of {rounds} rounds: {best[0]:10.0f} req/s   latency avg {best[1]:.3f} ms"
          f"   p50 {best[2]['50']:.3f} ms   p90 {best[2]['90']:.3f} ms   p99 {best[2]['99']:.3f} ms"
          f"   (all rounds: {', '.join(f'{r[0]:.0f}' for r in runs)})")
rss = [int(x) for x in open(f"{work}/rss.txt").read().split()]
print(f"ratio ours/nginx throughput: {res['ours'][0] / res['nginx'][0]:.2f} (goal >= 1)")
print(f"ours resident memory while serving: {max(rss) / 1024:.1f} MiB (peak {hwm / 1024:.1f} MiB)")
print(f"settings: {duration} per run, {conns} connections, logging: {log}")
PY
