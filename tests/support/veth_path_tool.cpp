// The veth fixture for scripts: bench/run.sh makes the pair with `up`, runs
// servers and clients in its namespaces with `ip netns exec`, and removes it
// with `down`. A script killed before its `down` leaves a pair whose owner
// is dead, which the next `up` (or any test's fixture) removes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/veth_path.h"

namespace {

constexpr const char* kUsage =
    "Usage: vethpath up OWNER_PID     make a pair of namespaces joined by a veth pair with\n"
    "                                 MTU 1500 for the process OWNER_PID, and print its\n"
    "                                 names and addresses as shell assignments\n"
    "       vethpath down OWNER_PID   remove every pair of OWNER_PID\n"
    "Exits 1 with the reason on stderr where namespaces cannot be made here.\n";

pid_t parseOwner(const char* text) {
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  using brantlow::test::VethPath;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  pid_t owner = argc == 3 ? parseOwner(argv[2]) : 0;
  if (owner == 0 || (std::strcmp(argv[1], "up") != 0 && std::strcmp(argv[1], "down") != 0)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "down") == 0) {
    VethPath::removeOwnedBy(owner);
    return 0;
  }
  VethPath path(owner);
  if (!path.available()) {
    std::fprintf(stderr, "vethpath: %s\n", path.reason().c_str());
    return 1;
  }
  path.release();
  std::printf("veth_server_ns=%s\nveth_client_ns=%s\n", path.namespaceName(VethPath::Side::Server).c_str(),
              path.namespaceName(VethPath::Side::Client).c_str());
  std::printf("veth_server4=%s\nveth_client4=%s\nveth_server6=%s\nveth_client6=%s\nveth_mtu=%d\n", VethPath::kServer4,
              VethPath::kClient4, VethPath::kServer6, VethPath::kClient6, VethPath::kMtu);
  return 0;
}
