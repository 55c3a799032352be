// A real network path for tests and benchmarks: two network namespaces, a
// server side and a client side, joined by a veth pair with an MTU of 1500,
// as an Ethernet link between two machines would be.
//
// Each side has an IPv4 address, a global IPv6 address and a fixed
// link-local one (no duplicate address detection, so that every address
// works at once). Nothing else is in the namespaces: traffic between them
// never leaves the two, and the host's own network is not touched.
//
// The namespaces are named after the owner's pid (brantlow-veth-PID-N-server
// and -client), so that a run that was killed before it could clean up is
// recognised by its dead owner and removed by the next one. Making them needs
// root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2's `ip`; where that
// fails, available() is false and reason() says why in one line.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace brantlow::test {

class VethPath {
 public:
  enum class Side { Server, Client };

  static constexpr int kMtu = 1500;
  // Documentation prefixes (RFC 5737, RFC 3849): they never name a real host.
  static constexpr const char* kServer4 = "192.0.2.1";
  static constexpr const char* kClient4 = "192.0.2.2";
  static constexpr const char* kServer6 = "2001:db8::1";
  static constexpr const char* kClient6 = "2001:db8::2";
  static constexpr const char* kServerLinkLocal = "fe80::1";
  static constexpr const char* kClientLinkLocal = "fe80::2";

  // Makes the pair for `owner` (this process by default), after removing
  // what dead owners left behind.
  explicit VethPath(pid_t owner = 0);
  ~VethPath();  // removes both namespaces and whatever still runs in them
  VethPath(const VethPath&) = delete;
  VethPath& operator=(const VethPath&) = delete;

  bool available() const { return available_; }
  const std::string& reason() const { return reason_; }

  const std::string& namespaceName(Side side) const { return side == Side::Server ? serverNs_ : clientNs_; }
  // The veth end in that side's namespace, and its index there (the scope
  // of a link-local address).
  static const char* interfaceName(Side side) { return side == Side::Server ? "veth-server" : "veth-client"; }
  unsigned interfaceIndex(Side side) const { return side == Side::Server ? serverIndex_ : clientIndex_; }

  // Runs `work` on a thread of its own that has entered the side's network
  // namespace, and waits for it. A socket made there stays in that
  // namespace and can be used from any thread; a child forked there runs
  // there. False (with `error`) when the namespace could not be entered.
  bool within(Side side, const std::function<void()>& work, std::string* error = nullptr) const;
  // The same for a namespace named by `ip netns` (a script's, from the tool).
  static bool withinNamespace(const std::string& name, const std::function<void()>& work, std::string* error);
  // A socket made inside the side's namespace; -1 with errno set on failure.
  int openSocket(Side side, int family, int type = SOCK_DGRAM) const;

  // `arguments` prefixed so that they run in the side's namespace
  // (`ip netns exec NAME ...`).
  std::vector<std::string> command(Side side, const std::vector<std::string>& arguments) const;
  // Runs a command there and waits for it: its exit code (-1 when it could
  // not run), with stdout and stderr in `output` when given.
  int run(Side side, const std::vector<std::string>& arguments, std::string* output = nullptr) const;

  // The namespaces outlive this object (a command-line tool hands them to
  // a script, which removes them with removeOwnedBy).
  void release() { released_ = true; }

  // Removes every pair of `owner`, alive or not, and what runs in them.
  static void removeOwnedBy(pid_t owner);
  // Removes the pairs whose owner no longer runs.
  static void removeStale();

 private:
  bool make();

  pid_t owner_ = 0;
  bool available_ = false;
  bool released_ = false;
  std::string reason_;
  std::string serverNs_;
  std::string clientNs_;
  unsigned serverIndex_ = 0;
  unsigned clientIndex_ = 0;
};

}  // namespace brantlow::test
