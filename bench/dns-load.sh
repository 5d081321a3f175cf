#!/usr/bin/env bash
# DNS load benchmark: dev-dns side by side with dnsmasq and unbound loaded with the same block
# list, in one run, on loopback only.
#
# For each server: start-up time (launch until the first correct answer for a blocked name),
# resident memory (VmRSS one second after that answer), and for two workloads, blocked names
# and names forwarded to a local upstream (nsd with a wildcard zone):
#   - max throughput: dnsperf without a rate limit, ROUNDS runs alternating the servers, median;
#     the server's CPU time per query (from /proc/PID/stat) beside it;
#   - latency: one run at a fixed LAT_QPS with every answer's latency, p50 and p99;
# and the idle cost: context switches of each server's threads over IDLE_SECONDS with no query
# (a server that sleeps shows about 0; each periodic timer shows up here).
# The server runs on core SERVER_CORE, dnsperf and the upstream on LOAD_CORE (taskset).
#
# Usage: bench/dns-load.sh   (root or sudo to install dnsperf, dnsmasq, unbound and nsd)
# Environment (defaults in brackets):
#   DEVDNS       HushgateService to test [build/release/src/cmd/hushgate/HushgateService, then
#                build/dev/...]; the list it embeds must be LIST for a fair comparison
#   LIST         block list, 11 header lines then one domain a line [../shared/blocklists/blocklist.txt]
#   SERVERS      which servers, in the order they alternate ["dev-dns dnsmasq unbound"]
#   DURATION     seconds per max-throughput run [10]    ROUNDS   runs per server and workload [3]
#   LAT_QPS      rate of the latency runs [5000]        LAT_SECONDS  length of a latency run [5]
#   IDLE_SECONDS length of the idle count [30]
#   SERVER_CORE, LOAD_CORE [0, 1]    KEEP   keep the scratch folder (configs, logs) when set
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
LIST="${LIST:-$here/../shared/blocklists/blocklist.txt}"
SERVERS="${SERVERS:-dev-dns dnsmasq unbound}"
DURATION="${DURATION:-10}"
ROUNDS="${ROUNDS:-3}"
LAT_QPS="${LAT_QPS:-5000}"
IDLE_SECONDS="${IDLE_SECONDS:-30}"
LAT_SECONDS="${LAT_SECONDS:-5}"
SERVER_CORE="${SERVER_CORE:-0}"
LOAD_CORE="${LOAD_CORE:-1}"
if [[ -z "${DEVDNS:-}" ]]; then
  for d in release dev; do
    DEVDNS="$here/build/$d/src/cmd/hushgate/HushgateService"
    [[ -x "$DEVDNS" ]] && break
  done
fi

die() {
  echo "dns-load: $*" >&2
  exit 1
}
note() { echo "dns-load: $*" >&2; }

[[ -f "$LIST" ]] || die "block list $LIST not found (set LIST)"
(($(nproc) >= 2)) || die "needs two cores: one for the server, one for the load"

# --- packages -------------------------------------------------------------------------------
need=()
for p in dnsperf dnsmasq-base unbound nsd dnsutils python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  note "installing ${need[*]} (their services are kept from starting)"
  # policy-rc.d answering 101 keeps unbound and nsd from starting on port 53 during the install.
  saved=""
  if [[ -e /usr/sbin/policy-rc.d ]]; then
    saved="$(mktemp)"
    $sudo cp -p /usr/sbin/policy-rc.d "$saved"
  fi
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod 755 /usr/sbin/policy-rc.d
  rc=0
  { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
    --no-install-recommends "${need[@]}" >/dev/null; } || rc=$?
  if [[ -n "$saved" ]]; then
    $sudo cp -p "$saved" /usr/sbin/policy-rc.d
    rm -f "$saved"
  else
    $sudo rm -f /usr/sbin/policy-rc.d
  fi
  ((rc == 0)) || die "apt-get failed"
fi

# --- scratch, ports, cleanup ---------------------------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/dns-load.XXXXXX")"
declare -A pid port
cleanup() {
  local p
  for p in "${pid[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [[ -n "${KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT

freeport() {
  python3 -c 'import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); break
    except OSError:
        t.close()
print(p)'
}

# --- the list, as each server reads it -----------------------------------------------------
tail -n +12 "$LIST" | tr -d '\r' | grep -E '^[a-z0-9_]([a-z0-9_.-]*[a-z0-9_])?$' >"$work/domains"
ndomains=$(wc -l <"$work/domains")
((ndomains > 0)) || die "no domains in $LIST"
awk '{print "address=/" $1 "/127.0.0.1"; print "address=/" $1 "/::1"}' "$work/domains" >"$work/dnsmasq-list.conf"
awk '{print "local-zone: \"" $1 ".\" redirect"; print "local-data: \"" $1 ". 5 IN A 127.0.0.1\"";
      print "local-data: \"" $1 ". 5 IN AAAA ::1\""}' "$work/domains" >"$work/unbound-list.conf"
shuf --random-source=<(yes) "$work/domains" | awk '{print $1 " A"}' >"$work/q-blocked"
probe_blocked="$(head -n 1 "$work/domains")"
fwd_zone="fwd.hgbench"
# Forwarded names are unique per run (unbound's cache cannot be switched off) and more than one
# run can send.
fwd_names=$((DURATION * 120000))
fwd_queries() { # fwd_queries TAG COUNT > file
  awk -v tag="$1" -v n="$2" -v z="$fwd_zone" 'BEGIN { for (i = 0; i < n; i++) printf "q%d-%s.%s A\n", i, tag, z }'
}

# --- upstream: nsd with a wildcard zone ---------------------------------------------------
port[upstream]="$(freeport)"
mkdir -p "$work/nsd"
cat >"$work/nsd/zone" <<EOF
\$ORIGIN $fwd_zone.
\$TTL 300
@ IN SOA ns.$fwd_zone. admin.$fwd_zone. 1 3600 600 86400 300
@ IN NS ns.$fwd_zone.
* IN A 192.0.2.1
* IN AAAA 2001:db8::1
EOF
cat >"$work/nsd/nsd.conf" <<EOF
server:
  ip-address: 127.0.0.1
  port: ${port[upstream]}
  do-ip6: no
  username: ""
  chroot: ""
  zonesdir: "$work/nsd"
  database: ""
  zonelistfile: "$work/nsd/zone.list"
  pidfile: "$work/nsd/nsd.pid"
  xfrdfile: "$work/nsd/xfrd.state"
  xfrdir: "$work/nsd"
  logfile: "$work/nsd/nsd.log"
  server-count: 1
  rrl-ratelimit: 0
  verbosity: 0
remote-control:
  control-enable: no
zone:
  name: $fwd_zone.
  zonefile: zone
EOF

# --- servers ---------------------------------------------------------------------------------
write_unbound_conf() {
  cat >"$work/unbound.conf" <<EOF
server:
  interface: 127.0.0.1
  port: ${port[unbound]}
  num-threads: 1
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  do-ip6: no
  do-not-query-localhost: no
  qname-minimisation: no
  access-control: 127.0.0.0/8 allow
  include: "$work/unbound-list.conf"
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@${port[upstream]}
EOF
}

# launch NAME: starts one server pinned to SERVER_CORE, output in $work/NAME.log.
launch() {
  local name="$1" p="${port[$1]:-}"
  [[ -n "$p" ]] || p="$(freeport)"
  port[$name]="$p"
  case "$name" in
    upstream)
      taskset -c "$LOAD_CORE" nsd -d -c "$work/nsd/nsd.conf" >"$work/$name.log" 2>&1 &
      ;;
    dev-dns)
      taskset -c "$SERVER_CORE" "$DEVDNS" dev-dns -dns "127.0.0.1:$p" -http "127.0.0.1:$(freeport)" \
        -upstream "127.0.0.1:${port[upstream]}" >"$work/$name.log" 2>&1 &
      ;;
    dnsmasq)
      taskset -c "$SERVER_CORE" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv \
        --no-hosts --cache-size=0 --dns-forward-max=10000 --local-ttl=5 --pid-file= --user=root \
        --listen-address=127.0.0.1 --bind-interfaces --port="$p" \
        --server="127.0.0.1#${port[upstream]}" --conf-file="$work/dnsmasq-list.conf" \
        >"$work/$name.log" 2>&1 &
      ;;
    unbound)
      write_unbound_conf
      taskset -c "$SERVER_CORE" unbound -d -c "$work/unbound.conf" >"$work/$name.log" 2>&1 &
      ;;
    *) die "unknown server $name" ;;
  esac
  pid[$name]=$!
}

ask() { dig @127.0.0.1 -p "$1" "$2" "${3:-A}" +short +time=1 +tries=1 2>/dev/null | head -n 1; }

# wait_answer NAME QNAME WANT SECONDS: polls until the server answers QNAME with WANT; prints the
# seconds it took.
wait_answer() {
  local name="$1" q="$2" want="$3" limit="$4" t0 now
  t0=$(date +%s.%N)
  while :; do
    kill -0 "${pid[$name]}" 2>/dev/null || {
      cat "$work/$name.log" >&2
      die "$name exited during start-up"
    }
    [[ "$(ask "${port[$name]}" "$q")" == "$want" ]] && break
    now=$(date +%s.%N)
    if awk -v a="$t0" -v b="$now" -v l="$limit" 'BEGIN { exit !(b - a > l) }'; then
      cat "$work/$name.log" >&2
      die "$name gave no correct answer for $q within $limit s"
    fi
    sleep 0.02
  done
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'
}

# Voluntary and involuntary context switches of all of a process's threads.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

launch upstream
wait_answer upstream "probe.$fwd_zone" 192.0.2.1 30 >/dev/null

active=()
declare -A startup rss
for s in $SERVERS; do
  if [[ "$s" == dev-dns && ! -x "$DEVDNS" ]]; then
    note "skipping dev-dns: $DEVDNS not built (cmake --preset release && cmake --build --preset release)"
    continue
  fi
  launch "$s"
  startup[$s]="$(wait_answer "$s" "$probe_blocked" 127.0.0.1 300)"
  sleep 1
  rss[$s]="$(rss_mb "${pid[$s]}")"
  # Forwarding must work too before anything is measured.
  got="$(ask "${port[$s]}" "probe-$s.$fwd_zone")"
  [[ "$got" == 192.0.2.1 ]] || die "$s does not forward (got '$got')"
  active+=("$s")
  note "$s up in ${startup[$s]} s, VmRSS ${rss[$s]} MB"
done
((${#active[@]})) || die "no server to measure"
if [[ -n "${pid[dev-dns]:-}" ]]; then
  embedded="$(sed -n 's/.*dev-dns: \([0-9]*\) domains.*/\1/p' "$work/dev-dns.log" | head -n 1)"
  [[ "$embedded" == "$ndomains" ]] ||
    note "warning: dev-dns embeds ${embedded:-?} domains, the peers got $ndomains"
fi

# perf NAME FILE SECONDS [extra dnsperf args]: one dnsperf run on LOAD_CORE; prints
# "qps completed lost cpu_seconds" and keeps dnsperf's output in $work/last.out.
perf() {
  local name="$1" file="$2" secs="$3" c0 c1
  shift 3
  c0=$(cpu_ticks "${pid[$name]}")
  timeout $((secs + 30)) taskset -c "$LOAD_CORE" dnsperf -s 127.0.0.1 -p "${port[$name]}" \
    -d "$file" -l "$secs" -c 4 -T 1 -q 200 -t 2 "$@" >"$work/last.out" 2>&1 ||
    die "dnsperf against $name failed: $(tail -n 5 "$work/last.out")"
  c1=$(cpu_ticks "${pid[$name]}")
  awk -v c=$((c1 - c0)) -v hz="$hz" '
    /Queries per second:/ { q = $4 }
    /Queries completed:/ { done = $3 }
    /Queries lost:/ { lost = $3 }
    END { printf "%s %s %s %.2f\n", q, done, lost, c / hz }' "$work/last.out"
}

check_rcodes() { # check_rcodes NAME WORKLOAD: every answer of the last run must be NOERROR.
  local codes
  codes="$(sed -n 's/^ *Response codes: *//p' "$work/last.out")"
  [[ "$codes" =~ ^NOERROR\ [0-9]+\ \(100\.00%\)$ ]] || note "warning: $1 $2 answered: $codes"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Idle: all servers are up and nobody asks; count their wakeups side by side.
declare -A idle
sleep 2
for s in "${active[@]}"; do
  idle[$s]="$(switches "${pid[$s]}")"
done
note "idle for $IDLE_SECONDS s"
sleep "$IDLE_SECONDS"
for s in "${active[@]}"; do
  idle[$s]=$(($(switches "${pid[$s]}") - idle[$s]))
done

declare -A runs cpuq
workloads=(blocked forwarded)
note "warm-up"
for s in "${active[@]}"; do
  perf "$s" "$work/q-blocked" 1 >/dev/null
done
for ((r = 1; r <= ROUNDS; r++)); do
  for w in "${workloads[@]}"; do
    for s in "${active[@]}"; do
      if [[ $w == blocked ]]; then
        file="$work/q-blocked"
      else
        file="$work/q-fwd"
        fwd_queries "r$r-$s" "$fwd_names" >"$file"
      fi
      out="$(perf "$s" "$file" "$DURATION")"
      read -r qps ndone lost cpu <<<"$out"
      check_rcodes "$s" "$w"
      cpuus=$(awk -v c="$cpu" -v n="$ndone" 'BEGIN { printf "%.2f", n ? c * 1e6 / n : 0 }')
      runs[$s/$w]+="$qps "
      cpuq[$s/$w]+="$cpuus "
      note "round $r $w $s: $qps qps, lost $lost, ${cpuus} us CPU/query"
    done
  done
done

declare -A p50 p99
for w in "${workloads[@]}"; do
  for s in "${active[@]}"; do
    if [[ $w == blocked ]]; then
      file="$work/q-blocked"
    else
      file="$work/q-fwd"
      fwd_queries "lat-$s" $((LAT_QPS * LAT_SECONDS * 2)) >"$file"
    fi
    out="$(perf "$s" "$file" "$LAT_SECONDS" -Q "$LAT_QPS" -v)"
    out="$(awk '/^> / { print $NF * 1000 }' "$work/last.out" | sort -g |
      awk '{ v[NR] = $1 } END { if (NR) printf "%.3f %.3f\n", v[int(NR * 0.5) + 1], v[int(NR * 0.99) + 1]; else print "- -" }')"
    read -r a b <<<"$out"
    p50[$s/$w]="$a"
    p99[$s/$w]="$b"
  done
done

# --- report ---------------------------------------------------------------------------------
echo
echo "DNS load, $(date -u '+%Y-%m-%d %H:%M UTC'), $ndomains listed domains, server on core $SERVER_CORE," \
  "dnsperf and upstream (nsd) on core $LOAD_CORE; ${ROUNDS}x${DURATION} s max-throughput runs" \
  "(median), latency at $LAT_QPS qps for $LAT_SECONDS s, idle wakeups over $IDLE_SECONDS s"
printf '%-9s %9s %9s %6s | %-9s %10s %12s %9s %9s  %s\n' server "start s" "RSS MB" idle workload \
  "qps" "CPU us/q" "p50 ms" "p99 ms" "runs (qps)"
for s in "${active[@]}"; do
  for w in "${workloads[@]}"; do
    # shellcheck disable=SC2086
    printf '%-9s %9s %9s %6s | %-9s %10.0f %12s %9s %9s  %s\n' "$s" "${startup[$s]}" "${rss[$s]}" \
      "${idle[$s]}" "$w" "$(median ${runs[$s/$w]})" "$(median ${cpuq[$s/$w]})" "${p50[$s/$w]}" \
      "${p99[$s/$w]}" "${runs[$s/$w]}"
  done
done
echo
for s in "${active[@]}"; do
  echo "$s VmRSS after the load: $(rss_mb "${pid[$s]}") MB"
done
