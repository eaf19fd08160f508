#!/usr/bin/env bash
# Throughput through the filtering proxy: a 1 GiB download by curl from a local nginx (sendfile
# on), directly, through a CONNECT tunnel and through the forward path, each as a ratio to
# direct. Target: CONNECT at least 0.6 x direct.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/native/packages/sandbox-helper/native/sandbox/kestrosandbox
[ -x "$bin" ] || { cmake --preset native >/dev/null && cmake --build --preset native >/dev/null; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
cleanup() {
  [ -n "${proxy_pid:-}" ] && kill "$proxy_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp"
chmod 755 "$work" "$work/www"  # nginx workers read as an unprivileged user
head -c 1G /dev/zero > "$work/www/1g.bin"
port=18765
cat > "$work/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.2:$port; root $work/www; }
}
CONF
"$nginx_bin" -p "$work" -c "$work/nginx.conf"
sleep 0.5

# The proxy serves while its standard input stays open: this script holds the other end (and
# does not hand it to the proxy).
mkfifo "$work/lifeline"
exec {lifeline}<>"$work/lifeline"
"$bin" --run-proxy --policy-json '{"allow":["127.0.0.2"]}' <"$work/lifeline" {lifeline}>&- \
  >"$work/handshake" &
proxy_pid=$!
for _ in $(seq 50); do [ -s "$work/handshake" ] && break; sleep 0.1; done
proxy_port=$(awk '{print $2}' "$work/handshake")

url="http://127.0.0.2:$port/1g.bin"
speed() { curl -sS -o /dev/null -w '%{speed_download}' "$@" "$url"; }
best() {  # the best of three runs, in bytes per second
  local top=0 s
  for _ in 1 2 3; do s=$(speed "$@"); top=$(node -e "console.log(Math.max($top, $s))"); done
  echo "$top"
}
direct=$(best)
connect=$(best -p -x "http://127.0.0.1:$proxy_port")
forward=$(best -x "http://127.0.0.1:$proxy_port")
node -e '
  const [d, c, f] = process.argv.slice(1).map(Number);
  const mb = (x) => (x / 1048576).toFixed(0) + " MiB/s";
  console.log(`direct:          ${mb(d)}`);
  console.log(`CONNECT tunnel:  ${mb(c)}  (${(c / d).toFixed(2)} x direct)`);
  console.log(`forward (HTTP):  ${mb(f)}  (${(f / d).toFixed(2)} x direct)`);
' "$direct" "$connect" "$forward"
