// The engine in this process, serving a temporary root on a loopback port
// picked by the system, with a thread standing in for the UI thread so that
// retransmission timers fire; or, on a fake clock, with the test's own thread
// running them when it moves the clock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "settings/settings.h"
#include "tests/support/fake_clock.h"

namespace brantlow::test {

// Whole files, for checking what a transfer or a save left.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);
// A file of tests/data in the source tree (BRANTLOW_SOURCE_DIR).
std::string fixture(const std::string& name);
// A registry file up to and with the section of the settings' key.
inline const std::string kRegistryHead =
    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n";
// What a first save writes: the head and every value at its default.
inline const std::string kDefaultRegistryFile = kRegistryHead +
                                                "\"MaxBlockSize\"=dword:00001000\n"
                                                "\"CheckDiskSpace\"=dword:00000000\n"
                                                "\"TimeOut\"=dword:00000002\n"
                                                "\"MaxRetries\"=dword:00000002\n"
                                                "\"ServerPort\"=dword:00000045\n"
                                                "\"OverwriteFile\"=dword:00000001\n"
                                                "\"RootDirectory\"=\"\"\n"
                                                "\"ServerAddress\"=\"\"\n"
                                                "\"WindowSize\"=dword:00000040\n"
                                                "\"MaxConnections\"=dword:00000014\n"
                                                "\"AllowUploads\"=dword:00000001\n"
                                                "\"AllowedClients\"=\"\"\n"
                                                "\"TransferPorts\"=\"\"\n"
                                                "\"RemapFile\"=\"\"\n"
                                                "\"MetricsAddress\"=\"\"\n"
                                                "\"ClientFolders\"=dword:00000000\n"
                                                "\"FirmwareQuirks\"=dword:00000001\n";

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  void write(const std::string& name, std::string_view content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

enum class TimerClock { Real, Fake };

class ServerFixture {
 public:
  // `configure` may change the settings before the server starts; the root
  // is the fixture's temporary folder and the port 0 unless it sets them.
  // On the fake clock no timer fires until the test calls advance() or
  // runNextTimer(); packets still cross real sockets.
  explicit ServerFixture(void (*configure)(ServerSettings&) = nullptr, TimerClock clock = TimerClock::Real);
  ~ServerFixture();

  uint16_t port() const { return port_; }
  const TempDir& root() const { return root_; }
  void restart();  // stop and start again on the same port
  void stop();
  void start();

  // The fake clock only. advance() and runNextTimer() first wait until the
  // server has handled what it was sent (all of it with one receive thread;
  // what it answered, with several), so that no timer is armed after the
  // clock has moved.
  int64_t now() const { return clock_->now(); }
  // Moves the clock `ms` on, stopping at every deadline on the way to run
  // what falls due then, as the UI thread would.
  void advance(int64_t ms);
  // Moves the clock to the earliest deadline and runs what falls due; how
  // far it moved, or -1 when no timer is armed.
  int64_t runNextTimer();

 private:
  void runTimers();
  void settle();
  std::unique_ptr<FakeClock> clock_;
  TempDir root_;
  uint16_t port_ = 0;
  std::atomic<bool> timersRunning_{true};
  std::thread timerThread_;
};

// A UDP socket on a port that the system picks, held until it is released or
// destroyed: a port taken for a test, or, released at once, a free one.
// `address` in host order; `shared` lets SO_REUSEPORT sockets join it.
class PortHolder {
 public:
  explicit PortHolder(uint32_t address = INADDR_LOOPBACK, bool shared = false);
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  uint16_t port() const { return port_; }  // 0 when the bind failed
  void release();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// True when no slot of the transfer table is in use; takes the engine lock.
bool allSlotsFree();

// The settings table's row of the setting `name`, wherever the table puts
// it; aborts when there is none.
const SettingInfo& settingRow(std::u16string_view name);
// The descriptors the running server holds for itself (its sockets, the
// slots' own and the workers' pollers), beside the transfers' files.
int runDescriptors();
// This process's threads and open descriptors, as /proc/self lists them.
int threadCount();
int openDescriptors();

// Polls `condition` every 5 ms for at most `ms`; true once it held.
template <typename Condition>
bool eventually(Condition condition, int ms = 3000) {
  for (int waited = 0; waited <= ms; waited += 5) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace brantlow::test
