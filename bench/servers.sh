# shellcheck shell=bash
# Sourced by bench/run.sh: the build, the peers, the files served, and the
# start and stop of server instances, on loopback or in the veth fixture's
# server namespace.

# --- build -------------------------------------------------------------------
build_programs() {
  local need=()
  command -v cmake >/dev/null || need+=(cmake)
  command -v ninja >/dev/null || need+=(ninja-build)
  command -v g++ >/dev/null || need+=(g++)
  command -v ip >/dev/null || need+=(iproute2)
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
  local targets=(brantlow loadclient pingpong blaster vethpath)
  [ "$micro" -eq 1 ] && targets+=(micro)
  cmake --build "$build" --target "${targets[@]}" >&2
  brantlow_bin=$source_dir/$build/app/brantlow
  # The window's stops need a build with the window, of their own.
  window_bin=""
  window_stops=""
  if wants stop; then
    if compgen -G "/usr/lib/*/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" >/dev/null; then
      cmake -S . -B build/bench-window -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRANTLOW_BENCH=ON -DBRANTLOW_TESTS=OFF \
        >/dev/null
      cmake --build build/bench-window --target brantlow window_stops >&2
      window_bin=$source_dir/build/bench-window/app/brantlow
      window_stops=$source_dir/build/bench-window/bench/window_stops
    else
      note "Qt 6 is missing (qt6-base-dev): the window's stops are left out"
    fi
  fi
  loadclient=$source_dir/$build/bench/loadclient
  pingpong=$source_dir/$build/bench/pingpong
  blaster=$source_dir/$build/bench/blaster
  vethpath=$source_dir/$build/bench/vethpath
}

# --- peers -------------------------------------------------------------------
# tftpd-hpa and atftpd conflict as Debian packages (both provide a TFTP
# service), so atftpd is unpacked into the build folder instead of installed.
peer_command() {
  local atftpd_bin=$source_dir/$build/peers/atftpd/usr/sbin/atftpd
  case "$1" in
    tftpd-hpa) command -v in.tftpd || true ;;
    atftpd) if command -v atftpd >/dev/null; then command -v atftpd; elif [ -x "$atftpd_bin" ]; then
              echo "$atftpd_bin"; fi ;;
    dnsmasq) command -v dnsmasq || true ;;
  esac
}
daemon_pids() { pgrep -x in.tftpd || true; pgrep -x atftpd || true; pgrep -x dnsmasq || true; }

install_peers() {
  local packages=() name peer_dir=$source_dir/$build/peers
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

# --- files, the veth path, cleanup -------------------------------------------
started_pids=()
veth_made=0
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  [ "$veth_made" -eq 1 ] && "$vethpath" down $$
  remove_cgroups
  rm -rf "$tmp"
}

forget_pid() {  # PID: no longer ours to clean up
  local kept=() other
  for other in "${started_pids[@]}"; do [ "$other" = "$1" ] || kept+=("$other"); done
  started_pids=("${kept[@]}")
}

make_files() {
  "$loadclient" --make-file "$root/big.bin" --size "$big"
  "$loadclient" --make-file "$root/mid.bin" --size "$mid"
  "$loadclient" --make-file "$root/small.bin" --size 1K
  "$loadclient" --make-file "$root/text.txt" --size "$text_size" --text
  "$loadclient" --make-file "$root/pxe.bin" --size "$pxe"
  wants stop && "$loadclient" --make-file "$root/stop.bin" --size "$stop_size"
  # A root of many files that no request names, with the download's file and
  # the probe's beside them (the same files, linked).
  if wants missing || wants churn; then
    note "creating $many_files files in $bigroot"
    mkdir "$bigroot"
    chmod 777 "$bigroot"
    (cd "$bigroot" && seq -f 'file-%06g.bin' "$many_files" | xargs touch)
    ln "$root/big.bin" "$bigroot/big.bin"
    ln "$root/small.bin" "$bigroot/small.bin"
  fi
}

# The fixture of the tests: two namespaces joined by a veth pair with MTU
# 1500. Sets veth_server_ns, veth_client_ns, veth_server4 and the others.
make_veth() {
  local assignments
  if ! assignments=$("$vethpath" up $$ 2>"$tmp/veth.err"); then
    note "no veth path: $(cat "$tmp/veth.err"); its rows are left out"
    return 1
  fi
  eval "$assignments"
  veth_made=1
}

# --- server instances --------------------------------------------------------
# KEY names an instance. port: its port; pid_of: its process; host_of: the
# address that clients ask (127.0.0.1 unless set); ns_of: the namespace it
# runs in, set for the veth path's instances, whose clients run in the
# fixture's client namespace.
declare -A port pid_of host_of ns_of

port_free() { ! ss -Huln "sport = :$1" | grep -q .; }
# Gives KEY a port of its own: free on the host, and never one handed out
# before, which an instance inside a namespace may hold unseen from here.
next_port=16969
take_port() {  # KEY
  while ! port_free "$next_port"; do next_port=$((next_port + 1)); done
  port[$1]=$next_port
  next_port=$((next_port + 1))
}

# Runs a client of instance KEY where it can reach it.
client_of() {  # KEY COMMAND...
  local key=$1; shift
  if [ -n "${ns_of[$key]:-}" ]; then ip netns exec "$veth_client_ns" "$@"; else "$@"; fi
}

write_registry() {  # FILE MAXBLOCKSIZE [MAXCONNECTIONS]
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\r\n"MaxBlockSize"=dword:%08x\r\n' \
      "$2"
    printf '"WindowSize"=dword:%08x\r\n' 64
    if [ -n "${3:-}" ]; then printf '"MaxConnections"=dword:%08x\r\n' "$3"; fi
  } >"$1"
}

# Waits until instance KEY serves small.bin over HOST (its own by default);
# bounded.
wait_ready() {  # KEY [HOST [ATTEMPTS]]
  local key=$1 host=${2:-${host_of[$1]:-127.0.0.1}}
  for _ in $(seq "${3:-50}"); do
    if client_of "$key" "$loadclient" --host "$host" --port "${port[$key]}" --get small.bin \
      --expect "$root/small.bin" --timeout-ms 200 --retries 2 --quiet >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

start_server() {  # KEY COMMAND...
  local key=$1; shift
  if [ -n "${ns_of[$key]:-}" ]; then
    # ip execs the command: $! is the server itself.
    ip netns exec "${ns_of[$key]}" "$@" >"$tmp/$key.log" 2>&1 &
  else
    "$@" >"$tmp/$key.log" 2>&1 &
  fi
  local pid=$!
  started_pids+=("$pid")
  pid_of[$key]=$pid
  join_cgroup "$key" "$pid"
  if ! wait_ready "$key"; then
    note "$key does not answer on port ${port[$key]}; left out. Its output:"
    sed 's/^/  /' "$tmp/$key.log" >&2 || true
    kill "$pid" 2>/dev/null || true
    unset "pid_of[$key]"
    return 1
  fi
}

stop_server() {  # KEY: ends an instance that start_server started, if it runs
  local key=$1 pid=${pid_of[$1]:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "pid_of[$key]"
  forget_pid "$pid"
}

start_brantlow() {  # KEY MAXBLOCKSIZE MAXCONNECTIONS ROOT [EXTRA...]; MAXCONNECTIONS may be ""
  local key=$1 size=$2 connections=$3 dir=$4; shift 4
  take_port "$key"
  write_registry "$tmp/$key.reg" "$size" "$connections"
  local address=()
  [ -n "${ns_of[$key]:-}" ] && address=(--address "${host_of[$key]}")
  start_server "$key" "$brantlow_bin" --headless --registry "$tmp/$key.reg" --port "${port[$key]}" \
    --root "$dir" "${address[@]}" "$@"
}

# The same with its window, on Qt's offscreen platform.
start_brantlow_window() {  # KEY MAXBLOCKSIZE MAXCONNECTIONS ROOT
  local key=$1 size=$2 connections=$3 dir=$4
  take_port "$key"
  write_registry "$tmp/$key.reg" "$size" "$connections"
  start_server "$key" env QT_QPA_PLATFORM=offscreen "$window_bin" --registry "$tmp/$key.reg" \
    --port "${port[$key]}" --root "$dir"
}

start_peer() {  # NAME KEY ROOT [EXTRA...]: an instance of a peer serving ROOT
  local name=$1 key=$2 dir=$3 program listen=${host_of[$2]:-127.0.0.1}
  shift 3
  program=$(peer_command "$name")
  [ -n "$program" ] || return 1
  case "$name" in
    tftpd-hpa)
      take_port "$key"
      case "$listen" in *:*) listen="[$listen]" ;; esac
      start_server "$key" "$program" -L -s "$dir" -c -a "$listen:${port[$key]}" "$@"
      ;;
    atftpd)
      take_port "$key"
      start_server "$key" "$program" --daemon --no-fork --port "${port[$key]}" --bind-address "$listen" \
        --tftpd-timeout 0 --logfile "$tmp/$key.syslog" "$@" "$dir"
      ;;
    dnsmasq)
      # Port 69 of a namespace of the fixture's own is always free.
      if ! is_root || { [ -z "${ns_of[$key]:-}" ] && ! port_free 69; }; then
        note "dnsmasq serves port 69 only, which needs root and a free port; $key left out"
        return 1
      fi
      port[$key]=69
      start_server "$key" "$program" --no-daemon --port=0 --enable-tftp --tftp-root="$dir" \
        --listen-address="$listen" --bind-interfaces --conf-file=/dev/null \
        --pid-file="$tmp/$key.pid" "$@"
      ;;
  esac
}

start_instance() {  # SERVER KEY ROOT: Brantlow at its defaults or a peer
  case "$1" in
    brantlow) start_brantlow "$2" 4096 "" "$3" ;;
    *) start_peer "$1" "$2" "$3" ;;
  esac
}

# --- the server's CPU time ---------------------------------------------------
# A server's work may be done by children that it never waits for (tftpd-hpa
# serves each transfer from a child, reaped by the system, whose time is
# then counted nowhere in /proc), so each instance runs in a cgroup of its
# own, whose cpu.stat counts every process that was ever in it. The groups
# sit below the script's own group in the cgroup v2 hierarchy; without one,
# the figures fall back to the process's own times in /proc/PID/stat.
hz=$(getconf CLK_TCK)
cgroup_root=""
declare -A cgroup_of

make_cgroups() {
  local mount path parent stale owner
  is_root || return 0
  mount=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
  path=$(sed -n 's/^0:://p' /proc/self/cgroup)
  [ -n "$mount" ] && [ -n "$path" ] || { note "no cgroup v2: CPU times count the server's process only"; return 0; }
  parent=$mount${path%/}
  # What a run killed before its cleanup left: empty groups of a dead pid.
  for stale in "$parent"/brantlow-bench-*; do
    [ -d "$stale" ] || continue
    owner=${stale##*-}
    kill -0 "$owner" 2>/dev/null && continue
    rmdir "$stale"/* "$stale" 2>/dev/null || true
  done
  if mkdir "$parent/brantlow-bench-$$" 2>/dev/null; then
    cgroup_root=$parent/brantlow-bench-$$
  else
    note "cannot make a cgroup in $parent: CPU times count the server's process only"
  fi
}

remove_cgroups() {
  [ -n "$cgroup_root" ] || return 0
  rmdir "$cgroup_root"/* "$cgroup_root" 2>/dev/null || true
}

join_cgroup() {  # KEY PID: from now on, the instance and all it starts are counted
  [ -n "$cgroup_root" ] || return 0
  local group=$cgroup_root/$1
  mkdir -p "$group" && echo "$2" >"$group/cgroup.procs" 2>/dev/null && cgroup_of[$1]=$group
  return 0
}

# Microseconds of CPU, user and system, that instance KEY has used so far;
# "ended" when it can no longer be read.
cpu_usec() {  # KEY
  local group=${cgroup_of[$1]:-}
  if [ -n "$group" ]; then
    awk '$1 == "usage_usec" { print $2 }' "$group/cpu.stat" 2>/dev/null || echo ended
  else
    awk -v hz="$hz" '{ printf "%.0f\n", ($14 + $15 + $16 + $17) * 1e6 / hz }' "/proc/${pid_of[$1]}/stat" 2>/dev/null ||
      echo ended
  fi
}

# Until the processes that served the last transfers have ended, their time
# is still growing; bounded.
settle() {  # KEY
  local group=${cgroup_of[$1]:-}
  [ -n "$group" ] || return 0
  for _ in $(seq 40); do [ "$(wc -l <"$group/cgroup.procs")" -le 1 ] && return 0; sleep 0.05; done
}
