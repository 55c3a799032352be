// Stands in for an engine's sender while it lives: every datagram that the
// engine sends is kept with its socket and destination, and none goes out.
// One at a time; destroying it gives the engine its real sender back.
#pragma once

#include <string>
#include <vector>

#include "engine/core.h"
#include "platform/net.h"

namespace brantlow::test {

struct SentDatagram {
  platform::Socket socket;
  std::string bytes;
  platform::Address to;
};

class SendRecorder {
 public:
  // Sees each datagram as it is sent, before it is kept, while the sender's
  // state is still that of the moment (the fuzz harness checks it then).
  using Check = void (*)(const SentDatagram& datagram);

  // Records what the process's engine sends, or `engine`.
  explicit SendRecorder(Check check = nullptr);
  explicit SendRecorder(Engine& engine, Check check = nullptr);
  ~SendRecorder();
  SendRecorder(const SendRecorder&) = delete;
  SendRecorder& operator=(const SendRecorder&) = delete;

  std::vector<SentDatagram> sent() const;
  std::vector<std::string> sentBytes() const;
  void clear();
  // Every later send fails with `error`; 0 lets them succeed again.
  void failWith(int error);

 private:
  static platform::Result<size_t> record(platform::Socket socket, const void* data, size_t length,
                                         const platform::Address& to);

  Engine& engine_;
  const Check check_;
  std::vector<SentDatagram> sent_;
  int error_ = 0;
};

}  // namespace brantlow::test
