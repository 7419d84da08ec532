#!/usr/bin/env bash
# The demo: the simulated broker front in the background on ports the system picks, then orvex
# with the demo install root (demo/), a catalog naming those fronts and a data root of its own
# under run/demo-<port> (git-ignored). Ctrl-C stops both. Two demos on two WebSocket ports run
# side by side; a second one on a port in use stops before it touches anything.
#
#   bash scripts/run-demo.sh [build-folder]        (make run uses build/release)
#
# ORVEX_DEMO_PORT changes the WebSocket port (default 6060).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-build/release}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
ORVEX="$BUILD_DIR/src/app/main/orvex"
SIM="$BUILD_DIR/platform/ctp/ctp-sim-front"
FIXTURE="$ROOT/platform/ctp/fixtures/demo.json"
INSTALL_ROOT="$ROOT/demo"
PORT="${ORVEX_DEMO_PORT:-6060}"
DATA_ROOT="$ROOT/run/demo-$PORT"

for f in "$ORVEX" "$SIM"; do
  if [[ ! -x "$f" ]]; then
    echo "run-demo: $f is missing; build first (make run does)." >&2
    exit 1
  fi
done

if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  echo "run-demo: port $PORT is in use (another demo?); pick another with ORVEX_DEMO_PORT=<port>" >&2
  exit 1
fi

mkdir -p "$DATA_ROOT"
SIM_LOG="$DATA_ROOT/ctp-sim-front.log"
PORTS_FILE="$DATA_ROOT/ctp-sim-front.ports.json"
CATALOG="$DATA_ROOT/sites.catalog.json"
TOKEN_FILE="$DATA_ROOT/.orvex_token"
rm -f "$PORTS_FILE"

SIM_PID=""
ORVEX_PID=""
stopping=0

stop_all() {
  [[ $stopping -eq 1 ]] && return
  stopping=1
  echo
  echo "run-demo: stopping..."
  if [[ -n "$ORVEX_PID" ]] && kill -0 "$ORVEX_PID" 2>/dev/null; then
    kill -TERM "$ORVEX_PID" 2>/dev/null || true
    wait "$ORVEX_PID" 2>/dev/null || true
  fi
  if [[ -n "$SIM_PID" ]] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill -TERM "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  echo "run-demo: stopped."
}
trap 'stop_all; exit 0' INT TERM
trap 'stop_all' EXIT

echo "run-demo: starting the simulated broker front (log: ${SIM_LOG#$ROOT/})"
"$SIM" --fixture "$FIXTURE" --trader-port 0 --md-port 0 --control-port 0 \
  --ports-file "$PORTS_FILE" >"$SIM_LOG" 2>&1 &
SIM_PID=$!

for _ in $(seq 1 100); do
  [[ -s "$PORTS_FILE" ]] && break
  if ! kill -0 "$SIM_PID" 2>/dev/null; then
    echo "run-demo: the simulated front did not start:" >&2
    cat "$SIM_LOG" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ ! -s "$PORTS_FILE" ]]; then
  echo "run-demo: the simulated front did not report its ports in time" >&2
  exit 1
fi
port_of() { sed -n "s/.*\"$1\": *\([0-9]*\).*/\1/p" "$PORTS_FILE"; }
TRADER_PORT="$(port_of trader)"
MD_PORT="$(port_of md)"
CONTROL_PORT="$(port_of control)"

# The committed catalog with its fronts moved to the ports this front listens on.
sed -e "s#tcp://127.0.0.1:41205#tcp://127.0.0.1:$TRADER_PORT#g" \
    -e "s#tcp://127.0.0.1:41213#tcp://127.0.0.1:$MD_PORT#g" \
    "$INSTALL_ROOT/sites.catalog.json" >"$CATALOG"

# orvex rewrites the token at start; a token other than the last run's means it is up.
OLD_TOKEN="$(cat "$TOKEN_FILE" 2>/dev/null || true)"
echo "run-demo: starting orvex on 127.0.0.1:$PORT (data root: ${DATA_ROOT#$ROOT/})"
# The instrument metadata cache stays with the demo's data, not under $HOME.
TESK_INSTRUMENT_METADATA_CACHE_DIR="$DATA_ROOT/instrument-cache" \
  "$ORVEX" --install-root "$INSTALL_ROOT" --sites-catalog "$CATALOG" --data-root "$DATA_ROOT" \
  -p "$PORT" &
ORVEX_PID=$!

for _ in $(seq 1 300); do
  if [[ -s "$TOKEN_FILE" && "$(cat "$TOKEN_FILE")" != "$OLD_TOKEN" ]]; then break; fi
  if ! kill -0 "$ORVEX_PID" 2>/dev/null; then
    wait "$ORVEX_PID" || status=$?
    echo "run-demo: orvex ended during start-up (status ${status:-0})" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ ! -s "$TOKEN_FILE" || "$(cat "$TOKEN_FILE")" == "$OLD_TOKEN" ]]; then
  echo "run-demo: orvex wrote no token file in time" >&2
  exit 1
fi
TOKEN="$(tr -d '\n' <"$TOKEN_FILE")"
URL="ws://127.0.0.1:$PORT/?token=$TOKEN"

cat <<EOF

==============================================================================
 orvex demo is running
   WebSocket URL : $URL
   token file    : ${TOKEN_FILE#$ROOT/}

 Connect and type one JSON request per line:
   /usr/bin/python3 -m websockets '$URL'

 First message you receive: "connection.status". Then try:
   {"type":"site.list","req_id":"1"}
   {"type":"site.probe","req_id":"2"}
   {"type":"user.login","req_id":"3","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}}
 The day's statement arrives as "settlement.info"; confirm it, then wait for
 "bootstrap.complete":
   {"type":"settlement.confirm","req_id":"4"}
 Trade (the first order fills at once, the second rests and is cancelled):
   {"type":"order.new","req_id":"5","data":{"instrument_id":"rb2605","direction":"BUY","offset":"OPEN","price":3600,"volume":1,"price_type":"LIMIT","time_in_force":"GFD"}}
   {"type":"order.new","req_id":"6","data":{"client_order_id":"0b9f4d2c-0000-4a5e-8c3d-5e6f7a8b9c01","instrument_id":"rb2605","direction":"BUY","offset":"OPEN","price":3300,"volume":1}}
   {"type":"order.cancel","req_id":"7","data":{"client_order_id":"0b9f4d2c-0000-4a5e-8c3d-5e6f7a8b9c01"}}
 See positions, the account and the day's trades:
   {"type":"query.positions","req_id":"8"}
   {"type":"query.account","req_id":"9"}
   {"type":"query.trades","req_id":"10"}
   {"type":"md.subscribe","req_id":"11","data":{"symbols":["rb2605"]}}
   {"type":"user.logout","req_id":"12"}
 Demo users: demo01 / demo123, demo02 / demo456. Before the login only site.list,
 site.probe, user.login and user.logout are served; every other request answers
 "NOT_LOGGED_IN". Prices walk at random; to hold them still:
   ${SIM#$ROOT/} --control $CONTROL_PORT ticks 0

 Simulated front: trader 127.0.0.1:$TRADER_PORT, market data 127.0.0.1:$MD_PORT,
 control 127.0.0.1:$CONTROL_PORT

 Ctrl-C stops orvex and the simulated front.
==============================================================================

EOF

status=0
wait "$ORVEX_PID" || status=$?
ORVEX_PID=""
exit "$status"
