#!/usr/bin/env bash
# The office server's GET /status under load, against nginx serving the same
# JSON as a static file: bench/office/run.sh <build folder> [rounds] [seconds]
# The curve: with 1, 2 and 4 workers (as many as the server's cores allow),
# both servers run one worker per core on the first that many of the server's
# cores, and wrk drives each from cores of its own with 64 connections,
# interleaved, `rounds` times (default 3), so that a neighbour's load falls on
# both alike. The cores are settings (taskset lists; empty: not pinned, and
# the curve goes up to this machine's cores):
#   KESTRO_BENCH_SERVER_CPUS (default 2-5), KESTRO_BENCH_CLIENT_CPUS (default 6-7)
# Then the single round trip against a minimal Beast server (in-process), on
# the server's and the client's cores together.
# Last, the office page's main thread while hostile replies arrive (page.sh), and
# the office route of the home window over many visits (page.sh visits).
# Needs nginx and wrk (scripts/setup.sh --bench installs them).
set -euo pipefail
build="$1"
rounds="${2:-3}"
seconds="${3:-5}"
here="$(cd "$(dirname "$0")" && pwd)"
origin="kestro://localhost"
server_cpus="${KESTRO_BENCH_SERVER_CPUS-2-5}"
client_cpus="${KESTRO_BENCH_CLIENT_CPUS-6-7}"

# The command prefix that runs a command on the cores of a list: nothing when
# the list is empty or names cores this machine lacks. A prefix rather than a
# function, so that a server started with it in the background is $! itself.
pin_to() {
  if [ -n "$1" ] && command -v taskset >/dev/null 2>&1 && taskset -c "$1" true 2>/dev/null; then
    echo "taskset -c $1"
  fi
}
# The cores of a taskset list, one a line ("2-4,7" gives 2 3 4 7).
cores_of() {
  local part
  for part in ${1//,/ }; do
    if [[ "$part" == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
read -r -a on_server <<<"$(pin_to "$server_cpus")"
read -r -a on_client <<<"$(pin_to "$client_cpus")"
both_cpus="$server_cpus${server_cpus:+${client_cpus:+,}}$client_cpus"
read -r -a on_both <<<"$(pin_to "$both_cpus")"
# How many cores a prefix gives (nproc counts the cores it may run on).
cores="$("${on_server[@]}" nproc)"
client_threads="$("${on_client[@]}" nproc)"
server_cores=()
if ((${#on_server[@]})); then mapfile -t server_cores < <(cores_of "$server_cpus"); fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kestro-bench-office-XXXXXX")"
ours_pid="" nginx_pid=""
stop_servers() {
  # Only what this script started, by its PID.
  for pid in $ours_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ours_pid="" nginx_pid=""
}
stop() {
  stop_servers
  rm -rf "$work"
}
trap stop EXIT

# One point of the curve: both servers with `workers` workers on the first
# that many of the server's cores, measured in turn.
measure_point() {
  local workers="$1" on_point=()
  if ((${#server_cores[@]})); then
    local list
    list="$(printf '%s,' "${server_cores[@]:0:workers}")"
    read -r -a on_point <<<"$(pin_to "${list%,}")"
  fi
  : >"$work/ours.port"
  "${on_point[@]}" "$build/bench/office/kestro_office_serve" "$workers" >"$work/ours.port" &
  ours_pid=$!
  for _ in $(seq 1 50); do [ -s "$work/ours.port" ] && break; sleep 0.1; done
  local ours_port
  ours_port="$(head -n1 "$work/ours.port")"
  [ -n "$ours_port" ] || { echo "office under load, $workers workers: not measured: the office server did not start"; return 1; }
  # nginx serves exactly the bytes our server answers.
  curl -sf -H "Origin: $origin" "http://127.0.0.1:$ours_port/status" >"$work/status.json"

  local nginx_port="" nginx_user=""
  # Started by root, nginx would serve as nobody, who may not read our folder;
  # it serves as whoever runs the benchmark, as our server does.
  [ "$(id -u)" = 0 ] && nginx_user="user $(id -un) $(id -gn);"
  for _ in 1 2 3; do
    # A port free a moment ago; should another take it first, nginx fails and we try again.
    nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<EOF
$nginx_user
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /status { default_type application/json; alias $work/status.json; }
  }
}
EOF
    "${on_point[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/error.log" &
    nginx_pid=$!
    for _ in $(seq 1 50); do
      curl -sf "http://127.0.0.1:$nginx_port/status" >/dev/null 2>&1 && break
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    if curl -sf "http://127.0.0.1:$nginx_port/status" >/dev/null 2>&1; then break; fi
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  if [ -z "$nginx_pid" ]; then
    echo "office under load, $workers workers: not measured: nginx did not start ($(tail -n1 "$work/nginx/error.log"))"
    return 1
  fi

  run_wrk() {  # prints "<requests per second> <p99 in ms> <load>"
    local load
    load="$(cut -d' ' -f1 /proc/loadavg)"
    "${on_client[@]}" wrk -t"$client_threads" -c64 -d"${seconds}s" --latency -H "Origin: $origin" "$1" | awk -v load="$load" '
      /^ +99%/ { v = $2; f = 1; if (v ~ /us$/) f = 0.001; else if (v ~ /ms$/) f = 1; else if (v ~ /s$/) f = 1000;
                 sub(/[a-z]+$/, "", v); p99 = v * f }
      /^Requests\/sec:/ { rps = $2 }
      END { printf "%s %s %s\n", rps, p99, load }'
  }
  # Warm both up, then alternate so that both see the same load.
  "${on_client[@]}" wrk -t"$client_threads" -c64 -d1s -H "Origin: $origin" "http://127.0.0.1:$ours_port/status" >/dev/null
  "${on_client[@]}" wrk -t"$client_threads" -c64 -d1s "http://127.0.0.1:$nginx_port/status" >/dev/null
  for _ in $(seq 1 "$rounds"); do
    echo "$workers ours $(run_wrk "http://127.0.0.1:$ours_port/status")" >>"$work/figures"
    echo "$workers nginx $(run_wrk "http://127.0.0.1:$nginx_port/status")" >>"$work/figures"
  done
  stop_servers
}

measure_load() {
  missing=()
  for tool in nginx wrk curl python3; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    echo "office under load: not measured: ${missing[*]} missing (bash scripts/setup.sh --bench installs them)"
    return 0
  fi

  : >"$work/figures"
  local workers
  for workers in 1 2 4; do
    ((workers <= cores)) || break
    measure_point "$workers" || stop_servers
  done
  python3 "$here/load_table.py" "$work/figures" "${server_cpus:-any}" "$client_threads" "${client_cpus:-any}"
}

measure_load
"${on_both[@]}" "$build/bench/office/kestro_office_bench" --benchmark_counters_tabular=true
# The page's figures run in a script of their own: it takes a private network
# and display, which this one's servers do without.
bash "$here/page.sh" "$build"
bash "$here/page.sh" "$build" visits
