#!/usr/bin/env bash
# Boots a virtual machine from the network with Brantlow as its TFTP server.
# QEMU's iPXE boot ROM gets an address from dnsmasq and loads pxelinux.0 from
# Brantlow; pxelinux then loads its modules and its menu from Brantlow too.
# The boot passes when the menu's title shows on the serial console.
#
# Usage: netboot.sh clean|lossy|random [BRANTLOW]
#                                            one boot (BRANTLOW: the built
#                                            binary, else $BRANTLOW_BINARY)
#        netboot.sh --check                  says in one line why the boot
#                                            would be skipped here, and exits 1
#
# lossy drops every second first answer of the server (the first, the third,
# ...): its first packet to a client port after the request, the OACK, DATA 1
# or ACK 0, so that the client has to repeat its request. nftables counts them,
# so the loss is the same on every run; the first is iPXE's own request for
# pxelinux.0, the others are pxelinux's.
#
# random drops 2 % of all the server's datagrams, chosen at random, while iPXE
# fetches a file of 4 MiB before it chains pxelinux: the boot file is a
# script that fetches the file, then pxelinux, so the menu shows only once
# the whole file came, and the server's row says that it was complete. Each
# loss costs the client a timeout of the server, so the file stays small
# enough for a run of a few minutes under emulation.
#
# Everything runs in a network namespace of its own, with a bridge and a tap
# device on 10.69.0.0/24; nothing touches the host's network. Exits 77, which
# ctest reports as skipped, where it cannot run.
set -euo pipefail
# ip, nft and dnsmasq live there, and a root shell's PATH may lack it.
PATH=$PATH:/usr/sbin:/sbin

readonly skip_code=77
readonly subnet=10.69.0
readonly server_address=$subnet.1
readonly menu_title="Brantlow network boot test"
readonly big_size=$((4 << 20))
readonly pxelinux=/usr/lib/PXELINUX/pxelinux.0
readonly modules=/usr/lib/syslinux/modules/bios
readonly boot_files=("$pxelinux" "$modules"/{ldlinux,menu,libutil,libcom32}.c32)

# Why this machine cannot run the boot; nothing when it can.
why_not() {
  local tool file
  if [ "$(id -u)" -ne 0 ]; then echo "not root (network namespaces and tap devices need it)"; return; fi
  if [ ! -c /dev/net/tun ]; then echo "/dev/net/tun is missing"; return; fi
  if ! unshare --net true 2>/dev/null; then echo "network namespaces cannot be made here"; return; fi
  for tool in ip nft dnsmasq qemu-system-x86_64 timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed (scripts/install-deps.sh test installs it)"
      return
    fi
  done
  for file in "${boot_files[@]}" /usr/lib/ipxe/qemu/pxe-e1000.rom; do
    if [ ! -f "$file" ]; then
      echo "$file is missing (scripts/install-deps.sh test installs it)"
      return
    fi
  done
}

if [ "${1:-}" = --check ]; then
  reason=$(why_not)
  [ -z "$reason" ] && exit 0
  echo "Skipping the network boot tests (tests/boot): $reason."
  exit 1
fi

mode=${1:-}
brantlow=${2:-${BRANTLOW_BINARY:-}}
case "$mode" in
  clean | lossy)
    menu_wait=150     # seconds for the menu to show once QEMU starts
    process_limit=200 # seconds that any process started here may live
    ;;
  random)
    menu_wait=300
    process_limit=350
    ;;
  *)
    echo "usage: $0 clean|lossy|random [BRANTLOW] | --check" >&2
    exit 2
    ;;
esac
if [ -z "$brantlow" ] || [ ! -x "$brantlow" ]; then
  echo "no brantlow binary: pass its path or set BRANTLOW_BINARY" >&2
  exit 2
fi
reason=$(why_not)
if [ -n "$reason" ]; then
  echo "skipped: $reason"
  exit "$skip_code"
fi

# What a run killed outright (so that it could not clean up) left behind: its
# namespace, the processes in it and its files. The owner's pid is in their
# names.
for stale in $(ip netns list 2>/dev/null | awk '/^brantlow-boot-[0-9]+-/ { print $1 }'); do
  owner=${stale#brantlow-boot-}
  owner=${owner%%-*}
  kill -0 "$owner" 2>/dev/null && continue
  for pid in $(ip netns pids "$stale" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns delete "$stale" 2>/dev/null || true
  rm -rf "${TMPDIR:-/tmp}/$stale".*
done

ns=brantlow-boot-$$-$mode
work=$(mktemp -d "${TMPDIR:-/tmp}/$ns.XXXXXX")
pids=()
brantlow_pid=
qemu_pid=

cleanup() {
  local code=$? pid
  trap - EXIT HUP INT PIPE TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

in_ns() { ip netns exec "$ns" "$@"; }

# Starts a command inside the namespace in the background, bounded in time,
# with its output in files; $! is its timeout process, which passes a signal
# on. Not through in_ns: a function in the background would be a subshell of
# its own, and killing that would leave the command running.
start() {
  local out=$1 err=$2
  shift 2
  ip netns exec "$ns" timeout --kill-after=5 "$process_limit" "$@" </dev/null >"$out" 2>"$err" &
  pids+=("$!")
}

show() {
  local title=$1 file=$2 lines=$3
  echo "---- $title (last $lines lines) ----"
  if [ -s "$file" ]; then
    # The consoles' escape sequences and control characters would garble a log.
    tail -n "$lines" "$file" |
      sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\x1b[()%].//g' -e 's/\x1b[a-z]//g' -e 's/[\r\x08\x0e\x0f]//g'
  else
    echo "(empty)"
  fi
}

fail() {
  echo "FAILED ($mode boot): $*"
  show "the screen, as the firmware copies it" "$work/screen.log" 30
  show "pxelinux's serial console" "$work/serial.log" 5
  show "QEMU" "$work/qemu.log" 10
  show "brantlow stdout: the transfer rows" "$work/brantlow.out" 40
  show "brantlow stderr" "$work/brantlow.err" 20
  show "dnsmasq" "$work/dnsmasq.log" 8
  if [ -s "$work/tftp.pcap" ]; then
    # Requests, first answers and errors; the blocks in between say little.
    tcpdump -n -r "$work/tftp.pcap" 2>/dev/null | cut -d' ' -f1,3- |
      grep -v -E '(DATA|ACK) block ([2-9]|[1-9][0-9]+)$' >"$work/tftp.txt" || true
    show "TFTP on the bridge, the blocks after the first left out" "$work/tftp.txt" 60
  fi
  if [ "$mode" = lossy ]; then in_ns nft list table inet brantlow_loss 2>/dev/null || true; fi
  if [ "$mode" = random ]; then in_ns nft list table bridge brantlow_loss 2>/dev/null || true; fi
  exit 1
}

# Polls until the command succeeds, for at most `seconds`.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what did not come within $seconds s"
    sleep 0.2
  done
}

# The network: a bridge with the server's address, and on it the tap device
# that QEMU opens.
if ! ip netns add "$ns" || ! in_ns ip tuntap add dev tap0 mode tap; then
  echo "skipped: no network namespace with a tap device could be made"
  exit "$skip_code"
fi
in_ns ip link set lo up
in_ns ip link add br0 type bridge
in_ns ip link set tap0 master br0
in_ns ip address add "$server_address/24" dev br0
in_ns ip link set tap0 up
in_ns ip link set br0 up

# What the machine boots: pxelinux with its menu, whose title is what the test
# waits for, and a timeout longer than the test. pxelinux writes to the first
# serial port itself.
root=$work/root
mkdir -p "$root/pxelinux.cfg"
cp "${boot_files[@]}" "$root/"
cat >"$root/pxelinux.cfg/default" <<EOF
SERIAL 0 115200 0
UI menu.c32
MENU TITLE $menu_title
TIMEOUT 6000
LABEL local
  MENU LABEL Boot from the first disk
  LOCALBOOT 0
EOF
boot_file=pxelinux.0
if [ "$mode" = random ]; then
  # iPXE runs a script that it is given as its boot file; a failed fetch ends
  # the script, and the boot with it.
  head -c "$big_size" /dev/urandom >"$root/big.bin"
  cat >"$root/boot.ipxe" <<'EOF'
#!ipxe
imgfetch big.bin
imgfree big.bin
chain pxelinux.0
EOF
  boot_file=boot.ipxe
  # Every datagram that the server sends but DHCP's, 2 in 100 at random, lost
  # on the bridge on its way to the machine: the server's send succeeds, as
  # over a link that loses it.
  in_ns nft -f - <<EOF
table bridge brantlow_loss {
  chain output {
    type filter hook output priority filter; policy accept;
    ip saddr $server_address udp sport != 67 jump server_datagram
  }
  chain server_datagram {
    numgen random mod 100 < 2 counter drop
    counter accept
  }
}
EOF
fi

if [ "$mode" = lossy ]; then
  # The server answers from port 69, so its answers are the reply direction
  # of the connection that the client's request opened; one not yet marked
  # carries the first answer. An ERROR there ends the exchange anyway and is
  # not counted.
  in_ns nft -f - <<'EOF'
table inet brantlow_loss {
  chain output {
    type filter hook output priority filter; policy accept;
    udp sport 69 ct direction reply ct mark 0 @th,64,16 != 5 jump first_answer
  }
  chain first_answer {
    ct mark set 1
    numgen inc mod 2 0 counter drop
    counter accept
  }
}
EOF
fi

# A capture for the failure report, where tcpdump is at hand.
if command -v tcpdump >/dev/null 2>&1; then
  start "$work/tcpdump.log" "$work/tcpdump.log" tcpdump -i br0 -n -U --immediate-mode -w "$work/tftp.pcap" udp port 69
fi

start "$work/dnsmasq.log" "$work/dnsmasq.log" dnsmasq --no-daemon --conf-file=/dev/null --user=root \
  --pid-file="$work/dnsmasq.pid" --port=0 --interface=br0 --bind-interfaces \
  --dhcp-range="$subnet.100,$subnet.150,255.255.255.0,1h" --dhcp-leasefile="$work/leases" \
  --dhcp-boot="$boot_file,,$server_address" --log-dhcp

start "$work/brantlow.out" "$work/brantlow.err" "$brantlow" --headless --registry "$work/registry.reg" \
  --root "$root" --port 69
brantlow_pid=$!
wait_for 30 "Brantlow's start-up line" grep -qs 'on UDP port 69' "$work/brantlow.err"

# The menu's title is looked for where pxelinux writes it, the first serial
# port. SeaBIOS copies the text screen to the second (etc/sercon-port; QEMU
# warns that the name lacks "opt/", but SeaBIOS looks for it as it is): that
# copy shows iPXE's messages and a failed boot, but it translates the screen
# as it changes and under load was seen to miss the title of a menu that
# showed. Under KVM iPXE hangs on these machines, hence TCG.
printf '\370\002' >"$work/sercon-port"
start "$work/qemu.log" "$work/qemu.log" qemu-system-x86_64 -accel tcg -m 128 -nodefaults \
  -display none -vga none -serial "file:$work/serial.log" -serial "file:$work/screen.log" \
  -fw_cfg "name=etc/sercon-port,file=$work/sercon-port" -no-reboot -boot n \
  -netdev tap,id=net0,ifname=tap0,script=no,downscript=no \
  -device e1000,netdev=net0,mac=52:54:00:69:00:02
qemu_pid=$!

started=$SECONDS
until grep -qs "$menu_title" "$work/serial.log"; do
  if grep -qs -E 'Boot failed|No bootable device' "$work/screen.log"; then
    sleep 1  # the rest of the message
    fail "the machine did not boot"
  fi
  kill -0 "$qemu_pid" 2>/dev/null || fail "QEMU ended"
  kill -0 "$brantlow_pid" 2>/dev/null || fail "Brantlow ended"
  [ $((SECONDS - started)) -lt "$menu_wait" ] || fail "no menu on the serial console within $menu_wait s"
  sleep 0.5
done

summary="the menu showed after $((SECONDS - started)) s"
if [ "$mode" = lossy ]; then
  counts=$(in_ns nft list chain inet brantlow_loss first_answer)
  dropped=$(sed -n 's/.*counter packets \([0-9]*\) .* drop$/\1/p' <<<"$counts")
  passed=$(sed -n 's/.*counter packets \([0-9]*\) .* accept$/\1/p' <<<"$counts")
  # A lossy boot that lost nothing would prove nothing.
  [ "${dropped:-0}" -gt 0 ] || fail "no first answer was dropped:"$'\n'"$counts"
  summary+=", $dropped of $((dropped + passed)) first answers dropped"
fi
if [ "$mode" = random ]; then
  counts=$(in_ns nft list chain bridge brantlow_loss server_datagram)
  dropped=$(sed -n 's/.*counter packets \([0-9]*\) .* drop$/\1/p' <<<"$counts")
  passed=$(sed -n 's/.*counter packets \([0-9]*\) .* accept$/\1/p' <<<"$counts")
  [ "${dropped:-0}" -gt 0 ] || fail "no datagram of the server was dropped:"$'\n'"$counts"
  # The row of the big file: complete, with all its bytes.
  grep -qs -E $'\tComplete\t.*/big\\.bin\t.*'"$big_size bytes" "$work/brantlow.out" ||
    fail "the server's row of big.bin does not say Complete with $big_size bytes"
  summary+=", $dropped of $((dropped + passed)) datagrams of the server dropped"
fi
echo "PASSED ($mode boot): $summary"
