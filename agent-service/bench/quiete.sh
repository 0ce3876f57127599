#!/usr/bin/env bash
# Idle cost of tolva-agent: the real program in --console with the helper and tray doubles beside
# it, left alone for a while; wake-ups (voluntary + involuntary context switches of all its
# threads), CPU and RSS over the window, per thread and in total, with the machine's load.
# Usage: agent-service/bench/quiete.sh [bin folder (default build/bin)] [seconds (default 60)]
# TENERE=N keeps the agent N seconds more after the figures, to look at its /proc/<pid>/smaps.
set -euo pipefail
bin=$(realpath "${1:-build/bin}")
durata=${2:-60}
dir=$(mktemp -d)
trap '[ -n "${TENERE:-}" ] && sleep "$TENERE"; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT

mkdir -p "$dir/programma" "$dir/pd/Tolva Darevuv"
cp "$bin/tolva-agent" "$dir/programma/"
cp "$bin/prova-helper" "$dir/programma/tolva-helper.exe"
cp "$bin/prova-tray" "$dir/programma/tolva-tray.exe"
printf 'collega\nready\n' >"$dir/copione-HELPER"
printf 'collega\n' >"$dir/copione-TRAY"
porta=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$dir/pd/Tolva Darevuv/policy.toml" <<TOML
mode = "consent"

[signaling]
porta = $porta

[log]
diagnostica = false

[cloud]
api = "http://127.0.0.1:9"
signal = "wss://127.0.0.1:9"
TOML

env -u TOLVA_LOG -u NOTIFY_SOCKET -u INVOCATION_ID NO_COLOR=1 \
  ProgramData="$dir/pd" TOLVA_PIPE_DIR="$dir/pipe" TOLVA_REGISTRO="$dir/registro" \
  TOLVA_PIATTAFORMA="$dir/piattaforma" TOLVA_SESSIONE_CONSOLE=1:0 \
  TOLVA_PROVA_COPIONE_HELPER="$dir/copione-HELPER" TOLVA_PROVA_COPIONE_TRAY="$dir/copione-TRAY" \
  setsid "$dir/programma/tolva-agent" --console </dev/null >"$dir/out" 2>"$dir/err" &
pid=$!
for _ in $(seq 300); do grep -q "servizio: ciclo avviato" "$dir/err" 2>/dev/null && break; sleep 0.1; done
grep -q "servizio: ciclo avviato" "$dir/err" || { echo "l'agent non è partito:"; cat "$dir/err"; exit 1; }
sleep 5  # start-up work settles

# thread id, name and switches of every thread
fotografia() {
  for t in /proc/"$pid"/task/*; do
    awk -v t="${t##*/}" '/^Name:/{n=$2} /ctxt_switches/{s+=$2} END{print t, n, s}' "$t/status" 2>/dev/null
  done
}
cpu() { awk '{print $14 + $15}' /proc/"$pid"/stat; }

fotografia >"$dir/prima"
cpu0=$(cpu)
sleep "$durata"
fotografia >"$dir/dopo"
cpu1=$(cpu)
rss=$(awk '/^VmRSS/{print $2}' /proc/"$pid"/status)
hz=$(getconf CLK_TCK)

echo "uptime: $(uptime)"
echo "fili: $(wc -l <"$dir/dopo"), finestra ${durata} s"
join -a2 -e 0 -o 2.1,2.2,1.3,2.3 <(sort "$dir/prima") <(sort "$dir/dopo") |
  awk -v d="$durata" '{x = $4 - $3; tot += x; if (x > 0) printf "  %-16s tid %-8s %5d risvegli (%.3f/s)\n", $2, $1, x, x / d}
       END {printf "risvegli: %d in %d s = %.3f al secondo\n", tot, d, tot / d}'
awk -v a="$cpu0" -v b="$cpu1" -v hz="$hz" -v d="$durata" 'BEGIN {printf "CPU: %.3f%% di un core\n", (b - a) / hz / d * 100}'
awk -v r="$rss" 'BEGIN {printf "RSS: %.1f MiB\n", r / 1024}'
