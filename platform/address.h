// A UDP peer or local address, IPv4 or IPv6.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brantlow::platform {

class Address {
 public:
  Address() = default;
  // A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d; it is kept
  // as IPv4, so that it is shown, keyed and answered the same whichever
  // socket it came on.
  Address(const sockaddr_in& v4);   // NOLINT: an IPv4 address is an address
  Address(const sockaddr_in6& v6);  // NOLINT
  // From what a receive filled in; an unknown family is an empty address.
  static Address from(const sockaddr_storage& storage);

  // Every address of the family, on `port` (host order).
  static Address anyV4(uint16_t port);
  static Address anyV6(uint16_t port);
  // An IPv4 or IPv6 literal, a link-local one with %interface; nothing when
  // `text` is no literal (a host name is not looked up).
  static std::optional<Address> parse(std::string_view text, uint16_t port = 0);

  bool isV4() const { return raw_.v4.sin_family == AF_INET; }
  bool isV6() const { return raw_.v6.sin6_family == AF_INET6; }
  int family() const { return raw_.v4.sin_family; }
  bool isAny() const;     // 0.0.0.0 or ::
  uint16_t port() const;  // host order
  void setPort(uint16_t port);
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&raw_); }
  socklen_t length() const;
  const sockaddr_in& v4() const { return raw_.v4; }
  const sockaddr_in6& v6() const { return raw_.v6; }

  // The address alone, as a person reads it: dotted IPv4, IPv6 in RFC 5952
  // text, a link-local one with %interface.
  std::string text() const;
  // With the port: 10.0.0.7:1069, [2001:db8::7]:1069.
  std::string textWithPort() const;

  bool operator==(const Address& other) const;

 private:
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } raw_{};
};

}  // namespace brantlow::platform
