// systemd's ends of what a service says to it, for tests: the notify socket
// named in NOTIFY_SOCKET, and a journal socket that the native journal
// protocol's datagrams reach.
#pragma once

#include <string>
#include <vector>

#include "tests/support/server_fixture.h"

namespace brantlow::test {

// A datagram socket in a folder of its own. NotifySocket also names itself
// in NOTIFY_SOCKET for this process, and takes the name back at the end.
class UnixDatagramSocket {
 public:
  explicit UnixDatagramSocket(const std::string& name);
  ~UnixDatagramSocket();
  UnixDatagramSocket(const UnixDatagramSocket&) = delete;
  UnixDatagramSocket& operator=(const UnixDatagramSocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  const TempDir& folder() const { return folder_; }
  // The next datagram, or empty after `waitMs`.
  std::string next(int waitMs = 5000);

 private:
  TempDir folder_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class NotifySocket : public UnixDatagramSocket {
 public:
  NotifySocket();
  ~NotifySocket();
  // The next message that begins with `start`, those before it passed
  // over; empty when none came within `waitMs`.
  std::string nextStartingWith(const std::string& start, int waitMs = 10000);
};

// A journal entry in the native protocol: FIELD=value lines.
std::vector<std::string> journalFieldsOf(const std::string& datagram);

}  // namespace brantlow::test
