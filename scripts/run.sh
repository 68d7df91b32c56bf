#!/usr/bin/env bash
# Installs what is missing, builds, and starts the live demo: the reference message
# server, the driver, and a receiver simulator on a pseudo-terminal that the driver opens
# when it appears, in a fresh work folder. Ctrl-C ends all three.
#   --headless      run the driver without its window even when a display is there
#   --here          no demo: run build/src/drvlarna in the current directory with its own drvlarna.ini
#   --rate N        simulator lines per second (default 1)
#   --for SECONDS   end the demo after that time and tell how many lines reached the server
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
start_dir="$(pwd)"

usage() { echo "usage: $0 [--headless] [--here] [--rate N] [--for SECONDS]" >&2; exit 2; }
headless=0 here=0 rate=1 run_for=0
while (($#)); do
  case "$1" in
    --headless) headless=1 ;;
    --here) here=1 ;;
    --rate) (($# > 1)) || usage; rate="$2"; shift ;;
    --for) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage; run_for="$2"; shift ;;
    *) usage ;;
  esac
  shift
done

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
bin="$root/build"

driver_args=()
if ((headless)) || [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then driver_args=(--headless); fi

if ((here)); then
  cd "$start_dir"
  exec "$bin/src/drvlarna" "${driver_args[@]}"
fi

work="$(mktemp -d /tmp/drvlarna-demo.XXXXXX)"
cd "$work"
pids=()
stop_all() {
  trap - INT TERM EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo: stopped; its files stay in $work"
}
trap stop_all INT TERM EXIT

# The first line each tool prints tells where it listens.
first_line() {  # first_line FILE TIMEOUT_S
  for ((t = 0; t < $2 * 10; t++)); do
    [[ -s "$1" ]] && { head -n1 "$1"; return 0; }
    sleep 0.1
  done
  return 1
}

"$bin/tools/msgserver/msgserver" --port 0 > server.out 2> server.err &
pids+=($!)
server_port="$(first_line server.out 10 | awk '/listening on/ {print $3}')"
[[ -n "$server_port" ]] || { echo "demo: msgserver did not start" >&2; cat server.err >&2; exit 1; }

# The driver comes first and opens the simulator's terminal when it appears (through the
# link, retried and watched); the simulator sends its first line once the port is open, so
# the driver sees every line. The INI is Windows-1251, as the driver reads it.
device="$work/receiver"
mkdir -p spool
printf '[port]\r\nComPort=COM1\r\n\r\n[ComMap]\r\nCOM1=%s\r\n\r\n[main]\r\nPathForSoob=spool/\r\nAttention=00:00:10\r\nCaption=Демо\r\n\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort=%s\r\n' \
  "$device" "$server_port" | iconv -f UTF-8 -t WINDOWS-1251 > drvlarna.ini

echo "demo: work folder $work"
echo "demo: message server on 127.0.0.1:$server_port, receiver simulator on $device ($rate line/s)"
tail -n +2 -F server.out 2>/dev/null | sed -u 's/^/[server] /' &
pids+=($!)
"$bin/src/drvlarna" "${driver_args[@]}" > >(sed -u 's/^/[driver] /') 2>&1 &
driver_pid=$!
pids+=("$driver_pid")

"$bin/tools/receiver-sim/receiver-sim" --rate "$rate" --link "$device" --wait-usr1 --verbose > sim.out 2> sim.err &
sim_pid=$!
pids+=("$sim_pid")
first_line sim.out 10 > /dev/null || { echo "demo: receiver-sim did not start" >&2; cat sim.err >&2; exit 1; }
# Once the driver holds the terminal open, nothing the simulator sends is purged.
for ((t = 0; t < 300; t++)); do
  pts="$(readlink "$device" 2>/dev/null || true)"
  [[ -n "$pts" ]] && ls -l "/proc/$driver_pid/fd" 2>/dev/null | grep -q -- "-> $pts\$" && break
  sleep 0.1
done
kill -USR1 "$sim_pid"
if ((run_for == 0)); then
  wait "$driver_pid" || true
  exit 0
fi

# --for: the simulator stops first, the driver gets the time to deliver what it has, then
# all stop; the server's count is of distinct events, live or from the spool.
delivered() {
  awk '/(^| )mt(Stored)?Event / { match($0, /object=[^ ]+ .* time=[^ ]+ [^ ]+/); seen[substr($0, RSTART, RLENGTH)] = 1 }
       END { print length(seen) }' server.out
}
ends=$((SECONDS + run_for))
while ((SECONDS < ends)) && kill -0 "$driver_pid" 2>/dev/null; do sleep 0.2; done
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sent="$(grep -c '^line ' sim.out || true)"
for ((t = 0; t < 100; t++)); do
  (($(delivered) >= sent)) && break
  sleep 0.1
done
stop_all
got="$(delivered)"
echo "demo: after $run_for s the simulator had sent $sent event lines; the message server received $got"
((sent > 0 && got == sent))
