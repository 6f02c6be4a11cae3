#!/usr/bin/env bash
# The media server sending files, beside Debian's nginx (package nginx-light or nginx: one
# worker process, sendfile on) serving the same files on loopback: for files of 1 MiB, 64 MiB
# and 1 GiB, asked for whole, with "bytes=0-" (what a video element asks first) and with a seek
# "bytes=<middle>-", by 1 and by 8 clients at once. Prints, per case and server, the median
# time to the first byte of the answer, the throughput of all clients together (body bytes over
# the time from the first connect to the last byte; median of the runs) and the server's CPU
# time per run, and the media server's ratios to nginx (goal: first byte within 2x, throughput
# at least 0.8x).
# The client (bench/media_fetch.cpp) reads every answer into memory a MiB at a time. The files
# are random bytes in the temporary folder, one hard link for each server, so that both read
# the same cached pages; they are removed at the end.
# Run on demand (not in CI):  bench/media_files_bench.sh
# Needs nginx (apt-get install nginx-light); without it the script says so and ends. BUILD_DIR
# overrides the build folder (default: build/ of this checkout); RUNS the runs per case
# (default 15; 8 for 1 GiB); SIZES the files measured (default "1m 64m 1g").
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
runs="${RUNS:-15}"
read -r -a measured <<<"${SIZES:-1m 64m 1g}"

nginx_bin="$(command -v nginx || true)"
[[ -z $nginx_bin && -x /usr/sbin/nginx ]] && nginx_bin=/usr/sbin/nginx
if [[ -z $nginx_bin ]]; then
  echo "nginx is missing (apt-get install nginx-light): nothing to compare with" >&2
  exit 0
fi

cmake --build "$build" --target kovrin_media_serve kovrin_media_fetch >/dev/null
serve="$build/bin/kovrin_media_serve"
fetch="$build/bin/kovrin_media_fetch"

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-media-files.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

assets="$work/lib/items/q1.q/assets"
www="$work/www/api/media/q1"
mkdir -p "$assets" "$www"
declare -A sizes=([1m]=$((1 << 20)) [64m]=$((64 << 20)) [1g]=$((1 << 30)))
for name in 1m 64m 1g; do
  head -c "${sizes[$name]}" /dev/urandom >"$assets/$name.mp4"
  ln "$assets/$name.mp4" "$www/$name.mp4"
done
chmod -R a+rX "$work/www" "$work/lib"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The media server for the library.
fifo="$work/keep-open"
mkfifo "$fifo"
"$serve" "$work/lib" <"$fifo" >"$work/serve.out" &
serve_pid=$!
pids+=("$serve_pid")
exec 9>"$fifo"
for _ in $(seq 100); do [[ -s $work/serve.out ]] && break; sleep 0.1; done
read -r addr token <"$work/serve.out"
media_port="${addr##*:}"

# nginx with one worker, sendfile on.
nginx_port="$(free_port)"
ndir="$work/nginx"
mkdir -p "$ndir"
cat >"$ndir/nginx.conf" <<CONF
worker_processes 1;
pid $ndir/nginx.pid;
error_log $ndir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $ndir/body;
  proxy_temp_path $ndir/proxy;
  fastcgi_temp_path $ndir/fastcgi;
  uwsgi_temp_path $ndir/uwsgi;
  scgi_temp_path $ndir/scgi;
  types { video/mp4 mp4; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -p "$ndir" -c "$ndir/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/api/media/q1/1m.mp4" && break
  sleep 0.1
done
# The worker does the serving; its CPU is what counts.
nginx_worker=""
for _ in $(seq 50); do
  nginx_worker="$(pgrep -P "$nginx_pid" | head -1 || true)"
  [[ -n $nginx_worker ]] && break
  sleep 0.1
done

# CPU ticks (user + system) of process $1.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

# once PORT TARGET CLIENTS RANGE PID: one run, "<median first byte µs> <MiB/s> <CPU ms>".
once() {
  local port=$1 target=$2 clients=$3 range=$4 pid=$5 out before after fb tp
  before="$(ticks "$pid")"
  if [[ -n $range ]]; then
    out="$("$fetch" "$port" "$target" "$clients" "$range")"
  else
    out="$("$fetch" "$port" "$target" "$clients")"
  fi
  after="$(ticks "$pid")"
  fb="$(awk '$1 != "wall" {print $1}' <<<"$out" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"
  tp="$(awk '$1 == "wall" {w=$2} $1 != "wall" {b+=$3} END {printf "%.0f", b / 1048576 / (w / 1e6)}' <<<"$out")"
  echo "$fb $tp $(((after - before) * 1000 / hz))"
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# compare FILE CLIENTS RANGE RUNS: the runs of both servers taken in turn (which goes first
# alternating), so that a change in the machine's load falls on both; prints the medians
# "<media first byte> <media MiB/s> <media CPU> <nginx first byte> <nginx MiB/s> <nginx CPU>".
compare() {
  local file=$1 clients=$2 range=$3 n=$4 i fb tp cpu
  local mfb=() mtp=() mcpu=() nfb=() ntp=() ncpu=()
  for ((i = 0; i < n; i++)); do
    if ((i % 2 == 0)); then
      read -r fb tp cpu < <(once "$media_port" "/api/media/q1/$file?token=$token" "$clients" "$range" "$serve_pid")
      mfb+=("$fb") mtp+=("$tp") mcpu+=("$cpu")
      read -r fb tp cpu < <(once "$nginx_port" "/api/media/q1/$file" "$clients" "$range" "$nginx_worker")
      nfb+=("$fb") ntp+=("$tp") ncpu+=("$cpu")
    else
      read -r fb tp cpu < <(once "$nginx_port" "/api/media/q1/$file" "$clients" "$range" "$nginx_worker")
      nfb+=("$fb") ntp+=("$tp") ncpu+=("$cpu")
      read -r fb tp cpu < <(once "$media_port" "/api/media/q1/$file?token=$token" "$clients" "$range" "$serve_pid")
      mfb+=("$fb") mtp+=("$tp") mcpu+=("$cpu")
    fi
  done
  echo "$(median "${mfb[@]}") $(median "${mtp[@]}") $(median "${mcpu[@]}")" \
    "$(median "${nfb[@]}") $(median "${ntp[@]}") $(median "${ncpu[@]}")"
}

# Page cache and connections warm.
for name in 1m 64m 1g; do
  "$fetch" "$media_port" "/api/media/q1/$name.mp4?token=$token" 1 >/dev/null
  "$fetch" "$nginx_port" "/api/media/q1/$name.mp4" 1 >/dev/null
done

printf '%-5s %-18s %3s | %12s %12s %7s | %10s %10s %7s | %9s %9s\n' \
  size request cli "media 1st µs" "nginx 1st µs" "ratio" "media MiB/s" "nginx MiB/s" "ratio" \
  "media CPU" "nginx CPU"
for name in "${measured[@]}"; do
  size=${sizes[$name]}
  n=$runs
  [[ $name == 1g ]] && n=$(((runs + 1) / 2 < 3 ? 3 : (runs + 1) / 2))
  for request in whole "bytes=0-" "bytes=$((size / 2))-"; do
    range=""
    [[ $request != whole ]] && range=$request
    for clients in 1 8; do
      read -r mfb mtp mcpu nfb ntp ncpu < <(compare "$name.mp4" "$clients" "$range" "$n")
      label=$request
      [[ $request == "bytes=$((size / 2))-" ]] && label="bytes=<middle>-"
      printf '%-5s %-18s %3d | %12d %12d %7.2f | %10d %10d %7.2f | %6d ms %6d ms\n' \
        "$name" "$label" "$clients" "$mfb" "$nfb" "$(awk "BEGIN {print $mfb / $nfb}")" \
        "$mtp" "$ntp" "$(awk "BEGIN {print $mtp / $ntp}")" "$mcpu" "$ncpu"
    done
  done
done
