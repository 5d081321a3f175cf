#!/usr/bin/env bash
# Control-API load test: HushgateService `service` in the foreground (Linux) on its product
# ports, 10,000 GET /api/status requests from 4 concurrent keep-alive clients while dnsperf
# sends blocked-name DNS queries at the same time. Fails on any failed request or lost query.
# Reports the request rate and the service's resident memory (VmRSS) before and after.
#
# Usage: bench/api-load.sh   (root: the service listens on 127.0.0.1:53, :80 and :47653)
# Environment (defaults in brackets):
#   SERVICE   HushgateService to test [build/release/..., then build/dev/..., build/service/...]
#   LIST      block list the service embeds, for the DNS query names [../shared/blocklists/blocklist.txt]
#   REQUESTS  API requests in all [10000]   CLIENTS  concurrent API clients [4]
#   DNS_QPS   rate of the DNS traffic [2000]
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
LIST="${LIST:-$here/../shared/blocklists/blocklist.txt}"
[[ -f "$LIST" ]] || LIST="$here/data/sample-blocklist.txt"
REQUESTS="${REQUESTS:-10000}"
CLIENTS="${CLIENTS:-4}"
DNS_QPS="${DNS_QPS:-2000}"
if [[ -z "${SERVICE:-}" ]]; then
  for d in release dev service; do
    SERVICE="$here/build/$d/src/cmd/hushgate/HushgateService"
    [[ -x "$SERVICE" ]] && break
  done
fi
die() {
  echo "api-load: $*" >&2
  exit 1
}
[[ -x "$SERVICE" ]] || die "no HushgateService built (set SERVICE)"
command -v dnsperf >/dev/null || die "dnsperf is missing (apt-get install dnsperf)"
if ss -lntu | grep -qE '127\.0\.0\.1:(53|47653) '; then
  die "127.0.0.1:53 or :47653 is taken"
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/hushgate-api-load.XXXXXX")"
svc=""
cleanup() {
  [[ -n "$svc" ]] && kill "$svc" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/Hushgate"

rss() { awk '/^VmRSS/ { print $2 " kB" }' "/proc/$1/status"; }

ProgramData="$scratch" ProgramFiles="$scratch/pf" "$SERVICE" service >"$scratch/out.log" 2>&1 &
svc=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null http://127.0.0.1:47653/api/status && break
  kill -0 "$svc" 2>/dev/null || die "the service ended: $(cat "$scratch/out.log" "$scratch/Hushgate/hushgate.log" 2>/dev/null)"
  sleep 0.2
done
curl -sf -o /dev/null http://127.0.0.1:47653/api/status || die "the API did not come up"
sleep 1
before="$(rss "$svc")"

# Blocked names only: forwarding would need the real upstream resolvers.
awk '!/^#/ && NF { sub(/\r$/, ""); print $1 " A"; if (++n == 5000) exit }' "$LIST" >"$scratch/queries"
seconds=$((REQUESTS / 500 + 10))
dnsperf -s 127.0.0.1 -p 53 -d "$scratch/queries" -l "$seconds" -Q "$DNS_QPS" -t 2 \
  >"$scratch/dnsperf.log" 2>&1 &
perf=$!

python3 - "$REQUESTS" "$CLIENTS" >"$scratch/api.log" <<'PY'
import http.client, sys, threading, time
total, clients = int(sys.argv[1]), int(sys.argv[2])
per = [total // clients + (1 if i < total % clients else 0) for i in range(clients)]
fails = [0] * clients
def run(i):
    conn = http.client.HTTPConnection("127.0.0.1", 47653, timeout=15)
    for _ in range(per[i]):
        try:
            conn.request("GET", "/api/status")
            r = conn.getresponse()
            body = r.read()
            if r.status != 200 or not body.startswith(b'{"installed":'):
                fails[i] += 1
        except Exception:
            fails[i] += 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", 47653, timeout=15)
start = time.monotonic()
ts = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
for t in ts: t.start()
for t in ts: t.join()
took = time.monotonic() - start
print(f"requests={total} clients={clients} failures={sum(fails)} seconds={took:.2f} rate={total / took:.0f}/s")
PY
after="$(rss "$svc")"
wait "$perf" || true
kill -TERM "$svc"
status=0
wait "$svc" || status=$?
svc=""

cat "$scratch/api.log"
sent="$(awk '/Queries sent:/ { print $3 }' "$scratch/dnsperf.log")"
completed="$(awk '/Queries completed:/ { print $3 }' "$scratch/dnsperf.log")"
lost="$(awk '/Queries lost:/ { print $3 }' "$scratch/dnsperf.log")"
qps="$(awk '/Queries per second:/ { print $4 }' "$scratch/dnsperf.log")"
echo "dns: sent=$sent completed=$completed lost=$lost qps=$qps"
echo "service VmRSS: before=$before after=$after; exit status $status"
grep -q ' failures=0 ' "$scratch/api.log" || die "API requests failed"
[[ "$lost" == "0" ]] || die "DNS queries lost"
((status == 0)) || die "the service ended with status $status"
