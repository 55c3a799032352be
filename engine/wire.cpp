#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "engine/wire.h"

#include "engine/core.h"

namespace brantlow {

namespace {

constexpr ErrorInfo kErrors[] = {
    {0, "Exceeded number of connections"},
    {5, "Connection already active on this port"},
    {0, "No WRQ or RRQ received"},
    {0, "Illegal Packet"},
    {1, "File not found"},
    {4, "Mode not netascii or octet"},
    {3, "Not enough disk space available"},
    {6, "File already exists"},
    {2, "Access violation"},
    {0, "Data packet size > max size"},
    {3, "File write error"},
    {0, "Block # < Next Block - 1"},
    {0, "Block # > Next Block"},
    {0, "Too many retries"},
    {0, "File read error"},
    {0, "Server out of resources: too many open files"},
    {0, "Server stopped"},
};
static_assert(std::size(kErrors) == static_cast<size_t>(TftpError::ServerStopped) + 1);

bool sendPacket(Engine& engine, Socket socket, const void* data, size_t length, const Address& address) {
  return engine.send(socket, data, length, address).ok();
}

}  // namespace

const ErrorInfo& errorInfo(TftpError error) { return kErrors[static_cast<size_t>(error)]; }

int sendAck(Engine& engine, Socket socket, const Address& address, uint32_t blockNumber) {
  const uint8_t packet[4] = {0, ACK, static_cast<uint8_t>(blockNumber >> 8), static_cast<uint8_t>(blockNumber)};
  return sendPacket(engine, socket, packet, sizeof packet, address) ? 1 : 0;
}

OackBuilder::OackBuilder(uint8_t* packet) : packet_(packet) {
  packet_[0] = 0;
  packet_[1] = OACK;
}

void OackBuilder::add(const char* name, long long value) {
  const int written =
      std::snprintf(reinterpret_cast<char*>(packet_) + length_, kOackCapacity - length_, "%s%c%lld", name, 0, value);
  length_ += static_cast<size_t>(written) + 1;  // and the zero byte snprintf left
}

int sendOack(Engine& engine, Socket socket, const Address& address, const uint8_t* packet, size_t length) {
  return sendPacket(engine, socket, packet, length, address) ? 1 : 0;
}

int sendError(Engine& engine, Socket socket, const Address& address, uint32_t code, const char* text) {
  uint8_t packet[kHeaderSize + kErrorTextLimit + 1];
  size_t textLength = std::min(std::strlen(text), kErrorTextLimit);
  packet[0] = 0;
  packet[1] = ERROR;
  packet[2] = static_cast<uint8_t>(code >> 8);
  packet[3] = static_cast<uint8_t>(code);
  std::memcpy(packet + kHeaderSize, text, textLength);
  packet[kHeaderSize + textLength] = 0;
  size_t length = kHeaderSize + textLength + 1;
  return sendPacket(engine, socket, packet, length, address) ? static_cast<int>(length) : 0;
}

int sendError(Engine& engine, Socket socket, const Address& address, TftpError error) {
  const ErrorInfo& info = errorInfo(error);
  return sendError(engine, socket, address, info.code, info.text);
}

}  // namespace brantlow
