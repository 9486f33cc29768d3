#!/usr/bin/env bash
# End-to-end speed of the unit against x11vnc, side by side in one run.
#
#   rfbs/bench/e2e/e2e_fps.sh [--build DIR] [--periods "20 100"] [--seconds S]
#                             [--warmup S] [--reps N] [--viewers "1 5"]
#                             [--encodings "hextile raw zlib"]
#                             [--delay MS] [--rate RATE]
#
# Runs unattended; at the end it prints one table of every period, number of
# viewers and encoding (minimum and median of the ratios unit/x11vnc over the
# repetitions, medians of the figures of each server) and how long the run
# took. With the defaults (3 repetitions of 8 s after 2 s of warm-up) a run
# took 22 minutes on a loaded machine. `--period MS` runs one period.
#
# The unit runs in its sandbox (sim/sandbox/unit-sandbox) with a host picture
# script that alternates two 1024x768 pictures every PERIOD ms; x11vnc serves
# the same two pictures, alternated as often on an Xvfb display by
# rfbs_e2e_xpictures. For each number of viewers and each encoding, that many
# rfbs_e2e_viewer processes (libvncclient, 32-bit true colour) watch each
# server in turn and count full frames (every pixel of the 1024x768 picture
# updated again) and the bytes received. Reported per server: full frames per
# second per viewer, bytes per full frame, FramebufferUpdates per full frame
# (each answers one request: the round trips a frame costs), CPU of the
# server's processes (the
# unit: its rfbs processes; the port forwarder that carries the unit's
# traffic from the machine's loopback into the sandbox is shown apart; x11vnc:
# x11vnc itself), and the ratios unit/x11vnc with minimum and median over the
# repetitions. CPU is the processes' time from the viewers' start to their
# end (warm-up, which lasts until full frames come, included), over that
# span, for each server alike. The unit sends every viewer Hextile, which it
# needs (it logs so when a viewer does not offer it): its Raw row is Hextile
# asked for as Raw, while x11vnc's is Raw. Needs x11vnc, Xvfb, ImageMagick and the benchmarks built
# (./unit build). Never run by the tests.
#
# --delay MS adds MS milliseconds to the round trip of every viewer's path and
# --rate RATE (a tc rate such as 100mbit) limits it, with netem: for the unit
# on both ends of the sandbox's own link (lan0 and the unit's eth0, half the
# delay each way); for x11vnc, which then runs in a network namespace of this
# script's own with its viewers, on that namespace's loopback (half the delay
# each way, the rate shared by both directions). Never on this machine's own
# interfaces. The summary lines then carry the delay and the rate.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../../.." && pwd)
build=$top/build/plain periods="20 100" seconds=8 warmup=2 reps=3 viewers="1 5" encodings="hextile raw zlib"
delay=0 rate=""
args=("$@")
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --period) periods=$2; shift 2 ;;
    --periods) periods=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --viewers) viewers=$2; shift 2 ;;
    --encodings) encodings=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    *) echo "e2e_fps: unknown option $1" >&2; exit 2 ;;
  esac
done
for tool in x11vnc Xvfb convert; do
  command -v "$tool" >/dev/null || { echo "e2e_fps: $tool is missing (tools/packages.txt)" >&2; exit 1; }
done
for prog in rfbs_e2e_viewer rfbs_e2e_xpictures boardsim boardctl unitfwd rfbs; do
  [[ -x $build/bin/$prog ]] || { echo "e2e_fps: $build/bin/$prog is not built (./unit build)" >&2; exit 1; }
done

# Several periods: one run of this script for each (a unit and an x11vnc
# showing pictures at that period), then the table of them all.
read -r -a period_list <<<"$periods"
if ((${#period_list[@]} != 1)); then
  started=$SECONDS
  summary=$(mktemp /tmp/e2e_fps_summary.XXXXXX)
  for p in "${period_list[@]}"; do
    "${BASH_SOURCE[0]}" "${args[@]}" --period "$p" | tee /dev/stderr | sed -n 's/^summary //p' >>"$summary"
  done
  echo
  echo "unit/x11vnc over $reps repetitions of $seconds s (after $warmup s); fps = full 1024x768 frames per second per viewer; cpu = % of one core of all server processes"
  printf '%-6s %-9s %-6s %-7s %-8s | %-17s %-17s | %-7s %-7s %-10s %-10s %-6s %-6s\n' delay rate period viewers encoding "fps ratio min/med" "cpu ratio min/med" \
    "unit" "x11vnc" "unit B/fr" "x11 B/fr" "u cpu" "x cpu"
  while read -r dl rt per n enc fmin fmed cmin cmed uf xf ub xb uc xc; do
    printf '%-6s %-9s %-6s %-7s %-8s | %7s / %-7s %7s / %-7s | %7s %7s %10s %10s %6s %6s\n' "$dl" "$rt" "${per}ms" "$n" "$enc" "$fmin" "$fmed" "$cmin" "$cmed" \
      "$uf" "$xf" "$ub" "$xb" "$uc" "$xc"
  done <"$summary"
  rm -f "$summary"
  echo "the run took $((SECONDS - started)) s"
  exit 0
fi
period=$periods

work=$(mktemp -d /tmp/e2e_fps.XXXXXX)
unit_pid="" xvfb_pid="" pics_pid="" x11vnc_pid="" peer_ns=""
cleanup() {
  local p
  for p in $x11vnc_pid $pics_pid $xvfb_pid $peer_ns; do kill "$p" 2>/dev/null || true; done
  if [[ -n $unit_pid ]]; then
    kill -TERM "$unit_pid" 2>/dev/null || true
    wait "$unit_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Two pictures that differ in every tile, with both smooth and busy areas.
for i in 1 2; do
  convert -size 1024x768 -seed "$i" plasma:fractal -blur 0x1 \
    \( -size 1024x768 xc:none -fill "rgb($((i * 90)),40,$((250 - i * 90)))" -draw "rectangle 0,0 511,383" \) \
    -composite -depth 8 "$work/p$i.png"
  convert "$work/p$i.png" -depth 8 "$work/p$i.ppm"
done
printf 'png %s\nwait %s\npng %s\nwait %s\n' "$work/p1.png" "$period" "$work/p2.png" "$period" >"$work/pics.anim"

# The unit, reached through the sandbox's port forwarder.
"$top/sim/sandbox/unit-sandbox" "$build" --picture "$work/pics.anim" --vnc-port 0 --web-port 0 --snmp-port 0 \
  --record "$work/unit-current" >"$work/unit.out" 2>&1 &
unit_pid=$!
deadline=$((SECONDS + 60))
until grep -q '^vnc: ' "$work/unit.out"; do
  ((SECONDS < deadline)) && kill -0 "$unit_pid" 2>/dev/null || { cat "$work/unit.out" >&2; exit 1; }
  sleep 0.2
done
unit_addr=$(sed -n 's/^vnc: //p' "$work/unit.out")
unit_root=$(sed -n 's/^root: //p' "$work/unit.out")

# The path's delay and rate: netem with half the delay on each direction.
netem() {  # netns-pid device
  local args=(delay "$((delay * 500))us")
  [[ -n $rate ]] && args+=(rate "$rate")
  nsenter --net="/proc/$1/ns/net" tc qdisc replace dev "$2" root netem "${args[@]}" limit 100000
}
peer=()  # the command prefix that runs a program beside x11vnc
if ((delay > 0)) || [[ -n $rate ]]; then
  netem "$(cat "$unit_root/run/sandbox.lan")" lan0
  netem "$(cat "$unit_root/run/sandbox.pid")" eth0
  unshare -n sleep infinity &
  peer_ns=$!
  until [[ $(readlink "/proc/$peer_ns/ns/net") != "$(readlink /proc/self/ns/net)" ]]; do sleep 0.01; done
  nsenter --net="/proc/$peer_ns/ns/net" ip link set lo up
  netem "$peer_ns" lo
  peer=(nsenter --net="/proc/$peer_ns/ns/net")
fi

# x11vnc on Xvfb, on a free display and port.
disp=$((90 + RANDOM % 400))
while [[ -e /tmp/.X11-unix/X$disp || -e /tmp/.X$disp-lock ]]; do disp=$((disp + 1)); done
Xvfb ":$disp" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
xvfb_pid=$!
deadline=$((SECONDS + 20))
until [[ -e /tmp/.X11-unix/X$disp ]]; do ((SECONDS < deadline)) || { echo "e2e_fps: Xvfb did not start" >&2; exit 1; }; sleep 0.1; done
DISPLAY=":$disp" "$build/bin/rfbs_e2e_xpictures" "$work/p1.ppm" "$work/p2.ppm" "$period" &
pics_pid=$!
port=$((20000 + RANDOM % 20000))
"${peer[@]}" x11vnc -display ":$disp" -rfbport "$port" -localhost -forever -shared -nopw -quiet -noipv6 >"$work/x11vnc.out" 2>&1 &
x11vnc_pid=$!
deadline=$((SECONDS + 20))
until grep -q "PORT=$port" "$work/x11vnc.out" 2>/dev/null || "${peer[@]}" ss -ltn "sport = :$port" | grep -q LISTEN; do
  ((SECONDS < deadline)) || { cat "$work/x11vnc.out" >&2; exit 1; }
  sleep 0.2
done
x11_addr=127.0.0.1:$port

# All processes below a process (itself included).
tree() {
  local pids=("$1") i=0 p kids
  while ((i < ${#pids[@]})); do
    kids=$(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null || true)
    for p in $kids; do pids+=("$p"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}
# "pid comm ticks" for each process of the tree; the ticks include those of
# its children that ended and were reaped (a viewer's session process).
ticks() {
  local p
  for p in $(tree "$1"); do
    [[ -r /proc/$p/stat ]] || continue
    awk '{ sub(/^[0-9]+ \(/, ""); c = $0; sub(/\).*/, "", c); sub(/^[^)]*\) /, ""); print pid, c, $12 + $13 + $14 + $15 }' \
      pid="$p" /proc/"$p"/stat 2>/dev/null || true
  done
}
# Ticks used between two snapshots by the processes whose name matches.
used() {  # before after regex
  awk -v re="$3" 'FNR == NR { t[$1] = $3; next } $2 ~ re { s += $3 - ($1 in t ? t[$1] : 0) } END { print s + 0 }' "$1" "$2"
}

hz=$(getconf CLK_TCK)
# One measurement: prints "fps bytes_per_frame server_cpu% extra_cpu% updates_per_frame".
measure() {  # addr root_pid server_regex extra_regex n encoding [command prefix...]
  local addr=$1 root=$2 re=$3 extra=$4 n=$5 enc=$6 i
  local run=("${@:7}")
  local pids=()
  local began=$EPOCHREALTIME
  ticks "$root" >"$work/t0"
  for ((i = 0; i < n; i++)); do
    "${run[@]}" "$build/bin/rfbs_e2e_viewer" "$addr" "$enc" "$warmup" "$seconds" 1024 768 >"$work/v$i.out" 2>>"$work/viewers.err" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || { cat "$work/viewers.err" >&2; exit 1; }; done
  sleep 0.5  # the sessions end and are reaped: their time moves to the parent
  ticks "$root" >"$work/t1"
  local span
  span=$(awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  [[ -n ${E2E_DEBUG:-} ]] && cat "$work/t1" >&2
  local cpu extra_cpu
  cpu=$(used "$work/t0" "$work/t1" "$re")
  extra_cpu=$(if [[ -n $extra ]]; then used "$work/t0" "$work/t1" "$extra"; else echo 0; fi)
  cat "$work"/v*.out | awk -v n="$n" -v cpu="$cpu" -v ex="$extra_cpu" -v hz="$hz" -v span="$span" '
    { split($1, f, "="); split($2, t, "="); split($3, b, "="); split($4, u, "="); frames += f[2]; secs += t[2]; bytes += b[2]; ups += u[2] }
    END { printf "%.2f %.0f %.1f %.1f %.1f\n", frames / secs, frames ? bytes / frames : 0, cpu / hz / span * 100, ex / hz / span * 100, frames ? ups / frames : 0 }'
  rm -f "$work"/v*.out
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { sort -g | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "pictures 1024x768 alternating every $period ms; $seconds s measured after $warmup s; $reps repetitions; path +${delay} ms round trip, rate ${rate:-unlimited}"
echo "unit $unit_addr (through the sandbox's forwarder), x11vnc $x11_addr on Xvfb :$disp"
printf '%-8s %-8s | %-36s | %-36s | %-26s\n' viewers encoding "unit fps/viewer B/frame upd/frame cpu%" "x11vnc fps/viewer B/frame upd/frame cpu%" "unit/x11vnc fps cpu (min median)"
for n in $viewers; do
  for enc in $encodings; do
    : >"$work/fps" >"$work/cpu"
    for f in ufps xfps ubpf xbpf ucpu xcpu; do : >"$work/$f"; done
    for ((r = 0; r < reps; r++)); do
      measure "$unit_addr" "$unit_pid" '^rfbs$' '^unitfwd$' "$n" "$enc" >"$work/unit.r"
      measure "$x11_addr" "$x11vnc_pid" '^x11vnc$' '' "$n" "$enc" "${peer[@]}" >"$work/x11vnc.r"
      read -r ufps ubpf ucpu ufwd uupf <"$work/unit.r"
      read -r xfps xbpf xcpu _ xupf <"$work/x11vnc.r"
      echo "$(ratio "$ufps" "$xfps")" >>"$work/fps"
      echo "$(ratio "$ucpu" "$xcpu")" >>"$work/cpu"
      for f in ufps xfps ubpf xbpf ucpu xcpu; do echo "${!f}" >>"$work/$f"; done
      printf '%-8s %-8s | %8s %9s %6s %6s (fwd %s) | %8s %9s %6s %6s | rep %d\n' "$n" "$enc" "$ufps" "$ubpf" "$uupf" "$ucpu" "$ufwd" "$xfps" "$xbpf" "$xupf" "$xcpu" "$((r + 1))"
    done
    printf '%-8s %-8s | fps ratio min %s median %s | cpu ratio min %s median %s\n' "$n" "$enc" \
      "$(minimum <"$work/fps")" "$(median <"$work/fps")" "$(minimum <"$work/cpu")" "$(median <"$work/cpu")"
    echo "summary ${delay}ms ${rate:-unlimited} $period $n $enc $(minimum <"$work/fps") $(median <"$work/fps") $(minimum <"$work/cpu") $(median <"$work/cpu")" \
      "$(median <"$work/ufps") $(median <"$work/xfps") $(median <"$work/ubpf") $(median <"$work/xbpf")" \
      "$(median <"$work/ucpu") $(median <"$work/xcpu")"
  done
done
