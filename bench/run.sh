#!/usr/bin/env bash
# Measures Brantlow against the peer TFTP servers (tftpd-hpa, atftpd, dnsmasq)
# on loopback and over a veth path with the project's own load client, next
# to the lock-step limit of the machine from the ping-pong and the load
# client's own ceiling from the blaster, and prints one markdown table.
#
# Usage: bench/run.sh [--quick] [--long] [--micro] [--servers LIST] [--repetitions N] [--groups LIST]
#   --quick          small files and one repetition, to try it out
#   --long           also peak memory after 100,000 small transfers
#   --micro          also the microbenchmarks of the engine's per-packet path
#   --servers LIST   comma-separated, from brantlow,tftpd-hpa,atftpd,dnsmasq (all by default)
#   --repetitions N  repetitions of every measurement (3 by default); medians are shown
#   --groups LIST    comma-separated groups of rows, all by default: lockstep (the rows of
#                    one transfer at a time, 20 at once, sequential, upload, netascii,
#                    blksize 65464), window (RFC 7440 windows, and the client's ceiling),
#                    ipv6 (over ::1), veth (over a veth pair between two network namespaces,
#                    MTU 1500: speed and the turn-around from ACK to DATA), cost (the
#                    server's CPU seconds per GB served, and idle), missing (names that do
#                    not exist in a root of 100,000 files, and a download under a flood of
#                    them), churn (the same root while uploads keep changing it), scale
#                    (100 and 200 clients at once), memory (Brantlow's memory after many
#                    transfers and with 1024 at once), stop (how long SIGTERM takes to end
#                    Brantlow with 20, 200 and 1000 transfers running, headless and in
#                    the window, and the window's Disconnect and a restart take), metrics
#                    (a download while Brantlow's metrics page is scraped ten times a
#                    second, beside the same unscraped)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

quick=0
long=0
micro=0
servers=brantlow,tftpd-hpa,atftpd,dnsmasq
repetitions=3
groups=lockstep,window,ipv6,veth,cost,missing,churn,scale,memory,stop,metrics
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --long) long=1 ;;
    --micro) micro=1 ;;
    --servers) servers=${2:?--servers needs a list}; shift ;;
    --repetitions) repetitions=${2:?--repetitions needs a number}; shift ;;
    --groups) groups=${2:?--groups needs a list}; shift ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$repetitions" in ''|*[!0-9]*) echo "run.sh: --repetitions takes a number" >&2; exit 2 ;; esac
[ "$repetitions" -ge 1 ] && [ "$repetitions" -le 15 ] || { echo "run.sh: --repetitions 1 to 15" >&2; exit 2; }
IFS=, read -r -a group_list <<<"$groups"
for group in "${group_list[@]}"; do
  case "$group" in
    lockstep|window|ipv6|veth|cost|missing|churn|scale|memory|stop|metrics) ;;
    *) echo "run.sh: unknown group $group" >&2; exit 2 ;;
  esac
done
wants() { printf '%s\n' "${group_list[@]}" | grep -qx "$1"; }

# many_files: the files in the big root; missing: the requests for names that
# do not exist; pxe: the file of each of 200 clients; hold_seconds: how long
# 1024 clients hold their downloads open; churn_seconds: how long the missing
# names are asked for while uploads change the root, and
# churn_download_limit how long the download beside them may take;
# stop_size: the file
# that each of up to 1000 clients is fetching when the SIGTERM comes, after
# stop_warmup seconds; stop_limit: how long a stop may take before the
# server is killed.
if [ "$quick" -eq 1 ]; then
  big=8M; mid=1M; text_size=1M; sequential=200; idle_seconds=3; pingpong_seconds=0.3
  many_files=10000; missing=200; pxe=256K; hold_seconds=3; churn_seconds=2; churn_download_limit=10
  stop_size=256M; stop_warmup=1; stop_limit=5
  [ "$repetitions" -eq 3 ] && repetitions=1
else
  big=64M; mid=8M; text_size=8M; sequential=2000; idle_seconds=10; pingpong_seconds=1
  many_files=100000; missing=2000; pxe=1M; hold_seconds=5; churn_seconds=5; churn_download_limit=30
  stop_size=1G; stop_warmup=2; stop_limit=30
fi
flood_rate=50        # missing-name requests a second beside the download
churn_flood_rate=20  # the same while uploads change the root
cores=$(nproc)

note() { echo "run.sh: $*" >&2; }
is_root() { [ "$(id -u)" -eq 0 ]; }

# shellcheck source=bench/servers.sh
source "$source_dir/bench/servers.sh"
# shellcheck source=bench/scenarios.sh
source "$source_dir/bench/scenarios.sh"
# shellcheck source=bench/brantlow_rows.sh
source "$source_dir/bench/brantlow_rows.sh"
# shellcheck source=bench/table.sh
source "$source_dir/bench/table.sh"

build_programs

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

tmp=$(mktemp -d /tmp/brantlow-bench.XXXXXX)
chmod 755 "$tmp"
root=$tmp/root
bigroot=$tmp/bigroot
mkdir "$root"
chmod 777 "$root"  # the peers run as nobody and create the uploads
trap cleanup EXIT
trap 'exit 130' INT TERM
make_cgroups
make_files
newlines=$(tr -cd '\n' <"$root/text.txt" | wc -c)
text_bytes=$(stat -c %s "$root/text.txt")
if wants veth && ! { is_root && make_veth; }; then
  is_root || note "not root: no veth path; its rows are left out"
fi

# --- the instances on loopback -----------------------------------------------
active=()
for name in "${wanted[@]}"; do
  case "$name" in
    brantlow)
      start_brantlow brantlow 4096 "" "$root" && active+=(brantlow)
      if wants lockstep; then
        start_brantlow brantlow6144 6144 "" "$root" || true
        # Above the largest block Brantlow takes today: the row shows its cap.
        start_brantlow brantlow65464 65464 "" "$root" || true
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
    if wait_ready brantlow ::1 5; then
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
  take_port ceiling
  start_server ceiling "$blaster" --port "${port[ceiling]}" --root "$root" || true
fi

# Before any load: what the servers cost while nobody asks anything.
wants cost && measure_idle
run_pingpong

# --- the rows, phase by phase -------------------------------------------------
set_titles
set_brantlow_titles
scenarios=()
if wants lockstep; then
  scenarios+=(dl512 dl1428 dl4096 dl6144 dl65464 c20 seq up1428 text)
  [ -n "${pid_of[brantlowthreads]:-}" ] && scenarios+=(c20threads)
elif wants cost; then
  scenarios+=(dl1428 c20)  # the transfers whose CPU time the cost rows give
fi
wants window && scenarios+=("${window_scenarios[@]}")
wants ipv6 && scenarios+=(dl1428v6)

rows=("${scenarios[@]}")
[ "$veth_made" -eq 1 ] && rows+=(vdl vturn50 vturn99 vc20)
if wants cost; then
  rows+=(cpudl1428 cpuc20)
  [ "$veth_made" -eq 1 ] && rows+=(cpuvdl)
  rows+=(idle)
fi
wants missing && rows+=(missing dlbig dlflood floodrate floodshare)
wants churn && rows+=(churnmissing churndl churnrate)
wants scale && rows+=(c100 c100slow c100refused c200 c200slow c200refused)
if wants memory && is_active brantlow; then
  rows+=(mem100)
  [ "$long" -eq 1 ] && rows+=(mem100k)
  rows+=(mem1024 memwindows memwindowsafter)
fi
if wants stop && is_active brantlow; then
  rows+=(stop20 stop200 stop1000)
  [ -n "$window_bin" ] && rows+=(quit20 quit200 quit1000 disconnect20 disconnect200 disconnect1000 restart20 \
    restart200 restart1000)
fi
wants metrics && is_active brantlow && rows+=(metricsoff metricson)

[ ${#scenarios[@]} -gt 0 ] && run_scenarios "${scenarios[@]}"
stop_server ceiling

# The veth path: an instance of each server in the server's namespace, the
# clients in the other. Port 69 there is dnsmasq's own.
if [ "$veth_made" -eq 1 ]; then
  for server in "${active[@]}"; do
    ns_of[$server-veth]=$veth_server_ns
    host_of[$server-veth]=$veth_server4
    start_instance "$server" "$server-veth" "$root" || true
  done
  run_scenarios "${veth_scenarios[@]}"
  for server in "${active[@]}"; do stop_server "$server-veth"; done
fi

# Port 69 holds one dnsmasq at a time: it comes back for each of the phases
# below with what they need.
if wants missing || wants churn; then
  stop_server dnsmasq
  for server in "${active[@]}"; do start_instance "$server" "$server-big" "$bigroot" || true; done
  wants missing && run_scenarios "${missing_scenarios[@]}"
  wants churn && run_scenarios "${churn_scenarios[@]}"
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
if is_active brantlow; then
  wants memory && measure_memory
  wants stop && measure_stops
  wants metrics && measure_metrics
fi

# --- the table ---------------------------------------------------------------
compute_medians
print_table
print_targets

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
