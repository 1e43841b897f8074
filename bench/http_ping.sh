#!/usr/bin/env bash
# Requests per second, latency and CPU time per request of GET /api/status/ping with wrk on
# loopback: our server (the real router, handlers and request log, logging to a file) beside nginx
# with one worker process answering the same JSON body (access log to a file too). Each server is
# pinned to one core and wrk to another. Rounds are paired: ours, then nginx's, back to back, and
# each pair gives a ratio, so that a slow spell of the machine weighs on both sides of a ratio
# rather than on one server's median. CPU per request is the server's user and system time (from
# /proc/<pid>/stat) over a round divided by the requests wrk counted. Our resident memory is read
# while wrk is loading it.
#
#   bench/http_ping.sh [port]      port for our server (nginx takes port+1); default 18846
#   environment: DURATION (10s), CONNECTIONS (50), WRK_THREADS (2), ROUNDS (5),
#                SERVER_CPU (0), WRK_CPU (1), LOG (file | off),
#                MODE (both | keepalive | close: a new connection per request, both sides close),
#                SERVER_BIN (our server's binary; default: the one built here)
# Needs the Debian packages wrk and nginx-light (or nginx).
set -euo pipefail
cd "$(dirname "$0")/.."

PORT=${1:-18846}
NGINX_PORT=$((PORT + 1))
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-50}
WRK_THREADS=${WRK_THREADS:-2}
ROUNDS=${ROUNDS:-5}
MODE=${MODE:-both}
SERVER_CPU=${SERVER_CPU:-0}
WRK_CPU=${WRK_CPU:-1}
LOG=${LOG:-file}

for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

if [[ -z "${SERVER_BIN:-}" ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target http_ping_server >/dev/null
  SERVER_BIN=build/default/bench/http_ping_server
fi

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

# nginx answers in its worker process, the only child of the master.
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
[[ -n "$nginx_worker" ]] || { echo "no nginx worker" >&2; exit 1; }

# utime + stime in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run_wrk() {  # name port round mode
  local out="$work/$1.$4.$3.txt" pid=$ours_pid headers=()
  [[ "$1" == nginx ]] && pid=$nginx_worker
  [[ "$4" == close ]] && headers=(-H 'Connection: close')
  local before
  before=$(cpu_ticks "$pid")
  taskset -c "$WRK_CPU" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency \
    "${headers[@]}" "http://127.0.0.1:$2/api/status/ping" >"$out" &
  local wrk_pid=$!
  if [[ "$1" == ours ]]; then
    # Midway through the load.
    sleep "$(awk -v d="${DURATION%s}" 'BEGIN {print d / 2}')"
    rss_kb "$ours_pid" VmRSS >>"$work/rss.txt"
  fi
  wait "$wrk_pid"
  echo $(($(cpu_ticks "$pid") - before)) >"$out.cpu"
}

modes=(keepalive close)
[[ "$MODE" != both ]] && modes=("$MODE")

# A short warm-up of each, then the measured rounds in pairs.
DURATION_SAVED=$DURATION
DURATION=2s
for mode in "${modes[@]}"; do
  run_wrk ours "$PORT" warm "$mode"
  run_wrk nginx "$NGINX_PORT" warm "$mode"
done
DURATION=$DURATION_SAVED
: >"$work/rss.txt"
for round in $(seq "$ROUNDS"); do
  for mode in "${modes[@]}"; do
    run_wrk ours "$PORT" "$round" "$mode"
    run_wrk nginx "$NGINX_PORT" "$round" "$mode"
  done
done
hwm=$(rss_kb "$ours_pid" VmHWM)

python3 - "$work" "$ROUNDS" "$hwm" "$LOG" "$DURATION" "$CONNECTIONS" "$(getconf CLK_TCK)" \
  "${modes[@]}" <<'PY'
import re, statistics, sys
work, rounds, hwm, log, duration, conns, tck, *modes = sys.argv[1:]
rounds, hwm, tck = int(rounds), int(hwm), int(tck)

def ms(text):
    v, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

def parse(path):
    t = open(path).read()
    reqs = int(re.search(r"(\d+) requests in", t).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
    p50 = ms(re.search(r"^\s+50%\s+(\S+)", t, re.M).group(1))
    p99 = ms(re.search(r"^\s+99%\s+(\S+)", t, re.M).group(1))
    errs = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", t)
    cpu_us = int(open(path + ".cpu").read()) * 1e6 / tck / max(reqs, 1)
    return dict(rps=rps, p50=p50, p99=p99, cpu=cpu_us, errs=errs.group(0) if errs else "")

def spread(xs):
    return f"min {min(xs):.2f}, max {max(xs):.2f}"

for mode in modes:
    title = "kept-alive connections" if mode == "keepalive" else "a new connection per request"
    print(f"== {title}")
    pairs = []
    for r in range(1, rounds + 1):
        o, n = (parse(f"{work}/{name}.{mode}.{r}.txt") for name in ("ours", "nginx"))
        for name, x in (("ours", o), ("nginx", n)):
            if x["errs"]:
                print(f"   round {r} {name}: {x['errs']}")
        pairs.append((o, n))
    for name, i in (("ours", 0), ("nginx", 1)):
        xs = [p[i] for p in pairs]
        print(f"   {name:6} req/s median {statistics.median(x['rps'] for x in xs):9.0f}"
              f"   CPU/request median {statistics.median(x['cpu'] for x in xs):6.1f} us"
              f"   p50 {statistics.median(x['p50'] for x in xs):.3f} ms"
              f"   p99 {statistics.median(x['p99'] for x in xs):.3f} ms")
    thr = [o["rps"] / n["rps"] for o, n in pairs]
    cpu = [o["cpu"] / n["cpu"] for o, n in pairs]
    goal = "<= 1.0" if mode == "keepalive" else "<= 1.3"
    print(f"   ratio ours/nginx, median of {rounds} pairs: throughput {statistics.median(thr):.2f} "
          f"({spread(thr)}), CPU per request {statistics.median(cpu):.2f} ({spread(cpu)}; goal {goal})")
rss = [int(x) for x in open(f"{work}/rss.txt").read().split()]
print(f"ours resident memory while serving: {max(rss) / 1024:.1f} MiB (peak {hwm / 1024:.1f} MiB)")
print(f"settings: {duration} per run, {conns} connections, logging: {log}")
PY
