#!/usr/bin/env bash
# Installs the Debian packages that a task needs and that are missing.
# Usage: scripts/install-deps.sh run|test
set -euo pipefail

run_packages=(cmake g++ ninja-build pkg-config qt6-base-dev libqt6svg6 libpcre2-dev libcpp-httplib-dev libsystemd-dev)
test_packages=("${run_packages[@]}" libgtest-dev libbenchmark-dev curl tftp-hpa atftp busybox xvfb xauth
  clang libclang-rt-14-dev desktop-file-utils man-db dpkg-dev systemd lintian
  qemu-system-x86 ipxe-qemu pxelinux syslinux-common dnsmasq-base nftables iproute2 tcpdump prometheus)

case "${1:-}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  apt=(apt-get)
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  apt=(sudo apt-get)
else
  echo "Brantlow needs these Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >&2
