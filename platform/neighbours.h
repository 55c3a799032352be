// What the system knows of a client on the local network: its link-layer
// address from the neighbour table (ARP for IPv4, neighbour discovery for
// IPv6), and the names of the folders that a client may have of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/address.h"

namespace brantlow::platform {

using MacAddress = std::array<uint8_t, 6>;

// The Ethernet address that the neighbour table holds for `client`, read
// through netlink; nothing when it holds none that is usable (no entry, a
// resolution still under way or failed, an address that is not Ethernet's,
// a client beyond a router). A link-local IPv6 client matches only the
// entry of its own interface. Costs a read of the table: call it per
// request, never per packet.
std::optional<MacAddress> neighbourMac(const Address& client);

// As pxelinux names a client's configuration file: the ARP hardware type
// of Ethernet, 01, then the address in lower-case hex, all joined by dashes:
// 01-aa-bb-cc-dd-ee-ff.
std::string pxelinuxName(const MacAddress& mac);

// The folder of a client by its address, as dnsmasq's --tftp-unique-root
// names it: IPv4 in dotted quads ("192.0.2.7"), an IPv4-mapped IPv6 address
// as its IPv4 address, IPv6 in RFC 5952 text ("2001:db8::7") without the
// %interface of a link-local one, which names no machine.
std::string addressFolderName(const Address& client);

// Which folder of its own a client is given below the root.
enum class ClientFolders { Off = 0, ByAddress = 1, ByMac = 2 };
// The name of that folder; empty when off, or by MAC address when the
// neighbour table does not know the client.
std::string clientFolderName(ClientFolders kind, const Address& client);

}  // namespace brantlow::platform
