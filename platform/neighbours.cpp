#include "platform/neighbours.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace brantlow::platform {

namespace {

// The address as the neighbour table keys it: its family and bytes, an
// IPv4-mapped one as IPv4, and the interface of a link-local one.
struct TableKey {
  int family = AF_UNSPEC;
  uint8_t bytes[16] = {};
  size_t length = 0;
  uint32_t interface = 0;  // 0: any
};

TableKey tableKey(const Address& client) {
  TableKey key;
  if (client.isV4()) {
    key.family = AF_INET;
    key.length = 4;
    std::memcpy(key.bytes, &client.v4().sin_addr, 4);
  } else if (client.isV6() && IN6_IS_ADDR_V4MAPPED(&client.v6().sin6_addr)) {
    key.family = AF_INET;
    key.length = 4;
    std::memcpy(key.bytes, client.v6().sin6_addr.s6_addr + 12, 4);
  } else if (client.isV6()) {
    key.family = AF_INET6;
    key.length = 16;
    std::memcpy(key.bytes, &client.v6().sin6_addr, 16);
    if (IN6_IS_ADDR_LINKLOCAL(&client.v6().sin6_addr)) key.interface = client.v6().sin6_scope_id;
  }
  return key;
}

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    // The kernel answers a dump at once; the bound keeps a receive thread
    // from waiting for ever should it not.
    timeval bound{1, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

constexpr uint32_t kDumpSequence = 1;

bool requestDump(const NetlinkSocket& socket, int family) {
  struct {
    nlmsghdr header;
    ndmsg neighbour;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kDumpSequence;
  request.neighbour.ndm_family = static_cast<uint8_t>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(socket.fd(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof request);
}

// The Ethernet address of one entry of the dump, when the entry is the
// client's and holds one that can be trusted.
std::optional<MacAddress> entryMac(const nlmsghdr* message, const TableKey& key) {
  const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(message));
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof *entry)) return std::nullopt;
  if (entry->ndm_family != key.family) return std::nullopt;
  if (key.interface != 0 && static_cast<uint32_t>(entry->ndm_ifindex) != key.interface) return std::nullopt;
  // An address still being resolved, or that failed to, has no true owner.
  if ((entry->ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) != 0 || entry->ndm_state == NUD_NONE) return std::nullopt;
  bool ours = false;
  std::optional<MacAddress> mac;
  int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *entry));
  for (const rtattr* attribute =
           reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(entry) + NLMSG_ALIGN(sizeof *entry));
       RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    const size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == NDA_DST)
      ours = size == key.length && std::memcmp(RTA_DATA(attribute), key.bytes, size) == 0;
    if (attribute->rta_type == NDA_LLADDR && size == MacAddress().size()) {
      mac.emplace();
      std::memcpy(mac->data(), RTA_DATA(attribute), size);
    }
  }
  return ours ? mac : std::nullopt;
}

}  // namespace

std::optional<MacAddress> neighbourMac(const Address& client) {
  const TableKey key = tableKey(client);
  if (key.family == AF_UNSPEC) return std::nullopt;
  NetlinkSocket socket;
  if (socket.fd() < 0 || !requestDump(socket, key.family)) return std::nullopt;

  std::vector<char> buffer(32768);
  for (;;) {
    const ssize_t received = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (received <= 0) return std::nullopt;
    // NLMSG_OK compares the header's unsigned length with this one.
    auto length = static_cast<unsigned>(received);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_seq != kDumpSequence) continue;
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      // The first usable entry wins; the rest of the dump goes with the socket.
      if (message->nlmsg_type != RTM_NEWNEIGH) continue;
      if (std::optional<MacAddress> mac = entryMac(message, key)) return mac;
    }
  }
}

std::string pxelinuxName(const MacAddress& mac) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "01";
  for (uint8_t byte : mac) {
    name.push_back('-');
    name.push_back(kDigits[byte >> 4]);
    name.push_back(kDigits[byte & 0xF]);
  }
  return name;
}

std::string addressFolderName(const Address& client) {
  const TableKey key = tableKey(client);
  char text[INET6_ADDRSTRLEN] = {};
  if (key.family == AF_UNSPEC || ::inet_ntop(key.family, key.bytes, text, sizeof text) == nullptr) return {};
  return text;
}

std::string clientFolderName(ClientFolders kind, const Address& client) {
  switch (kind) {
    case ClientFolders::Off:
      return {};
    case ClientFolders::ByAddress:
      return addressFolderName(client);
    case ClientFolders::ByMac:
      if (std::optional<MacAddress> mac = neighbourMac(client)) return pxelinuxName(*mac);
      return {};
  }
  return {};
}

}  // namespace brantlow::platform
