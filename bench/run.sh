#!/usr/bin/env bash
# Measures Brantlow against the peer TFTP servers (tftpd-hpa, atftpd, dnsmasq)
# on loopback with the project's own load client, next to the lock-step limit
# of the machine from the ping-pong, and prints a markdown table.
#
# Usage: bench/run.sh [--quick] [--long] [--micro] [--servers LIST] [--repetitions N]
#   --quick          small files and one repetition, to try it out
#   --long           also peak memory after 100,000 small transfers
#   --micro          also the microbenchmarks of the engine's per-packet path
#   --servers LIST   comma-separated, from brantlow,tftpd-hpa,atftpd,dnsmasq (all by default)
#   --repetitions N  repetitions of every measurement (3 by default); medians are shown
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

quick=0
long=0
micro=0
servers=brantlow,tftpd-hpa,atftpd,dnsmasq
repetitions=3
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --long) long=1 ;;
    --micro) micro=1 ;;
    --servers) servers=${2:?--servers needs a list}; shift ;;
    --repetitions) repetitions=${2:?--repetitions needs a number}; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$repetitions" in ''|*[!0-9]*) echo "run.sh: --repetitions takes a number" >&2; exit 2 ;; esac
[ "$repetitions" -ge 1 ] && [ "$repetitions" -le 15 ] || { echo "run.sh: --repetitions 1 to 15" >&2; exit 2; }

if [ "$quick" -eq 1 ]; then
  big=8M; mid=1M; text_size=1M; sequential=200; idle_seconds=3; pingpong_seconds=0.3
  [ "$repetitions" -eq 3 ] && repetitions=1
else
  big=64M; mid=8M; text_size=8M; sequential=2000; idle_seconds=10; pingpong_seconds=1
fi
cores=$(nproc)

note() { echo "run.sh: $*" >&2; }
is_root() { [ "$(id -u)" -eq 0 ]; }

# --- build -------------------------------------------------------------------
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  if is_root; then
    note "installing ${need[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
  else
    note "needs the Debian packages: ${need[*]}"; exit 1
  fi
fi
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRANTLOW_BENCH=ON -DBRANTLOW_TESTS=OFF \
  -DBRANTLOW_WITH_GUI=OFF >/dev/null
targets=(brantlow loadclient pingpong)
[ "$micro" -eq 1 ] && targets+=(micro)
cmake --build "$build" --target "${targets[@]}" >&2
brantlow_bin=$source_dir/$build/app/brantlow
loadclient=$source_dir/$build/bench/loadclient
pingpong=$source_dir/$build/bench/pingpong

# --- peers -------------------------------------------------------------------
# tftpd-hpa and atftpd conflict as Debian packages (both provide a TFTP
# service), so atftpd is unpacked into the build folder instead of installed.
peer_dir=$source_dir/$build/peers
atftpd_bin=$peer_dir/atftpd/usr/sbin/atftpd
peer_command() {
  case "$1" in
    tftpd-hpa) command -v in.tftpd || true ;;
    atftpd) if command -v atftpd >/dev/null; then command -v atftpd; elif [ -x "$atftpd_bin" ]; then
              echo "$atftpd_bin"; fi ;;
    dnsmasq) command -v dnsmasq || true ;;
  esac
}
daemon_pids() { pgrep -x in.tftpd || true; pgrep -x atftpd || true; pgrep -x dnsmasq || true; }

install_peers() {
  local packages=() name
  local unpack_atftpd=0
  for name in "$@"; do
    [ -n "$(peer_command "$name")" ] && continue
    case "$name" in
      tftpd-hpa) packages+=(tftpd-hpa) ;;
      atftpd) packages+=(libwrap0 libpcre2-8-0); unpack_atftpd=1 ;;
      dnsmasq) packages+=(dnsmasq-base) ;;  # the program without the system service
    esac
  done
  [ ${#packages[@]} -eq 0 ] && [ "$unpack_atftpd" -eq 0 ] && return 0
  if ! is_root; then
    note "not root: cannot install the missing peers; they are left out"
    return 0
  fi
  local before policy_made=0
  before=$(daemon_pids | sort)
  # Their packages may start daemons on port 69; policy-rc.d forbids any start.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#packages[@]} -gt 0 ]; then
    note "installing ${packages[*]}"
    apt-get install -y -qq --no-install-recommends "${packages[@]}" >&2 ||
      { apt-get update -qq >&2 && apt-get install -y -qq --no-install-recommends "${packages[@]}" >&2; } ||
      note "install failed; the missing servers are left out"
  fi
  if [ "$unpack_atftpd" -eq 1 ]; then
    note "unpacking atftpd into $peer_dir"
    mkdir -p "$peer_dir/download"
    chmod 777 "$peer_dir/download"  # apt fetches as its own user
    if (cd "$peer_dir/download" && apt-get download -qq atftpd >&2); then
      dpkg-deb -x "$peer_dir"/download/atftpd_*.deb "$peer_dir/atftpd"
    else
      note "could not fetch atftpd; it is left out"
    fi
  fi
  [ "$policy_made" -eq 1 ] && rm -f /usr/sbin/policy-rc.d
  # Stop whatever the install started anyway, and nothing that ran before.
  local pid
  for pid in $(comm -13 <(echo "$before") <(daemon_pids | sort)); do
    note "stopping daemon $pid started by the install"
    kill "$pid" 2>/dev/null || true
  done
}

IFS=, read -r -a wanted <<<"$servers"
peers=()
for name in "${wanted[@]}"; do
  case "$name" in
    brantlow) ;;
    tftpd-hpa|atftpd|dnsmasq) peers+=("$name") ;;
    *) note "unknown server $name"; exit 2 ;;
  esac
done
export PATH=$PATH:/usr/sbin
[ ${#peers[@]} -gt 0 ] && install_peers "${peers[@]}"

# --- files and servers -------------------------------------------------------
tmp=$(mktemp -d /tmp/brantlow-bench.XXXXXX)
chmod 755 "$tmp"
root=$tmp/root
mkdir "$root"
chmod 777 "$root"  # the peers run as nobody and create the uploads
started_pids=()
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$loadclient" --make-file "$root/big.bin" --size "$big"
"$loadclient" --make-file "$root/mid.bin" --size "$mid"
"$loadclient" --make-file "$root/small.bin" --size 1K
"$loadclient" --make-file "$root/text.txt" --size "$text_size" --text

port_free() { ! ss -Huln "sport = :$1" | grep -q .; }
next_port=16969
free_port() {
  while ! port_free "$next_port"; do next_port=$((next_port + 1)); done
  echo "$next_port"
  next_port=$((next_port + 1))
}

write_registry() {  # FILE MAXBLOCKSIZE
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\r\n"MaxBlockSize"=dword:%08x\r\n' \
    "$2" >"$1"
}

# Waits until the server on PORT serves small.bin; bounded.
wait_ready() {
  local attempt
  for attempt in $(seq 50); do
    if "$loadclient" --port "$1" --get small.bin --expect "$root/small.bin" --timeout-ms 200 \
      --retries 2 --quiet >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

declare -A port pid_of
start_server() {  # KEY COMMAND...
  local key=$1; shift
  "$@" >"$tmp/$key.log" 2>&1 &
  local pid=$!
  started_pids+=("$pid")
  pid_of[$key]=$pid
  if ! wait_ready "${port[$key]}"; then
    note "$key does not answer on port ${port[$key]}; left out. Its output:"
    sed 's/^/  /' "$tmp/$key.log" >&2 || true
    kill "$pid" 2>/dev/null || true
    unset "pid_of[$key]"
    return 1
  fi
}

start_brantlow() {  # KEY MAXBLOCKSIZE [EXTRA...]
  local key=$1 size=$2; shift 2
  port[$key]=$(free_port)
  write_registry "$tmp/$key.reg" "$size"
  start_server "$key" "$brantlow_bin" --headless --registry "$tmp/$key.reg" --port "${port[$key]}" \
    --root "$root" "$@"
}

active=()
for name in "${wanted[@]}"; do
  case "$name" in
    brantlow)
      start_brantlow brantlow 4096 && active+=(brantlow)
      start_brantlow brantlow6144 6144 || true
      start_brantlow brantlowthreads 4096 --receive-threads "$cores" || true
      ;;
    tftpd-hpa)
      [ -n "$(peer_command "$name")" ] || continue
      port[$name]=$(free_port)
      start_server "$name" "$(peer_command "$name")" -L -s "$root" -c -a "127.0.0.1:${port[$name]}" && active+=("$name")
      ;;
    atftpd)
      [ -n "$(peer_command "$name")" ] || continue
      port[$name]=$(free_port)
      start_server "$name" "$(peer_command "$name")" --daemon --no-fork --port "${port[$name]}" --bind-address 127.0.0.1 \
        --tftpd-timeout 0 --logfile "$tmp/atftpd.syslog" "$root" && active+=("$name")
      ;;
    dnsmasq)
      [ -n "$(peer_command "$name")" ] || continue
      if ! is_root || ! port_free 69; then
        note "dnsmasq serves port 69 only, which needs root and a free port; left out"
        continue
      fi
      port[$name]=69
      start_server "$name" "$(peer_command "$name")" --no-daemon --port=0 --enable-tftp --tftp-root="$root" \
        --listen-address=127.0.0.1 --bind-interfaces --conf-file=/dev/null \
        --pid-file="$tmp/dnsmasq.pid" && active+=("$name")
      ;;
  esac
done
[ ${#active[@]} -gt 0 ] || { note "no server is running"; exit 1; }
note "servers: ${active[*]}"

# --- idle CPU, before any load ----------------------------------------------
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
declare -A idle_before idle_cpu
for key in "${active[@]}"; do idle_before[$key]=$(cpu_ticks "${pid_of[$key]}"); done
sleep "$idle_seconds"
hz=$(getconf CLK_TCK)
for key in "${active[@]}"; do
  idle_cpu[$key]=$(awk -v a="${idle_before[$key]}" -v b="$(cpu_ticks "${pid_of[$key]}")" -v hz="$hz" \
    -v s="$idle_seconds" 'BEGIN { printf "%.2f", (b - a) / hz / s * 100 }')
done

# --- the lock-step limit -----------------------------------------------------
note "ping-pong"
"$pingpong" --seconds "$pingpong_seconds" --repeat "$repetitions" >"$tmp/pingpong.txt"
pp() {  # BLOCK MODE -> round trips per second
  awk -v b="block=$1" -v m="mode=$2" '$1 == b && $3 == m { sub("rtps=", "", $4); print $4 }' \
    "$tmp/pingpong.txt"
}

# --- scenarios ---------------------------------------------------------------
scenarios=(dl512 dl1428 dl4096 dl6144 c20 seq up1428 text)
[ -n "${pid_of[brantlowthreads]:-}" ] && scenarios+=(c20threads)
human() { case "$1" in *M) echo "${1%M} MiB" ;; *K) echo "${1%K} KiB" ;; *) echo "$1 bytes" ;; esac; }
big_text=$(human "$big")
mid_text=$(human "$mid")
text_text=$(human "$text_size")
declare -A title
title[dl512]="download $big_text, no options (512-byte blocks)"
title[dl1428]="download $big_text, blksize 1428"
title[dl4096]="download $big_text, blksize 4096"
title[dl6144]="download $big_text, blksize 6144"
title[c20]="20 concurrent downloads of $mid_text, blksize 1428, aggregate"
title[seq]="$sequential sequential downloads of 1 KiB, transfers per second"
title[up1428]="upload $big_text, blksize 1428"
title[text]="netascii download of a text of $text_text"
title[c20threads]="20 concurrent downloads of $mid_text, blksize 1428, --receive-threads $cores"

# Prints the loadclient arguments of SCENARIO for SERVER; nothing when that
# server does not take part.
arguments() {
  local scenario=$1 server=$2
  case "$scenario" in
    dl512) echo --get big.bin --expect "$root/big.bin" ;;
    dl1428) echo --get big.bin --expect "$root/big.bin" --blksize 1428 ;;
    dl4096) echo --get big.bin --expect "$root/big.bin" --blksize 4096 ;;
    dl6144) echo --get big.bin --expect "$root/big.bin" --blksize 6144 ;;
    c20) echo --get mid.bin --expect "$root/mid.bin" --blksize 1428 --concurrency 20 ;;
    seq) echo --get small.bin --expect "$root/small.bin" --count "$sequential" ;;
    up1428)
      [ "$server" = dnsmasq ] && return 0
      echo --put "up-$server-%d.bin" --pattern "$big" --blksize 1428 --check-dir "$root" ;;
    text) echo --get text.txt --expect "$root/text.txt" --mode netascii ;;
    c20threads)
      [ "$server" = brantlow ] || return 0
      echo --get mid.bin --expect "$root/mid.bin" --blksize 1428 --concurrency 20 ;;
  esac
}
server_key() {  # the instance that serves SCENARIO for SERVER
  if [ "$1" = dl6144 ] && [ "$2" = brantlow ]; then echo brantlow6144
  elif [ "$1" = c20threads ]; then echo brantlowthreads
  else echo "$2"
  fi
}

declare -A samples capped
failures=0
for rep in $(seq "$repetitions"); do
  for scenario in "${scenarios[@]}"; do
    for server in "${active[@]}"; do
      args=$(arguments "$scenario" "$server")
      [ -n "$args" ] || continue
      key=$(server_key "$scenario" "$server")
      [ -n "${pid_of[$key]:-}" ] || continue
      rm -f "$root"/up-*.bin
      # shellcheck disable=SC2086  # the arguments hold no spaces
      if line=$("$loadclient" --port "${port[$key]}" --deadline-s 600 $args 2>"$tmp/client.err"); then
        if [ "$scenario" = seq ]; then value=$(sed -n 's/.*tps=\([0-9.]*\).*/\1/p' <<<"$line")
        else value=$(sed -n 's/.*mbps=\([0-9.]*\).*/\1/p' <<<"$line"); fi
        samples[$scenario,$server]+="$value "
        got=$(sed -n 's/.*blksize=\([0-9]*\).*/\1/p' <<<"$line")
        asked=$(grep -o -- '--blksize [0-9]*' <<<"$args" | cut -d' ' -f2 || true)
        [ -n "$asked" ] && [ "$got" != "$asked" ] && capped[$scenario,$server]=$got
      else
        failures=$((failures + 1))
        samples[$scenario,$server]+="fail "
        note "$scenario on $server failed: $line"
        sed 's/^/  /' "$tmp/client.err" >&2
      fi
      note "rep $rep $scenario $server: ${samples[$scenario,$server]}"
    done
  done
done
rm -f "$root"/up-*.bin

median() {  # prints the median of numbers, or "fail" when any failed
  tr ' ' '\n' | awk 'NF' | sort -g | awk '
    /fail/ { failed = 1 } { v[NR] = $1 }
    END { if (failed || NR == 0) { print "fail"; exit }
          if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# --- memory ------------------------------------------------------------------
memory_rows=()
vm_hwm() { awk '/^VmHWM/ { print $2 " " $3 }' "/proc/$1/status"; }
if printf '%s\n' "${active[@]}" | grep -qx brantlow; then
  if start_brantlow brantlowmemory 4096; then
    "$loadclient" --port "${port[brantlowmemory]}" --get small.bin --expect "$root/small.bin" \
      --count 99 --quiet >/dev/null || failures=$((failures + 1))
    memory_rows+=("| peak memory (VmHWM) after 100 transfers of 1 KiB | $(vm_hwm "${pid_of[brantlowmemory]}") |")
    if [ "$long" -eq 1 ]; then
      "$loadclient" --port "${port[brantlowmemory]}" --get small.bin --expect "$root/small.bin" \
        --count 99900 --quiet --deadline-s 3600 >/dev/null || failures=$((failures + 1))
      memory_rows+=("| peak memory (VmHWM) after 100,000 transfers of 1 KiB | $(vm_hwm "${pid_of[brantlowmemory]}") |")
    fi
  fi
fi

# --- the table ---------------------------------------------------------------
newlines=$(tr -cd '\n' <"$root/text.txt" | wc -c)
text_bytes=$(stat -c %s "$root/text.txt")
mbps() { awk -v r="$1" -v b="$2" 'BEGIN { printf "%.0f", r * b / 1e6 }'; }
limit_of() {  # SCENARIO -> "lock-step | floor"
  case "$1" in
    dl512) echo "$(mbps "$(pp 512 lockstep)" 512) | $(mbps "$(pp 512 floor)" 512)" ;;
    dl1428|up1428) echo "$(mbps "$(pp 1428 lockstep)" 1428) | $(mbps "$(pp 1428 floor)" 1428)" ;;
    dl4096) echo "$(mbps "$(pp 4096 lockstep)" 4096) | $(mbps "$(pp 4096 floor)" 4096)" ;;
    dl6144) echo "$(mbps "$(pp 6144 lockstep)" 6144) | $(mbps "$(pp 6144 floor)" 6144)" ;;
    c20|c20threads)
      echo "$(mbps "$(pp 1428 one-socket)" 1428) (one thread, one socket) / $(mbps "$(pp 1428 thread-per-pair)" 1428) (a thread per pair) | " ;;
    # Three round trips: two full blocks and the empty one that ends it.
    seq) echo "$(awk -v r="$(pp 512 lockstep)" 'BEGIN { printf "%.0f", r / 3 }') | $(awk -v r="$(pp 512 floor)" 'BEGIN { printf "%.0f", r / 3 }')" ;;
    # Netascii spends a wire byte on each line end's CR.
    text)
      local share
      share=$(awk -v n="$text_bytes" -v l="$newlines" 'BEGIN { print n / (n + l) }')
      echo "$(mbps "$(pp 512 lockstep)" "$(awk -v s="$share" 'BEGIN { print 512 * s }')") | $(mbps "$(pp 512 floor)" "$(awk -v s="$share" 'BEGIN { print 512 * s }')")" ;;
  esac
}

declare -A med
for scenario in "${scenarios[@]}"; do
  for server in "${active[@]}"; do
    [ -n "$(arguments "$scenario" "$server")" ] || continue
    med[$scenario,$server]=$(printf '%s' "${samples[$scenario,$server]:-fail}" | median)
  done
done
best_peer() {  # SCENARIO -> the best median among the peers, or nothing
  local server best=""
  for server in "${active[@]}"; do
    [ "$server" = brantlow ] && continue
    local value=${med[$1,$server]:-fail}
    [ "$value" = fail ] && continue
    best=$(awk -v a="${best:-0}" -v b="$value" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "$best"
}

header="| scenario |"
rule="|---|"
for server in "${active[@]}"; do header+=" $server |"; rule+="---|"; done
header+=" Brantlow / best peer | lock-step limit (server sleeps in recv) | floor (both sides poll) |"
rule+="---|---|---|"
echo
echo "MB/s of file bytes (10^6 bytes per second) unless the row says otherwise; medians of $repetitions."
echo
echo "$header"
echo "$rule"
for scenario in "${scenarios[@]}"; do
  row="| ${title[$scenario]} |"
  for server in "${active[@]}"; do
    if [ -z "$(arguments "$scenario" "$server")" ]; then
      if [ "$scenario" = up1428 ] && [ "$server" = dnsmasq ]; then row+=" (no uploads) |"; else row+=" |"; fi
      continue
    fi
    cell=${med[$scenario,$server]}
    [ -n "${capped[$scenario,$server]:-}" ] && cell+=" (caps at ${capped[$scenario,$server]})"
    row+=" $cell |"
  done
  # With more receive threads Brantlow is compared with the peers' own run.
  compare_with=$scenario
  [ "$scenario" = c20threads ] && compare_with=c20
  ours=${med[$scenario,brantlow]:-}
  best=$(best_peer "$compare_with")
  ratio=""
  if [ -n "$ours" ] && [ "$ours" != fail ] && [ -n "$best" ]; then
    ratio=$(awk -v a="$ours" -v b="$best" 'BEGIN { if (b > 0) printf "%.2f", a / b }')
  fi
  echo "$row $ratio | $(limit_of "$scenario") |"
done
echo
echo "| server, idle | CPU over ${idle_seconds} s idle |"
echo "|---|---|"
for key in "${active[@]}"; do echo "| $key | ${idle_cpu[$key]} % |"; done
if [ ${#memory_rows[@]} -gt 0 ]; then
  echo
  echo "| Brantlow | |"
  echo "|---|---|"
  printf '%s\n' "${memory_rows[@]}"
fi
echo
echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r)."

if [ "$micro" -eq 1 ]; then
  echo
  echo "Microbenchmarks of the per-packet path (the send replaced by a fake):"
  echo
  echo '```'
  "$source_dir/$build/bench/micro" --benchmark_min_time=0.5 2>/dev/null | grep -E '^(BM_|Benchmark|-)'
  echo '```'
fi

if [ "$failures" -gt 0 ]; then
  note "$failures measurement(s) failed"
  exit 1
fi
