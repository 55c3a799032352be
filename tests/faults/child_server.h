// The built brantlow (BRANTLOW_BINARY) serving a folder headless in a child
// process whose file size limit is set, as a full file system would stop it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brantlow::test {

class ChildServer {
 public:
  ChildServer(const std::string& root, const std::string& registry, rlim_t fileSizeLimit);
  ~ChildServer();  // kills it when it still runs
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  uint16_t port() const { return port_; }  // 0 when it did not start
  bool running();
  // Waits up to `ms` for `text` on stdout (the rows).
  bool waitForOutput(const std::string& text, int ms = 10000);
  // SIGTERM, then the exit code; nothing when it did not end within the time.
  std::optional<int> stop(int ms = 30000);
  std::string transcript() const { return "stdout:\n" + out_ + "stderr:\n" + err_; }

 private:
  void pump(int ms);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  uint16_t port_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace brantlow::test
