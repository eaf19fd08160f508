#!/usr/bin/env bash
# The filtering proxy beside the established proxies from Debian, in one run on this machine:
# Squid (HTTP forward and CONNECT) and microsocks (SOCKS5), with nginx (sendfile) as the
# destination. Prints, as ratios:
#   - bulk: a 1 GiB download through each path against direct and against the peer;
#   - small requests: wrk, 32 connections through the forward path, requests per second and
#     proxy CPU per request against Squid;
#   - memory: resident memory per idle tunnel or connection, with IDLE of them open (default
#     9,900: the proxy needs two descriptors per tunnel and the hard limit here is 20,000).
# With BASELINE naming an earlier build of the program, its bulk and idle-tunnel figures are
# measured in the same run, for a before-and-after comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/native/packages/sandbox-helper/native/sandbox/kestrosandbox
idle=${IDLE:-9900}
baseline=${BASELINE:-}
for tool in squid microsocks wrk nginx curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q squid microsocks wrk nginx curl python3 >/dev/null
    break
  }
done
[ -x "$bin" ] || { cmake --preset native >/dev/null && cmake --build --preset native >/dev/null; }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  pkill -f "squid -N -f $work" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 777 "$work"  # nginx and Squid drop to their own users
mkdir -p "$work/www" "$work/tmp"
chmod 755 "$work/www"
head -c 1G /dev/zero >"$work/www/1g.bin"
head -c 100 /dev/zero | tr '\0' x >"$work/www/small.txt"

dest_port=18765
cat >"$work/nginx.conf" <<CONF
daemon on;
worker_processes 1;
worker_rlimit_nofile 20000;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 16000; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.2:$dest_port; root $work/www; }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf"

# Each idle-memory measurement gets fresh proxies: memory a process freed is reused later
# without growing it again.
# Our proxy serves while its standard input stays open: this script holds the other end (and
# does not hand it to the proxies).
mkfifo "$work/lifeline"
exec {lifeline}<>"$work/lifeline"
start_proxy() {  # program; sets proxy_pid, proxy_http, proxy_socks
  rm -f "$work/handshake"
  "$1" --run-proxy --policy-json '{"allow":["127.0.0.2"]}' <"$work/lifeline" {lifeline}>&- \
    >"$work/handshake" &
  proxy_pid=$!
  pids+=("$proxy_pid")
  for _ in $(seq 50); do [ -s "$work/handshake" ] && break; sleep 0.1; done
  read -r _ proxy_http proxy_socks <"$work/handshake"
}
start_ours() {
  start_proxy "$bin"
  ours=$proxy_pid ours_http=$proxy_http ours_socks=$proxy_socks
}
start_base() {
  start_proxy "$baseline"
  base=$proxy_pid base_http=$proxy_http base_socks=$proxy_socks
}
start_ours
[ -z "$baseline" ] || start_base

squid_port=13128
cat >"$work/squid.conf" <<CONF
http_port 127.0.0.1:$squid_port
http_access allow all
cache deny all
cache_mem 0
access_log none
cache_store_log none
cache_log $work/squid-cache.log
pid_filename $work/squid.pid
coredump_dir $work
max_filedescriptors 20000
shutdown_lifetime 0 seconds
CONF
start_squid() {
  squid -N -f "$work/squid.conf" &
  pids+=("$!")
  for _ in $(seq 100); do
    curl -s -o /dev/null -x "http://127.0.0.1:$squid_port" "http://127.0.0.2:$dest_port/small.txt" && break
    sleep 0.1
  done
}
stop_squid() {
  pkill -f "squid -N -f $work" || true
  while pgrep -f "squid -N -f $work" >/dev/null; do sleep 0.1; done
}
start_squid
squid_pids() { pgrep -f "squid -N -f $work" | paste -sd ' '; }

socks_port=11080
start_microsocks() {
  microsocks -i 127.0.0.1 -p "$socks_port" >/dev/null 2>&1 &
  microsocks=$!
  pids+=("$microsocks")
  sleep 0.2
}
start_microsocks

dest="127.0.0.2:$dest_port"
url="http://$dest/1g.bin"
speed() { curl -sS -o /dev/null -w '%{speed_download}' "$@" "$url"; }
best() {  # the best of three runs, in bytes per second
  local top=0 s
  for _ in 1 2 3; do s=$(speed "$@"); top=$(python3 -c "print(max($top, $s))"); done
  echo "$top"
}
echo "bulk (1 GiB, best of 3)..." >&2
b_direct=$(best)
b_connect=$(best -p -x "http://127.0.0.1:$ours_http")
b_socks=$(best --socks5 "127.0.0.1:$ours_socks")
b_forward=$(best -x "http://127.0.0.1:$ours_http")
b_squid_connect=$(best -p -x "http://127.0.0.1:$squid_port")
b_squid_forward=$(best -x "http://127.0.0.1:$squid_port")
b_microsocks=$(best --socks5 "127.0.0.1:$socks_port")
b_base=(0 0 0)
if [ -n "$baseline" ]; then
  b_base=("$(best -p -x "http://127.0.0.1:$base_http")" "$(best --socks5 "127.0.0.1:$base_socks")"
    "$(best -x "http://127.0.0.1:$base_http")")
fi

# CPU time of processes in clock ticks.
ticks() { for pid in "$@"; do awk '{print $14 + $15}' "/proc/$pid/stat"; done | paste -sd+ | bc; }
cat >"$work/forward.lua" <<LUA
wrk.path = "http://$dest/small.txt"
wrk.headers["Host"] = "$dest"
LUA
small() {  # proxy port, then its pids; prints "requests/s cpu-seconds requests"
  local port=$1
  shift
  local before after out
  before=$(ticks "$@")
  out=$(wrk -t1 -c32 -d10s -s "$work/forward.lua" "http://127.0.0.1:$port/")
  after=$(ticks "$@")
  local requests rps
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  echo "$rps $(((after - before))) $requests"
}
echo "small requests (wrk, 32 connections, 10 s)..." >&2
read -r s_ours_rps s_ours_ticks s_ours_n < <(small "$ours_http" "$ours")
# shellcheck disable=SC2046
read -r s_squid_rps s_squid_ticks s_squid_n < <(small "$squid_port" $(squid_pids))

rss_kib() { for pid in "$@"; do awk '/VmRSS/ {print $2}' "/proc/$pid/status"; done | paste -sd+ | bc; }
# Starts bench/idle_conns.py in the background and waits for its "ready" line.
idle_conns() {
  local out=$work/idle-$RANDOM
  python3 bench/idle_conns.py "$@" >"$out" &
  idle_pid=$!
  until grep -q ready "$out" 2>/dev/null; do
    kill -0 "$idle_pid" 2>/dev/null || { echo "idle_conns.py $* failed" >&2; exit 1; }
    sleep 0.2
  done
}
idle_cost() {  # mode, proxy port, then the proxy's pids; prints KiB per connection
  local mode=$1 port=$2
  shift 2
  local before after
  before=$(rss_kib "$@")
  idle_conns "$mode" "$port" "$dest_holder" "$idle"
  sleep 1
  after=$(rss_kib "$@")
  kill "$idle_pid"
  wait "$idle_pid" 2>/dev/null || true
  sleep 2
  python3 -c "print(round(($after - $before) / $idle, 1))"
}
echo "idle connections ($idle of each)..." >&2
holder_port=18766
dest_holder="127.0.0.2:$holder_port"
idle_conns hold "$holder_port"
pids+=("$idle_pid")
restart_ours() { kill "$ours"; wait "$ours" 2>/dev/null || true; start_ours; }
restart_squid() { stop_squid; start_squid; }
restart_ours
m_connect=$(idle_cost connect "$ours_http" "$ours")
restart_ours
m_socks=$(idle_cost socks "$ours_socks" "$ours")
restart_squid
# shellcheck disable=SC2046
m_squid_connect=$(idle_cost connect "$squid_port" $(squid_pids))
kill "$microsocks"
start_microsocks
m_microsocks=$(idle_cost socks "$socks_port" "$microsocks")
dest_holder=$dest
restart_ours
m_http=$(idle_cost http "$ours_http" "$ours")
m_base=(0 0)
if [ -n "$baseline" ]; then
  kill "$base"; wait "$base" 2>/dev/null || true
  dest_holder="127.0.0.2:$holder_port"
  start_base
  m_base[0]=$(idle_cost connect "$base_http" "$base")
  kill "$base"; wait "$base" 2>/dev/null || true
  start_base
  m_base[1]=$(idle_cost socks "$base_socks" "$base")
  dest_holder=$dest
fi
restart_squid
# shellcheck disable=SC2046
m_squid_http=$(idle_cost http "$squid_port" $(squid_pids))

python3 - "$b_direct" "$b_connect" "$b_socks" "$b_forward" "$b_squid_connect" "$b_squid_forward" \
  "$b_microsocks" "$s_ours_rps" "$s_ours_ticks" "$s_ours_n" "$s_squid_rps" "$s_squid_ticks" \
  "$s_squid_n" "$m_connect" "$m_socks" "$m_squid_connect" "$m_microsocks" "$m_http" \
  "$m_squid_http" "$idle" "$(getconf CLK_TCK)" "${b_base[@]}" "${m_base[@]}" <<'PY'
import sys
a = [float(x) for x in sys.argv[1:]]
(d, c, s, f, sc, sf, ms, rps, tk, n, srps, stk, sn, mc, msk, msc, mms, mh, msh, idle, hz,
 bc, bs, bf, bmc, bms) = a
mib = lambda x: f"{x / 1048576:7.0f} MiB/s"
print("| path | throughput | x direct | x peer | target |")
print("|---|---|---|---|---|")
print(f"| direct | {mib(d)} | 1.00 | | |")
print(f"| CONNECT | {mib(c)} | {c / d:.2f} | {c / sc:.2f} x Squid | >= 0.7 x direct, >= 1.5 x Squid |")
print(f"| SOCKS5 | {mib(s)} | {s / d:.2f} | {s / ms:.2f} x microsocks | >= 0.7 x direct |")
print(f"| forward | {mib(f)} | {f / d:.2f} | {f / sf:.2f} x Squid | >= 0.6 x direct |")
print(f"| Squid CONNECT | {mib(sc)} | {sc / d:.2f} | | |")
print(f"| Squid forward | {mib(sf)} | {sf / d:.2f} | | |")
print(f"| microsocks | {mib(ms)} | {ms / d:.2f} | | |")
if bc:
    for name, ours, base in (("CONNECT", c, bc), ("SOCKS5", s, bs), ("forward", f, bf)):
        print(f"| {name}, baseline | {mib(base)} | {base / d:.2f} | now {ours / base:.2f} x baseline | within noise |")
print()
us = lambda ticks, reqs: ticks / hz / reqs * 1e6
print("| small requests | requests/s | proxy CPU per request | target |")
print("|---|---|---|---|")
print(f"| ours | {rps:.0f} ({rps / srps:.2f} x Squid) | {us(tk, n):.0f} us | >= 1.2 x Squid, <= 100 us |")
print(f"| Squid | {srps:.0f} | {us(stk, sn):.0f} us | |")
print()
print(f"| idle, {idle:.0f} each | ours | peer | target |")
print("|---|---|---|---|")
print(f"| CONNECT tunnel | {mc} KiB | {msc} KiB (Squid) | <= 16 KiB |")
print(f"| SOCKS5 tunnel | {msk} KiB | {mms} KiB (microsocks) | <= 16 KiB |")
print(f"| HTTP connection | {mh} KiB | {msh} KiB (Squid) | <= 16 KiB |")
if bc:
    print(f"| CONNECT tunnel, baseline | {bmc} KiB | | |")
    print(f"| SOCKS5 tunnel, baseline | {bms} KiB | | |")
PY
