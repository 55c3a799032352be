#include "platform/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cstring>

namespace brantlow::platform {

Address::Address(const sockaddr_in& v4) { raw_.v4 = v4; }

Address::Address(const sockaddr_in6& v6) {
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    raw_.v4.sin_family = AF_INET;
    raw_.v4.sin_port = v6.sin6_port;
    std::memcpy(&raw_.v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
  } else {
    raw_.v6 = v6;
  }
}

Address Address::from(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) return Address(reinterpret_cast<const sockaddr_in&>(storage));
  if (storage.ss_family == AF_INET6) return Address(reinterpret_cast<const sockaddr_in6&>(storage));
  return {};
}

Address Address::anyV4(uint16_t port) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  return Address(any);
}

Address Address::anyV6(uint16_t port) {
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(port);
  Address address;
  address.raw_.v6 = any;
  return address;
}

std::optional<Address> Address::parse(std::string_view text, uint16_t port) {
  if (text.empty() || text.size() > 255) return std::nullopt;
  const std::string literal(text);
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, literal.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return Address(v4);
  }
  // The resolver reads the %interface of a link-local address; it is told
  // to take literals only.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(literal.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  sockaddr_in6 v6{};
  std::memcpy(&v6, found->ai_addr, sizeof v6);
  ::freeaddrinfo(found);
  v6.sin6_port = htons(port);
  Address address;
  address.raw_.v6 = v6;  // kept as written, a v4-mapped literal too
  return address;
}

bool Address::isAny() const {
  if (isV4()) return raw_.v4.sin_addr.s_addr == htonl(INADDR_ANY);
  return isV6() && IN6_IS_ADDR_UNSPECIFIED(&raw_.v6.sin6_addr);
}

uint16_t Address::port() const { return ntohs(isV6() ? raw_.v6.sin6_port : raw_.v4.sin_port); }

void Address::setPort(uint16_t port) {
  if (isV6()) {
    raw_.v6.sin6_port = htons(port);
  } else {
    raw_.v4.sin_port = htons(port);
  }
}

socklen_t Address::length() const { return isV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

std::string Address::text() const {
  char buffer[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (isV4()) {
    ::inet_ntop(AF_INET, &raw_.v4.sin_addr, buffer, sizeof buffer);
    return buffer;
  }
  if (!isV6()) return {};
  ::inet_ntop(AF_INET6, &raw_.v6.sin6_addr, buffer, sizeof buffer);
  std::string text = buffer;
  if (raw_.v6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    text += '%';
    text += ::if_indextoname(raw_.v6.sin6_scope_id, name) != nullptr ? std::string(name)
                                                                     : std::to_string(raw_.v6.sin6_scope_id);
  }
  return text;
}

std::string Address::textWithPort() const {
  return (isV6() ? '[' + text() + ']' : text()) + ':' + std::to_string(port());
}

bool Address::operator==(const Address& other) const {
  if (family() != other.family()) return false;
  if (isV4()) {
    return raw_.v4.sin_addr.s_addr == other.raw_.v4.sin_addr.s_addr && raw_.v4.sin_port == other.raw_.v4.sin_port;
  }
  if (!isV6()) return true;
  return std::memcmp(&raw_.v6.sin6_addr, &other.raw_.v6.sin6_addr, sizeof raw_.v6.sin6_addr) == 0 &&
         raw_.v6.sin6_port == other.raw_.v6.sin6_port && raw_.v6.sin6_scope_id == other.raw_.v6.sin6_scope_id;
}

}  // namespace brantlow::platform
