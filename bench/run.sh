#!/usr/bin/env bash
# Measures Brantlow against the peer TFTP servers (tftpd-hpa, atftpd, dnsmasq)
# on loopback with the project's own load client, next to the lock-step limit
# of the machine from the ping-pong and the load client's own ceiling from the
# blaster, and prints a markdown table.
#
# Usage: bench/run.sh [--quick] [--long] [--micro] [--servers LIST] [--repetitions N] [--groups LIST]
#   --quick          small files and one repetition, to try it out
#   --long           also peak memory after 100,000 small transfers
#   --micro          also the microbenchmarks of the engine's per-packet path
#   --servers LIST   comma-separated, from brantlow,tftpd-hpa,atftpd,dnsmasq (all by default)
#   --repetitions N  repetitions of every measurement (3 by default); medians are shown
#   --groups LIST    comma-separated groups of rows, all by default: lockstep (the rows of
#                    one transfer at a time, 20 at once, sequential, upload, netascii),
#                    window (RFC 7440 windows, and the client's ceiling), ipv6 (over ::1),
#                    missing (names that do not exist in a root of 100,000 files, and a
#                    download under a flood of them), scale (100 and 200 clients at once),
#                    memory (peak memory after many transfers and with 1024 at once)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

quick=0
long=0
micro=0
servers=brantlow,tftpd-hpa,atftpd,dnsmasq
repetitions=3
groups=lockstep,window,ipv6,missing,scale,memory
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --long) long=1 ;;
    --micro) micro=1 ;;
    --servers) servers=${2:?--servers needs a list}; shift ;;
    --repetitions) repetitions=${2:?--repetitions needs a number}; shift ;;
    --groups) groups=${2:?--groups needs a list}; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$repetitions" in ''|*[!0-9]*) echo "run.sh: --repetitions takes a number" >&2; exit 2 ;; esac
[ "$repetitions" -ge 1 ] && [ "$repetitions" -le 15 ] || { echo "run.sh: --repetitions 1 to 15" >&2; exit 2; }
IFS=, read -r -a group_list <<<"$groups"
for group in "${group_list[@]}"; do
  case "$group" in
    lockstep|window|ipv6|missing|scale|memory) ;;
    *) echo "run.sh: unknown group $group" >&2; exit 2 ;;
  esac
done
wants() { printf '%s\n' "${group_list[@]}" | grep -qx "$1"; }

# many_files: the files in the big root; missing: the requests for names that
# do not exist; pxe: the file of each of 200 clients; hold_seconds: how long
# 1024 clients hold their downloads open.
if [ "$quick" -eq 1 ]; then
  big=8M; mid=1M; text_size=1M; sequential=200; idle_seconds=3; pingpong_seconds=0.3
  many_files=10000; missing=200; pxe=256K; hold_seconds=3
  [ "$repetitions" -eq 3 ] && repetitions=1
else
  big=64M; mid=8M; text_size=8M; sequential=2000; idle_seconds=10; pingpong_seconds=1
  many_files=100000; missing=2000; pxe=1M; hold_seconds=5
fi
flood_rate=50  # missing-name requests a second beside the download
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
targets=(brantlow loadclient pingpong blaster)
[ "$micro" -eq 1 ] && targets+=(micro)
cmake --build "$build" --target "${targets[@]}" >&2
brantlow_bin=$source_dir/$build/app/brantlow
loadclient=$source_dir/$build/bench/loadclient
pingpong=$source_dir/$build/bench/pingpong
blaster=$source_dir/$build/bench/blaster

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
"$loadclient" --make-file "$root/pxe.bin" --size "$pxe"

# A root of many files that no request names, with the download's file and
# the probe's beside them (the same files, linked).
bigroot=$tmp/bigroot
if wants missing; then
  note "creating $many_files files in $bigroot"
  mkdir "$bigroot"
  chmod 777 "$bigroot"
  (cd "$bigroot" && seq -f 'file-%06g.bin' "$many_files" | xargs touch)
  ln "$root/big.bin" "$bigroot/big.bin"
  ln "$root/small.bin" "$bigroot/small.bin"
fi

port_free() { ! ss -Huln "sport = :$1" | grep -q .; }
next_port=16969
free_port() {
  while ! port_free "$next_port"; do next_port=$((next_port + 1)); done
  echo "$next_port"
  next_port=$((next_port + 1))
}

write_registry() {  # FILE MAXBLOCKSIZE [MAXCONNECTIONS]
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\r\n"MaxBlockSize"=dword:%08x\r\n' \
      "$2"
    printf '"WindowSize"=dword:%08x\r\n' 64
    if [ -n "${3:-}" ]; then printf '"MaxConnections"=dword:%08x\r\n' "$3"; fi
  } >"$1"
}

# Waits until the server on PORT serves small.bin over HOST (127.0.0.1 by
# default); bounded.
wait_ready() {  # PORT [HOST [ATTEMPTS]]
  for _ in $(seq "${3:-50}"); do
    if "$loadclient" --host "${2:-127.0.0.1}" --port "$1" --get small.bin --expect "$root/small.bin" \
      --timeout-ms 200 --retries 2 --quiet >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

declare -A port pid_of host_of
start_server() {  # KEY COMMAND...
  local key=$1; shift
  "$@" >"$tmp/$key.log" 2>&1 &
  local pid=$!
  started_pids+=("$pid")
  pid_of[$key]=$pid
  if ! wait_ready "${port[$key]}" "${host_of[$key]:-127.0.0.1}"; then
    note "$key does not answer on port ${port[$key]}; left out. Its output:"
    sed 's/^/  /' "$tmp/$key.log" >&2 || true
    kill "$pid" 2>/dev/null || true
    unset "pid_of[$key]"
    return 1
  fi
}

stop_server() {  # KEY: ends an instance that start_server started, if it runs
  local key=$1 pid=${pid_of[$1]:-} kept=() other
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "pid_of[$key]"
  for other in "${started_pids[@]}"; do [ "$other" = "$pid" ] || kept+=("$other"); done
  started_pids=("${kept[@]}")
}

start_brantlow() {  # KEY MAXBLOCKSIZE MAXCONNECTIONS ROOT [EXTRA...]; MAXCONNECTIONS may be ""
  local key=$1 size=$2 connections=$3 dir=$4; shift 4
  port[$key]=$(free_port)
  write_registry "$tmp/$key.reg" "$size" "$connections"
  start_server "$key" "$brantlow_bin" --headless --registry "$tmp/$key.reg" --port "${port[$key]}" \
    --root "$dir" "$@"
}

start_peer() {  # NAME KEY ROOT [EXTRA...]: an instance of a peer serving ROOT
  local name=$1 key=$2 dir=$3 program
  shift 3
  program=$(peer_command "$name")
  [ -n "$program" ] || return 1
  case "$name" in
    tftpd-hpa)
      port[$key]=$(free_port)
      local listen=127.0.0.1
      [ "${host_of[$key]:-}" = ::1 ] && listen="[::1]"
      start_server "$key" "$program" -L -s "$dir" -c -a "$listen:${port[$key]}" "$@"
      ;;
    atftpd)
      port[$key]=$(free_port)
      start_server "$key" "$program" --daemon --no-fork --port "${port[$key]}" --bind-address 127.0.0.1 \
        --tftpd-timeout 0 --logfile "$tmp/$key.syslog" "$@" "$dir"
      ;;
    dnsmasq)
      if ! is_root || ! port_free 69; then
        note "dnsmasq serves port 69 only, which needs root and a free port; $key left out"
        return 1
      fi
      port[$key]=69
      start_server "$key" "$program" --no-daemon --port=0 --enable-tftp --tftp-root="$dir" \
        --listen-address=127.0.0.1 --bind-interfaces --conf-file=/dev/null \
        --pid-file="$tmp/$key.pid" "$@"
      ;;
  esac
}

declare -A na  # SCENARIO,SERVER -> why that cell has no figure
active=()
for name in "${wanted[@]}"; do
  case "$name" in
    brantlow)
      start_brantlow brantlow 4096 "" "$root" && active+=(brantlow)
      if wants lockstep; then
        start_brantlow brantlow6144 6144 "" "$root" || true
        start_brantlow brantlowthreads 4096 "" "$root" --receive-threads "$cores" || true
      fi
      ;;
    *) start_peer "$name" "$name" "$root" && active+=("$name") ;;
  esac
done
[ ${#active[@]} -gt 0 ] || { note "no server is running"; exit 1; }
note "servers: ${active[*]}"
is_active() { printf '%s\n' "${active[@]}" | grep -qx "$1"; }

if wants ipv6; then
  # Brantlow answers on ::1 once it listens on IPv6 as well; the same
  # instance serves both rows.
  if is_active brantlow; then
    if wait_ready "${port[brantlow]}" ::1 5; then
      port[brantlow6]=${port[brantlow]}
      pid_of[brantlow6]=${pid_of[brantlow]}
    else
      na[dl1428v6,brantlow]="n/a (no IPv6)"
      note "brantlow does not answer on [::1]:${port[brantlow]}; its IPv6 row is n/a"
    fi
  fi
  if is_active tftpd-hpa; then
    host_of[tftpd-hpa6]=::1
    start_peer tftpd-hpa tftpd-hpa6 "$root" || true
  fi
fi
if wants window; then
  port[ceiling]=$(free_port)
  start_server ceiling "$blaster" --port "${port[ceiling]}" --root "$root" || true
fi

# --- idle CPU, before any load ----------------------------------------------
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo ended; }
declare -A idle_before idle_cpu
for key in "${active[@]}"; do idle_before[$key]=$(cpu_ticks "${pid_of[$key]}"); done
sleep "$idle_seconds"
hz=$(getconf CLK_TCK)
for key in "${active[@]}"; do
  after=$(cpu_ticks "${pid_of[$key]}")
  if [ "$after" = ended ]; then
    idle_cpu[$key]="(ended)"
    note "$key (process ${pid_of[$key]}) ended while idle"
    continue
  fi
  idle_cpu[$key]="$(awk -v a="${idle_before[$key]}" -v b="$after" -v hz="$hz" \
    -v s="$idle_seconds" 'BEGIN { printf "%.2f", (b - a) / hz / s * 100 }') %"
done

# --- the lock-step limit -----------------------------------------------------
note "ping-pong"
"$pingpong" --seconds "$pingpong_seconds" --repeat "$repetitions" >"$tmp/pingpong.txt"
if wants ipv6; then
  "$pingpong" --ipv6 --blocks 1428 --pairs 1 --seconds "$pingpong_seconds" --repeat "$repetitions" \
    >"$tmp/pingpong6.txt"
fi
pp() {  # BLOCK MODE [FILE] -> round trips per second
  awk -v b="block=$1" -v m="mode=$2" '$1 == b && $3 == m { sub("rtps=", "", $4); print $4 }' \
    "${3:-$tmp/pingpong.txt}"
}

# --- scenarios ---------------------------------------------------------------
scenarios=()
if wants lockstep; then
  scenarios+=(dl512 dl1428 dl4096 dl6144 c20 seq up1428 text)
  [ -n "${pid_of[brantlowthreads]:-}" ] && scenarios+=(c20threads)
fi
window_scenarios=(dl1428w16 dl1428w64 dl4096w16 dl4096w64 up1428w16)
wants window && scenarios+=("${window_scenarios[@]}")
wants ipv6 && scenarios+=(dl1428v6)
missing_scenarios=(missing dlbig dlflood)
scale_scenarios=(c100 c200)
# Rows figured from another scenario's runs, and the scenario.
declare -A base_of=([floodrate]=dlflood [floodshare]=dlflood [c100slow]=c100 [c100refused]=c100
  [c200slow]=c200 [c200refused]=c200)
rows=("${scenarios[@]}")
wants missing && rows+=(missing dlbig dlflood floodrate floodshare)
wants scale && rows+=(c100 c100slow c100refused c200 c200slow c200refused)

human() { case "$1" in *M) echo "${1%M} MiB" ;; *K) echo "${1%K} KiB" ;; *) echo "$1 bytes" ;; esac; }
big_text=$(human "$big")
mid_text=$(human "$mid")
text_text=$(human "$text_size")
pxe_text=$(human "$pxe")
many_text=$(sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$many_files")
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
for scenario in "${window_scenarios[@]}"; do
  block=${scenario#[du][lp]}
  block=${block%w*}
  direction=download
  [ "${scenario:0:2}" = up ] && direction=upload
  title[$scenario]="$direction $big_text, blksize $block, windowsize ${scenario#*w}"
done
title[dl1428v6]="download $big_text over IPv6 (::1), blksize 1428"
title[missing]="requests for names that do not exist, in a root of $many_text files, per second"
title[dlbig]="download $big_text, blksize 1428, from that root"
title[dlflood]="the same while $flood_rate requests a second for missing names arrive"
title[floodrate]="requests for missing names answered a second during that download"
title[floodshare]="share of its speed alone that the download keeps, each run with the one before it (target: at least 90 %)"
title[c100]="100 concurrent downloads of $mid_text, blksize 1428, aggregate"
title[c100slow]="the same: when the slowest client was done, seconds"
title[c100refused]="the same: requests refused"
title[c200]="200 clients at once, each downloading $pxe_text, blksize 1428, aggregate"
title[c200slow]="the same: when the slowest client was done, seconds"
title[c200refused]="the same: requests refused"

# Prints the loadclient arguments of SCENARIO for SERVER; nothing when that
# server does not take part. "ceiling" is the blaster, in the window rows.
arguments() {
  local scenario=$1 server=$2
  if [ "$server" = ceiling ]; then
    case "$scenario" in dl*w*) ;; up1428w16) echo --put up-ceiling.bin --pattern "$big" --blksize 1428 \
      --windowsize 16; return 0 ;; *) return 0 ;; esac
  fi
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
    dl1428w16|dl1428w64|dl4096w16|dl4096w64)
      local block=${scenario#dl}
      echo --get big.bin --expect "$root/big.bin" --blksize "${block%w*}" --windowsize "${scenario#*w}" ;;
    up1428w16)
      [ "$server" = dnsmasq ] && return 0
      echo --put "up-$server-%d.bin" --pattern "$big" --blksize 1428 --windowsize 16 --check-dir "$root" ;;
    dl1428v6)
      case "$server" in brantlow|tftpd-hpa) ;; *) return 0 ;; esac
      echo --host ::1 --get big.bin --expect "$root/big.bin" --blksize 1428 ;;
    missing) echo --get "missing-%d-%n.bin" --expect-error 1 --count "$missing" ;;
    dlbig|dlflood) echo --get big.bin --expect "$root/big.bin" --blksize 1428 ;;
    c100) echo --get mid.bin --expect "$root/mid.bin" --blksize 1428 --concurrency 100 --accept-refusals ;;
    c200) echo --get pxe.bin --expect "$root/pxe.bin" --blksize 1428 --concurrency 200 --accept-refusals ;;
  esac
}
server_key() {  # the instance that serves SCENARIO for SERVER
  case "$1,$2" in
    dl6144,brantlow) echo brantlow6144 ;;
    c20threads,*) echo brantlowthreads ;;
    dl1428v6,*) echo "${2}6" ;;
    missing,*|dlbig,*|dlflood,*) echo "$2-big" ;;
    c100,tftpd-hpa|c200,tftpd-hpa) echo tftpd-hpa ;;  # one process per transfer: nothing to set
    c100,*|c200,*) echo "$2-$1" ;;
    *) echo "$2" ;;
  esac
}

field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" $2"; }  # NAME LINE -> the value in a summary line

# A flood of requests for missing names beside a download, from a second
# load client, until stop_flood.
start_flood() {  # KEY
  "$loadclient" --port "${port[$1]}" --get "flood-%n.bin" --expect-error 1 --rate "$flood_rate" \
    --count 10000000 --deadline-s 3600 >"$tmp/flood.out" 2>"$tmp/flood.err" &
  flood_pid=$!
  started_pids+=("$flood_pid")
  sleep 0.5  # under way before the download starts
}
stop_flood() {  # SERVER: records how many the server answered a second
  local rc=0 kept=() other line
  kill -TERM "$flood_pid" 2>/dev/null || true
  wait "$flood_pid" || rc=$?
  for other in "${started_pids[@]}"; do [ "$other" = "$flood_pid" ] || kept+=("$other"); done
  started_pids=("${kept[@]}")
  line=$(cat "$tmp/flood.out")
  if [ "$rc" -eq 0 ]; then
    samples[floodrate,$1]+="$(field tps "$line") "
  else
    failures=$((failures + 1))
    samples[floodrate,$1]+="fail "
    note "the flood of missing names on $1 failed: $line"
    sed 's/^/  /' "$tmp/flood.err" >&2
  fi
}

declare -A samples capped windowed alone
failures=0
# Every repetition runs each SCENARIO on every server in turn.
run_scenarios() {  # SCENARIO...
  local rep scenario server args key line value got asked
  for rep in $(seq "$repetitions"); do
    for scenario in "$@"; do
      for server in "${active[@]}" ceiling; do
        args=$(arguments "$scenario" "$server")
        [ -n "$args" ] || continue
        key=$(server_key "$scenario" "$server")
        if [ -z "${pid_of[$key]:-}" ]; then
          [ -n "${na[$scenario,$server]:-}" ] || na[$scenario,$server]="n/a (not running)"
          continue
        fi
        # A server that ended fails its cells without the wait for its answers.
        if ! kill -0 "${pid_of[$key]}" 2>/dev/null; then
          failures=$((failures + 1))
          samples[$scenario,$server]+="fail "
          note "$scenario on $server: $key (process ${pid_of[$key]}) has ended"
          continue
        fi
        rm -f "$root"/up-*.bin
        if [ "$scenario" = dlflood ]; then start_flood "$key"; fi
        # shellcheck disable=SC2086  # the arguments hold no spaces
        if line=$("$loadclient" --port "${port[$key]}" --deadline-s 600 $args 2>"$tmp/client.err"); then
          case "$scenario" in
            seq|missing) value=$(field tps "$line") ;;
            *) value=$(field mbps "$line") ;;
          esac
          samples[$scenario,$server]+="$value "
          case "$scenario" in
            dlbig) alone[$server]=$value ;;
            # Paired with the download alone just before it: the pair shares
            # the machine's weather, which moves more than the flood costs.
            dlflood)
              if [ -n "${alone[$server]:-}" ]; then
                samples[floodshare,$server]+="$(awk -v a="${alone[$server]}" -v f="$value" \
                  'BEGIN { if (a > 0) printf "%.0f", 100 * f / a; else print "fail" }') "
              fi ;;
            c100|c200)
              samples[${scenario}slow,$server]+="$(field slowest "$line") "
              samples[${scenario}refused,$server]+="$(field refused "$line") " ;;
          esac
          got=$(field blksize "$line")
          asked=$(grep -o -- '--blksize [0-9]*' <<<"$args" | cut -d' ' -f2 || true)
          [ -n "$asked" ] && [ "$got" != "$asked" ] && capped[$scenario,$server]=$got
          got=$(field windowsize "$line")
          asked=$(grep -o -- '--windowsize [0-9]*' <<<"$args" | cut -d' ' -f2 || true)
          if [ -n "$asked" ] && [ "$got" = 1 ]; then na[$scenario,$server]="n/a (no windowsize)"
          elif [ -n "$asked" ] && [ "$got" != "$asked" ]; then windowed[$scenario,$server]=$got; fi
        else
          failures=$((failures + 1))
          samples[$scenario,$server]+="fail "
          note "$scenario on $server failed: $line"
          sed 's/^/  /' "$tmp/client.err" >&2
        fi
        if [ "$scenario" = dlflood ]; then stop_flood "$server"; fi
        note "rep $rep $scenario $server: ${samples[$scenario,$server]}"
      done
    done
  done
  rm -f "$root"/up-*.bin
}

[ ${#scenarios[@]} -gt 0 ] && run_scenarios "${scenarios[@]}"
stop_server ceiling

# Port 69 holds one dnsmasq at a time: it comes back for each of the phases
# below with what they need.
if wants missing; then
  stop_server dnsmasq
  for server in "${active[@]}"; do
    case "$server" in
      brantlow) start_brantlow brantlow-big 4096 "" "$bigroot" || true ;;
      *) start_peer "$server" "$server-big" "$bigroot" || true ;;
    esac
  done
  run_scenarios "${missing_scenarios[@]}"
  for server in "${active[@]}"; do stop_server "$server-big"; done
fi
if wants scale; then
  stop_server dnsmasq
  for scenario in "${scale_scenarios[@]}"; do
    slots=${scenario#c}
    for server in "${active[@]}"; do
      case "$server" in
        brantlow) start_brantlow "brantlow-$scenario" 4096 "$slots" "$root" || true ;;
        atftpd) start_peer atftpd "atftpd-$scenario" "$root" --maxthread "$slots" || true ;;
        dnsmasq) start_peer dnsmasq "dnsmasq-$scenario" "$root" --tftp-max="$slots" || true ;;
      esac
    done
    run_scenarios "$scenario"
    for server in "${active[@]}"; do stop_server "$server-$scenario"; done
  done
fi

median() {  # prints the median of numbers, or "fail" when any failed
  tr ' ' '\n' | awk 'NF' | sort -g | awk '
    /fail/ { failed = 1 } { v[NR] = $1 }
    END { if (failed || NR == 0) { print "fail"; exit }
          if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# --- memory ------------------------------------------------------------------
memory_rows=()
vm_hwm() { awk '/^VmHWM/ { print $2 " " $3 }' "/proc/$1/status"; }
if wants memory && is_active brantlow; then
  if start_brantlow brantlowmemory 4096 "" "$root"; then
    "$loadclient" --port "${port[brantlowmemory]}" --get small.bin --expect "$root/small.bin" \
      --count 99 --quiet >/dev/null || failures=$((failures + 1))
    memory_rows+=("| peak memory (VmHWM) after 100 transfers of 1 KiB | $(vm_hwm "${pid_of[brantlowmemory]}") |")
    if [ "$long" -eq 1 ]; then
      "$loadclient" --port "${port[brantlowmemory]}" --get small.bin --expect "$root/small.bin" \
        --count 99900 --quiet --deadline-s 3600 >/dev/null || failures=$((failures + 1))
      memory_rows+=("| peak memory (VmHWM) after 100,000 transfers of 1 KiB | $(vm_hwm "${pid_of[brantlowmemory]}") |")
    fi
    stop_server brantlowmemory
  fi
  # 1024 clients, started over a second, each holding a download open with
  # an ACK every 100 ms, well inside the server's timeout; what was still
  # running when they stop is what ran at once.
  if start_brantlow brantlow1024 4096 1024 "$root"; then
    if line=$("$loadclient" --port "${port[brantlow1024]}" --get mid.bin --expect "$root/mid.bin" \
      --concurrency 1024 --rate 1000 --ack-delay-ms 100 --stop-after-s "$hold_seconds" --accept-refusals \
      --deadline-s 120 2>"$tmp/client.err"); then
      memory_rows+=("| peak memory (VmHWM) with MaxConnections 1024 while 1024 clients hold a download open | $(vm_hwm "${pid_of[brantlow1024]}") ($(field stopped "$line") held at once, $(field refused "$line") refused) |")
    else
      failures=$((failures + 1))
      note "1024 held downloads failed: $line"
      sed 's/^/  /' "$tmp/client.err" >&2
      memory_rows+=("| peak memory (VmHWM) with MaxConnections 1024 while 1024 clients hold a download open | fail |")
    fi
    stop_server brantlow1024
  fi
fi

# --- the table ---------------------------------------------------------------
newlines=$(tr -cd '\n' <"$root/text.txt" | wc -c)
text_bytes=$(stat -c %s "$root/text.txt")
mbps() { awk -v r="$1" -v b="$2" 'BEGIN { printf "%.0f", r * b / 1e6 }'; }
limit_of() {  # SCENARIO -> "lock-step | floor"
  case "$1" in
    dl512) echo "$(mbps "$(pp 512 lockstep)" 512) | $(mbps "$(pp 512 floor)" 512)" ;;
    dl1428|up1428|dl1428w*|up1428w*|dlbig|dlflood)
      echo "$(mbps "$(pp 1428 lockstep)" 1428) | $(mbps "$(pp 1428 floor)" 1428)" ;;
    dl4096|dl4096w*) echo "$(mbps "$(pp 4096 lockstep)" 4096) | $(mbps "$(pp 4096 floor)" 4096)" ;;
    dl6144) echo "$(mbps "$(pp 6144 lockstep)" 6144) | $(mbps "$(pp 6144 floor)" 6144)" ;;
    dl1428v6)
      echo "$(mbps "$(pp 1428 lockstep "$tmp/pingpong6.txt")" 1428) | $(mbps "$(pp 1428 floor "$tmp/pingpong6.txt")" 1428)" ;;
    c20|c20threads)
      echo "$(mbps "$(pp 1428 one-socket)" 1428) (one thread, one socket) / $(mbps "$(pp 1428 thread-per-pair)" 1428) (a thread per pair) | " ;;
    # Three round trips: two full blocks and the empty one that ends it.
    seq) echo "$(awk -v r="$(pp 512 lockstep)" 'BEGIN { printf "%.0f", r / 3 }') | $(awk -v r="$(pp 512 floor)" 'BEGIN { printf "%.0f", r / 3 }')" ;;
    # One round trip: the request and its ERROR.
    missing) echo "$(pp 512 lockstep) | $(pp 512 floor)" ;;
    # Netascii spends a wire byte on each line end's CR.
    text)
      local share
      share=$(awk -v n="$text_bytes" -v l="$newlines" 'BEGIN { print n / (n + l) }')
      echo "$(mbps "$(pp 512 lockstep)" "$(awk -v s="$share" 'BEGIN { print 512 * s }')") | $(mbps "$(pp 512 floor)" "$(awk -v s="$share" 'BEGIN { print 512 * s }')")" ;;
    *) echo " | " ;;
  esac
}

declare -A med
for scenario in "${rows[@]}"; do
  base=${base_of[$scenario]:-$scenario}
  for server in "${active[@]}" ceiling; do
    [ -n "$(arguments "$base" "$server")" ] || continue
    med[$scenario,$server]=$(printf '%s' "${samples[$scenario,$server]:-fail}" | median)
  done
done
for server in "${active[@]}"; do
  case "${med[floodshare,$server]:-}" in ''|fail) ;; *) med[floodshare,$server]+=" %" ;; esac
done
best_peer() {  # SCENARIO -> the best median among the peers, or nothing
  local server best=""
  for server in "${active[@]}"; do
    [ "$server" = brantlow ] && continue
    [ -n "${na[$1,$server]:-}" ] && continue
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
if wants window; then
  header+=" load client's ceiling (blaster) |"
  rule+="---|"
fi
echo
echo "MB/s of file bytes (10^6 bytes per second) unless the row says otherwise; medians of $repetitions."
echo
echo "$header"
echo "$rule"
for scenario in "${rows[@]}"; do
  base=${base_of[$scenario]:-$scenario}
  row="| ${title[$scenario]} |"
  for server in "${active[@]}"; do
    if [ -z "$(arguments "$base" "$server")" ]; then
      case "$base,$server" in up1428*,dnsmasq) row+=" (no uploads) |" ;; *) row+=" |" ;; esac
      continue
    fi
    if [ -n "${na[$base,$server]:-}" ]; then
      row+=" ${na[$base,$server]} |"
      continue
    fi
    cell=${med[$scenario,$server]}
    if [ "$scenario" = "$base" ]; then
      [ -n "${capped[$scenario,$server]:-}" ] && cell+=" (caps at ${capped[$scenario,$server]})"
      [ -n "${windowed[$scenario,$server]:-}" ] && cell+=" (window ${windowed[$scenario,$server]})"
    fi
    row+=" $cell |"
  done
  # With more receive threads Brantlow is compared with the peers' own run;
  # counts, times and shares are not speeds to divide.
  compare_with=$scenario
  [ "$scenario" = c20threads ] && compare_with=c20
  ratio=""
  if [ "$scenario" = "$base" ]; then
    ours=${med[$scenario,brantlow]:-}
    [ -n "${na[$base,brantlow]:-}" ] && ours=""
    best=$(best_peer "$compare_with")
    if [ -n "$ours" ] && [ "$ours" != fail ] && [ -n "$best" ]; then
      ratio=$(awk -v a="$ours" -v b="$best" 'BEGIN { if (b > 0) printf "%.2f", a / b }')
    fi
  fi
  line="$row $ratio | $(limit_of "$scenario") |"
  if wants window; then
    ceiling=""
    case "$scenario" in dl*w*|up*w*) ceiling=${med[$scenario,ceiling]:-n/a (not running)} ;; esac
    line+=" $ceiling |"
  fi
  echo "$line"
done
if wants window; then
  ours=${med[dl1428w64,brantlow]:-fail}
  [ -n "${na[dl1428w64,brantlow]:-}" ] && ours=${na[dl1428w64,brantlow]}
  theirs=${med[dl1428w64,atftpd]:-fail}
  [ -n "${na[dl1428w64,atftpd]:-}" ] && theirs=fail
  floor=$(mbps "$(pp 1428 floor)" 1428)
  ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f x", a / b; else print "n/a" }'; }
  echo
  echo "Target of the window rows: Brantlow's download at blksize 1428, windowsize 64 ($ours) at least" \
    "1.5 x atftpd's ($(ratio_of "$ours" "$theirs")) and at least 3 x the lock-step floor ($(ratio_of "$ours" "$floor"))."
fi
echo
echo "| server, idle | CPU over ${idle_seconds} s idle |"
echo "|---|---|"
for key in "${active[@]}"; do echo "| $key | ${idle_cpu[$key]} |"; done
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
