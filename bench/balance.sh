#!/usr/bin/env bash
# Several services over copies of one store behind Debian's haproxy on loopback, each
# pinned to 4 cores of its own (taskset) so that they stand in for machines of their own,
# against one service pinned the same way, in the same run, under one load generator (wrk)
# on cores of its own. First, on the same 4 cores, the service against the bare Boost.Beast
# server of bench/floor_server.cpp over the same store: the service's own cost a request.
# Installs haproxy and wrk (Debian's) when they are missing.
#
#   bench/balance.sh STORE [build-dir] [seconds] [connections]
#
# STORE: a store made by `yuesheng-service import`. Requests: GET /api/get/ID over the
# store's ids, and then GET /api/get by names (names sent as forms send them, '+' for a
# blank), a lookup that costs the services a search each: /api/get/ID costs a service
# about what it costs haproxy and wrk to carry, so on 15 cores their 3 cores bound what
# three services can show; the lookups by names, and then searches by a track's title (a
# search with its budget of matches each, '+' for a blank too), show what the services
# themselves scale to, until the lookups by names too cost the services less than haproxy
# and wrk spend carrying them. To show where that bound lies, haproxy and wrk carry the
# lookups by names once more to a backend that answers at once from memory. Cores: services
# 0-3, 4-7, 8-11; haproxy 12-13; wrk 14 (15 cores wanted).
set -euo pipefail
store=${1:?usage: bench/balance.sh STORE [build-dir] [seconds] [connections]}
build=${2:-build}
seconds=${3:-10}
connections=${4:-64}
top=$(cd "$(dirname "$0")/.." && pwd)

missing=()
for p in haproxy wrk; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "$(nproc)" -ge 15 ] || echo "balance.sh: $(nproc) cores, not 15: the figures share cores" >&2

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

service=$build/service/yuesheng-service
floor=$build/bench/floor_server
base=$((20000 + RANDOM % 20000))
# Copies, one a service; the store itself is only read by cp.
for i in 1 2 3; do cp "$store" "$work/store-$i.sqlite"; done
# The greatest id: a store keeps its tracks packed, in blocks keyed by their first id.
last=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT max(id) FROM track_blocks').fetchone()[0])" "$work/store-1.sqlite")
mkdir -p "$work/folder"
cat > "$work/ids.lua" <<LUA
-- Ids spread over the store; Host without a port, which every service answers.
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/api/get/" .. ((n * 7919) % $last + 1), {["Host"] = "127.0.0.1"})
end
LUA
# Lookups by the names of tracks spread over the store, a few thousand of them, read from
# a server over it (the store keeps its names packed).
make_names() { # port
python3 - "$1" "$last" "$work/names.lua" "$work/searches.lua" <<'PY'
import json, sys, urllib.parse, urllib.request
port, last = sys.argv[1], int(sys.argv[2])
paths, searches = [], []
for i in range(1, 3001):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%s/api/get/%d" % (port, (i * 7919) % last + 1)) as r:
            row = json.load(r)
    except Exception:
        continue
    if row.get("trackName") and row.get("artistName"):
        q = urllib.parse.urlencode({"track_name": row["trackName"], "artist_name": row["artistName"]})
        paths.append("/api/get?" + q)
        searches.append("/api/search?" + urllib.parse.urlencode({"q": row["trackName"]}))
for name, rows in ((sys.argv[3], paths), (sys.argv[4], searches)):
    with open(name, "w") as out:
        out.write("local paths = {\n")
        for p in rows:
            out.write("  %s,\n" % ('"' + p.replace("\\", "\\\\").replace('"', '\\"') + '"'))
        out.write("}\nlocal n = 0\nrequest = function()\n  n = n + 1\n")
        out.write('  return wrk.format("GET", paths[n % #paths + 1], {["Host"] = "127.0.0.1"})\nend\n')
PY
}

wait_for() { # port
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/api/get/1" && return 0
    sleep 0.1
  done
  echo "balance.sh: nothing answers on $1" >&2
  exit 1
}
load() { # name port connections [script]
  local out
  out=$(taskset -c 14 wrk -t1 -c"$3" -d"${seconds}s" --latency -s "${4:-$work/ids.lua}" "http://127.0.0.1:$2")
  printf '%-34s %10s answers/s   p50 %8s   p99 %8s\n' "$1" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")"
  awk '/Requests\/sec/ {print $2}' <<<"$out" > "$work/last"
}
warm() { # port: a few seconds of both loads, not measured, so that the store's pages are read
  for script in "$work/ids.lua" "$work/names.lua" "$work/searches.lua"; do
    taskset -c 14 wrk -t1 -c16 -d3s -s "$script" "http://127.0.0.1:$1" > /dev/null
  done
}
rss() { awk '/VmRSS/ {now = $2} /VmHWM/ {peak = $2} END {printf "%.0f MB (peak %.0f MB)", now / 1024, peak / 1024}' "/proc/$1/status"; }

echo "== the service's own cost a request: the floor and the service, each on cores 0-3"
taskset -c 0-3 "$floor" "$work/store-1.sqlite" $((base + 9)) 2>/dev/null &
floor_pid=$!
pids+=("$floor_pid")
wait_for $((base + 9))
make_names $((base + 9))
warm $((base + 9))
load "floor, 1 connection" $((base + 9)) 1
load "floor, 16 connections" $((base + 9)) 16
floor16=$(cat "$work/last")
kill "$floor_pid"

for i in 1 2 3; do
  taskset -c $(( (i - 1) * 4 ))-$(( (i - 1) * 4 + 3 )) "$service" --folder "$work/folder" \
    --index "$work/index-$i.sqlite" --no-upstream --database "$work/store-$i.sqlite" \
    --port $((base + i)) 2>/dev/null &
  pids+=($!)
  eval "service_pid_$i=$!"
done
for i in 1 2 3; do wait_for $((base + i)) && warm $((base + i)); done
load "service, 1 connection" $((base + 1)) 1
load "service, 16 connections" $((base + 1)) 16
echo "service / floor at 16 connections: $(python3 -c "print(round($floor16 / $(cat "$work/last"), 2))")x the floor's time a request"

haproxy_head() { # threads: the part of a haproxy config both configs share
  cat <<CFG
global
  nbthread $1
  maxconn 4000
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
CFG
}
{ haproxy_head 2; cat <<CFG
  option http-keep-alive
  http-reuse always
frontend three
  bind 127.0.0.1:$((base + 10))
  default_backend three
frontend one
  bind 127.0.0.1:$((base + 11))
  default_backend one
backend three
  balance roundrobin
  server s1 127.0.0.1:$((base + 1))
  server s2 127.0.0.1:$((base + 2))
  server s3 127.0.0.1:$((base + 3))
backend one
  server s1 127.0.0.1:$((base + 1))
frontend carry
  bind 127.0.0.1:$((base + 13))
  default_backend carry
backend carry
  server s1 127.0.0.1:$((base + 12))
CFG
} > "$work/haproxy.cfg"
taskset -c 12-13 haproxy -f "$work/haproxy.cfg" &
pids+=($!)
wait_for $((base + 10))

# What haproxy and wrk can carry on their 3 cores at all: the same path to a backend that
# answers at once (a second haproxy, on the first service's cores, giving back a lookup's
# answer of the usual size from memory). No three services can show more than it through
# this balancer.
awk -F'"' '/^  "\/api\/get\?/ {print $2; exit}' "$work/names.lua" > "$work/sample"
curl -s -o "$work/answer.json" "http://127.0.0.1:$((base + 1))$(cat "$work/sample")"
{ haproxy_head 4; cat <<CFG
frontend at_once
  bind 127.0.0.1:$((base + 12))
  http-request return status 200 content-type application/json file $work/answer.json
CFG
} > "$work/at-once.cfg"
taskset -c 0-3 haproxy -f "$work/at-once.cfg" &
pids+=($!)
wait_for $((base + 12))

compare() { # what script ratio-label: one service, then three, behind haproxy
  echo "== $connections connections$1: one service and three behind haproxy"
  load "one service, direct" $((base + 1)) "$connections" "$2"
  load "one service behind haproxy" $((base + 11)) "$connections" "$2"
  local three
  one=$(cat "$work/last")
  load "three services behind haproxy" $((base + 10)) "$connections" "$2"
  three=$(cat "$work/last")
  echo "three / one behind haproxy$3: $(python3 -c "print(round($three / $one, 2))")x"
}
compare "" "$work/ids.lua" ""
compare ", lookups by names" "$work/names.lua" ", by names"
load "haproxy and wrk alone" $((base + 13)) "$connections" "$work/names.lua"
echo "haproxy and wrk alone / one behind haproxy, by names: $(python3 -c "print(round($(cat "$work/last") / $one, 2))")x: no more can show"
compare ", searches by a track's title" "$work/searches.lua" ", searches"
echo "RSS of the services: $(rss "$service_pid_1"), $(rss "$service_pid_2"), $(rss "$service_pid_3")"
