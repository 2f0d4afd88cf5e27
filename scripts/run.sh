#!/usr/bin/env bash
# Builds the service and runs it against an emulated coin board and a local
# MQTT broker, in the run folder build/run. Ctrl-C stops all three.
#
# The emulated board starts empty every time, so the run folder does too: a
# register or hash chain kept from an earlier run would not match the board.
#
#   COFFREX_BROKER_URL=tcp://HOST:PORT   use that broker instead of starting one
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR="$PWD"

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target coffrex board-emulator

RUN_DIR="$ROOT_DIR/build/run"
rm -rf "$RUN_DIR"
mkdir -p "$RUN_DIR"
cp build/coffrex "$RUN_DIR/coffrex"
cp scripts/sample/coin_config.xml "$RUN_DIR/coin_config.xml"
: > "$RUN_DIR/HEAD"

port_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

PIDS=()
stop_all() {
    trap - INT TERM EXIT
    # The service first, so that it still reaches the broker to leave its
    # last status; then the board and the broker.
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill -TERM "${PIDS[i]}" 2>/dev/null || true
        wait "${PIDS[i]}" 2>/dev/null || true
    done
}
trap stop_all INT TERM EXIT

if [ -n "${COFFREX_BROKER_URL:-}" ]; then
    URL="$COFFREX_BROKER_URL"
    HOSTPORT="${URL#*://}"
    HOST="${HOSTPORT%:*}"
    PORT="${HOSTPORT##*:}"
else
    HOST=127.0.0.1
    PORT=1883
    while ! port_free "$PORT"; do
        PORT=$((PORT + 1))
    done
    URL="tcp://$HOST:$PORT"
    # set_tcp_nodelay: an event right after an answer leaves at once.
    printf 'listener %s %s\nallow_anonymous true\nset_tcp_nodelay true\n' "$PORT" "$HOST" > "$RUN_DIR/mosquitto.conf"
    /usr/sbin/mosquitto -c "$RUN_DIR/mosquitto.conf" > "$RUN_DIR/mosquitto.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 50); do
        port_free "$PORT" || break
        sleep 0.1
    done
fi

# Only the broker address; the service fills in every other setting and
# writes the whole file back.
(umask 077 && printf '{"mqtt": {"url": "%s"}}' "$URL" > "$RUN_DIR/coffrex.json")

build/board-emulator --link "$RUN_DIR/coin" --control "$RUN_DIR/coin-control" &
PIDS+=($!)
for _ in $(seq 50); do
    [ -e "$RUN_DIR/coin" ] && break
    sleep 0.1
done

(cd "$RUN_DIR" && exec ./coffrex -e -d "$RUN_DIR/coin") &
PIDS+=($!)

cat <<TEXT

Coffrex runs in $RUN_DIR against the broker $URL.
In another shell, watch everything it publishes:

    mosquitto_sub -h $HOST -p $PORT -v -t 'vesk/qrx/coffrex/#'

and ask for its status and its configuration (answered on .../response/1):

    mosquitto_pub -h $HOST -p $PORT -t vesk/qrx/coffrex/status/get/request/1 -n
    mosquitto_pub -h $HOST -p $PORT -t vesk/qrx/coffrex/config/get/request/1 -n

Start a coin input and drop a coin of channel 1 into carousel 0; its
event shows on vesk/qrx/coffrex/event/coin/inserted:

    mosquitto_pub -h $HOST -p $PORT -t vesk/qrx/coffrex/transaction/input/start/request/2 -n
    echo "coin 1 2 0" > $RUN_DIR/coin-control

Ctrl-C stops the service, the board and the broker.

TEXT

wait "${PIDS[-1]}" || true
