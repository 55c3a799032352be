#include "tests/support/send_recorder.h"

#include <cstdlib>
#include <mutex>

namespace brantlow::test {

namespace {

// The sender seam takes a plain function: it finds the recorder here.
std::mutex g_mutex;
SendRecorder* g_active = nullptr;

}  // namespace

SendRecorder::SendRecorder(Check check) : SendRecorder(processEngine(), check) {}

SendRecorder::SendRecorder(Engine& engine, Check check) : engine_(engine), check_(check) {
  {
    std::lock_guard lock(g_mutex);
    if (g_active != nullptr) std::abort();  // a second would take the first one's datagrams
    g_active = this;
  }
  // Every datagram one at a time, a window's too.
  EngineOps ops = engine_.ops();
  ops.send = record;
  ops.sendRun = nullptr;
  engine_.replaceOpsForTesting(ops);
}

SendRecorder::~SendRecorder() {
  EngineOps ops = engine_.ops();
  ops.send = EngineOps::system().send;
  ops.sendRun = EngineOps::system().sendRun;
  engine_.replaceOpsForTesting(ops);
  std::lock_guard lock(g_mutex);
  g_active = nullptr;
}

platform::Result<size_t> SendRecorder::record(platform::Socket socket, const void* data, size_t length,
                                              const platform::Address& to) {
  SentDatagram datagram{socket, std::string(static_cast<const char*>(data), length), to};
  std::lock_guard lock(g_mutex);
  SendRecorder* recorder = g_active;
  // A send that began as the recorder went is dropped as though it had gone.
  if (recorder == nullptr) return length;
  if (recorder->check_ != nullptr) recorder->check_(datagram);
  recorder->sent_.push_back(std::move(datagram));
  if (recorder->error_ != 0) return platform::Failure{recorder->error_};
  return length;
}

std::vector<SentDatagram> SendRecorder::sent() const {
  std::lock_guard lock(g_mutex);
  return sent_;
}

std::vector<std::string> SendRecorder::sentBytes() const {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> bytes;
  for (const SentDatagram& datagram : sent_) bytes.push_back(datagram.bytes);
  return bytes;
}

void SendRecorder::clear() {
  std::lock_guard lock(g_mutex);
  sent_.clear();
}

void SendRecorder::failWith(int error) {
  std::lock_guard lock(g_mutex);
  error_ = error;
}

}  // namespace brantlow::test
