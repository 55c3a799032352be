#include "tests/support/server_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/engine.h"
#include "engine/internal.h"
#include "platform/name_index.h"
#include "engine/run.h"
#include "engine/transfer_monitor.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brantlow-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string fixture(const std::string& name) {
  const char* source = std::getenv("BRANTLOW_SOURCE_DIR");
  return readFile(std::string(source != nullptr ? source : ".") + "/tests/data/" + name);
}

void TempDir::write(const std::string& name, std::string_view content) const {
  std::filesystem::path target = path_ / name;
  std::filesystem::create_directories(target.parent_path());
  writeFile(target.string(), content);
}

std::string TempDir::read(const std::string& name) const { return readFile((path_ / name).string()); }

bool TempDir::exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

const SettingInfo& settingRow(std::u16string_view name) {
  for (const SettingInfo& info : kSettingTable) {
    if (info.name == name) return info;
  }
  std::abort();
}

bool allSlotsFree() {
  EngineGuard guard;
  return processEngine().slots().inUseCount() == 0;
}

int runDescriptors() {
  EngineGuard guard;
  Run* run = processEngine().run();
  if (run == nullptr) return 0;
  int count = 2;  // the listener and the stop's eventfd
  for (const Run::SteeredSlot& slot : run->slots) count += slot.socket != platform::kInvalidSocket ? 1 : 0;
  return count + run->workerCount.load();  // a poller each
}

namespace {

int entriesOf(const char* folder) {
  int count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

}  // namespace

int threadCount() { return entriesOf("/proc/self/task"); }
PortHolder::PortHolder(uint32_t address, bool shared) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int on = 1;
  if (shared) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  socklen_t length = sizeof local;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    port_ = ntohs(local.sin_port);
  }
}

void PortHolder::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int openDescriptors() { return entriesOf("/proc/self/fd") - 1; }  // less the listing's own

ServerFixture::ServerFixture(void (*configure)(ServerSettings&), TimerClock clock) {
  // The name index holds its descriptor of change notices for good: made
  // now, it is among the descriptors any test counts before it starts.
  platform::NameIndex::shared();
  if (clock == TimerClock::Fake) clock_ = std::make_unique<FakeClock>();
  ServerSettings& settings = serverSettings();
  settings = ServerSettings{};
  setRootDirectoryUtf8(settings, root_.path().string());
  settings.ServerPort = 0;
  if (configure != nullptr) configure(settings);
  normaliseSettings(NormaliseForm::StartUp);
  TransferMonitor::instance().createList();
  allocateBuffers();
  if (!clock_) timerThread_ = std::thread([this] { runTimers(); });
  start();
}

ServerFixture::~ServerFixture() {
  if (timerThread_.joinable()) {
    timersRunning_ = false;
    retransmitTimers().wake();
    timerThread_.join();
  }
  stopServer();
  freeBuffers();
}

void ServerFixture::start() {
  if (port_ != 0) {
    EngineGuard guard;
    serverSettings().ServerPort = port_;
  }
  if (!startServer()) std::abort();
  port_ = serverBoundPort();
}

void ServerFixture::stop() { stopServer(); }

void ServerFixture::restart() {
  stop();
  start();
}

void ServerFixture::runTimers() {
  while (timersRunning_) {
    retransmitTimers().waitForDue(50);
    runDueTimers();
  }
}

void ServerFixture::settle() {
  // A datagram that gets no answer leaves no sign of having been handled,
  // but one receive thread handles its socket's datagrams in turn: once a
  // stranger's packet is answered, all that came before it has been.
  if (serverRunning()) {
    TftpPeer stranger(port_);
    stranger.send(ackPacket(1));
    stranger.receive();
  }
  // A handler sends its answer before it arms the timer; holding the engine
  // lock waits for the one still running.
  EngineGuard guard;
}

void ServerFixture::advance(int64_t ms) {
  settle();
  const int64_t until = clock_->now() + ms;
  // Every expiry ends its transfer or re-arms at least 100 ms on, so the
  // steps are bounded by the slots and `ms`; the count bounds them anyway.
  for (int step = 0; step < 1'000'000; ++step) {
    const int64_t wait = retransmitTimers().msUntilNext();
    if (wait < 0 || clock_->now() + wait > until) break;
    clock_->advance(wait);
    runDueTimers();
  }
  clock_->advance(until - clock_->now());
}

int64_t ServerFixture::runNextTimer() {
  settle();
  const int64_t wait = retransmitTimers().msUntilNext();
  if (wait < 0) return -1;
  clock_->advance(wait);
  runDueTimers();
  return wait;
}

}  // namespace brantlow::test
