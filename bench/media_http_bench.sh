#!/usr/bin/env bash
# The media server under load, beside Debian's nginx serving the same file on loopback: 64
# concurrent clients (wrk) for DURATION seconds each, first fetching a 10 MiB video whole,
# then random 64 KiB ranges of it. Prints requests and bytes per second, latency percentiles
# and the peak resident memory of each server (the media server's must stay flat: it streams
# bodies and never holds a file whole).
# nginx runs twice: with one worker process, and with one worker per core, the floor for a
# server that, like the media server, sends from a pool of threads as wide as the machine.
# Run on demand (not in CI):  bench/media_http_bench.sh
# Needs wrk and nginx (scripts/bootstrap --bench installs them). BUILD_DIR overrides the build
# folder (default: build/ of this checkout); DURATION the seconds per load (default 10);
# NGINX_WORKERS the worker count of the second nginx (default: the number of cores).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
duration="${DURATION:-10}"
nginx_workers="${NGINX_WORKERS:-$(nproc)}"
conns=64
threads=4

for tool in wrk nginx python3; do
  if ! command -v "$tool" >/dev/null && [[ ! -x /usr/sbin/$tool ]]; then
    echo "$tool is missing (scripts/bootstrap --bench installs it)" >&2
    exit 1
  fi
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

cmake --build "$build" --target kovrin_media_serve >/dev/null
serve="$build/bin/kovrin_media_serve"

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-media-bench.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

size=10485760
head -c "$size" /dev/urandom >"$work/clip.mp4"
mkdir -p "$work/lib" "$work/www/api/media/q1"
cp "$work/clip.mp4" "$work/www/api/media/q1/clip.mp4"
chmod -R a+rX "$work/www"

cat >"$work/ranges.lua" <<LUA
local size = $size
local span = 65536
request = function()
  local start = math.random(0, size - span)
  return wrk.format("GET", nil, { Range = "bytes=" .. start .. "-" .. (start + span - 1) })
end
LUA

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Peak VmRSS (KiB) of process $1 until the file $2 appears.
sample_rss() {
  local pid=$1 stop=$2 peak=0 kb
  while [[ ! -e $stop ]]; do
    kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    ((kb > peak)) && peak=$kb
    sleep 0.1
  done
  echo "$peak"
}

# Sum of VmRSS (KiB) over a process and its children (nginx master and worker).
rss_tree() {
  local total=0 kb p
  for p in "$1" $(pgrep -P "$1" || true); do
    kb=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + kb))
  done
  echo "$total"
}

sample_rss_tree() {
  local pid=$1 stop=$2 peak=0 kb
  while [[ ! -e $stop ]]; do
    kb=$(rss_tree "$pid")
    ((kb > peak)) && peak=$kb
    sleep 0.1
  done
  echo "$peak"
}

# run_load NAME PID URL SAMPLER [wrk args...]
run_load() {
  local name=$1 pid=$2 url=$3 sampler=$4
  shift 4
  local stop="$work/stop.$RANDOM"
  $sampler "$pid" "$stop" >"$stop.rss" &
  local sampler_pid=$!
  local out
  out=$(timeout $((duration + 30)) wrk -t "$threads" -c "$conns" -d "${duration}s" --latency "$@" "$url")
  touch "$stop"
  wait "$sampler_pid"
  local rps tps p50 p90 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  tps=$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p90=$(awk '$1=="90%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-22s %10s req/s %10s/s  p50 %8s  p90 %8s  p99 %8s  peak RSS %6d KiB\n' \
    "$name" "$rps" "$tps" "$p50" "$p90" "$p99" "$(cat "$stop.rss")"
  if grep -q "Non-2xx" <<<"$out"; then grep "Non-2xx" <<<"$out" >&2; fi
}

# The media server, with the file ingested into the shared store as a video is.
fifo="$work/keep-open"
mkfifo "$fifo"
"$serve" "$work/lib" "$work/clip.mp4" q1 clip.mp4 <"$fifo" >"$work/serve.out" &
serve_pid=$!
pids+=("$serve_pid")
exec 9>"$fifo"
for _ in $(seq 50); do [[ -s $work/serve.out ]] && break; sleep 0.1; done
read -r addr token <"$work/serve.out"
media_url="http://$addr/api/media/q1/clip.mp4?token=$token"
curl -sf -o /dev/null "$media_url"
base_rss=$(awk '/^VmRSS/ {print $2}' "/proc/$serve_pid/status")

# start_nginx WORKERS: an nginx with that many worker processes serving the file; sets
# nginx_pid and nginx_url.
start_nginx() {
  local workers=$1 dir="$work/nginx-$1-$RANDOM" port
  port=$(free_port)
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { video/mp4 mp4; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/api/media/q1/clip.mp4" && break; sleep 0.1; done
  nginx_url="http://127.0.0.1:$port/api/media/q1/clip.mp4?token=$token"
}

workers_label() { if (($1 == 1)); then echo "1 worker"; else echo "$1 workers"; fi; }

start_nginx 1
nginx1_pid=$nginx_pid nginx1_url=$nginx_url
nginx1_name="nginx ($(workers_label 1))"
start_nginx "$nginx_workers"
nginxn_pid=$nginx_pid nginxn_url=$nginx_url
nginxn_name="nginx ($(workers_label "$nginx_workers"))"

echo "file $size bytes, $conns connections, $threads wrk threads, ${duration}s per load; media server idle RSS $base_rss KiB"
echo "-- whole file"
run_load "media server" "$serve_pid" "$media_url" sample_rss
run_load "$nginx1_name" "$nginx1_pid" "$nginx1_url" sample_rss_tree
run_load "$nginxn_name" "$nginxn_pid" "$nginxn_url" sample_rss_tree
echo "-- random 64 KiB ranges"
run_load "media server" "$serve_pid" "$media_url" sample_rss -s "$work/ranges.lua"
run_load "$nginx1_name" "$nginx1_pid" "$nginx1_url" sample_rss_tree -s "$work/ranges.lua"
run_load "$nginxn_name" "$nginxn_pid" "$nginxn_url" sample_rss_tree -s "$work/ranges.lua"
