#include "tests/fuzz/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/name_index.h"
#include "settings/settings.h"
#include "engine/transfer_monitor.h"
#include "tests/fuzz/seed_format.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::fuzz {

namespace fs = std::filesystem;

namespace {

struct SeedFile {
  const char* path;
  std::string content;
};

// What a seed file looked like after it was last restored.
struct Stamp {
  ino_t inode;
  off_t size;
  timespec modified;
};
std::vector<Stamp> g_stamps;

bool stampOf(const std::string& path, Stamp& stamp) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  stamp = {info.st_ino, info.st_size, info.st_mtim};
  return true;
}

bool sameStamp(const Stamp& a, const Stamp& b) {
  return a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

std::string lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "line " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
  }
  return text;
}

// Sizes at and around the block boundaries that matter: empty, one block of
// 512, netascii that grows when encoded, several blocks.
const std::vector<SeedFile>& seedFiles() {
  static const std::vector<SeedFile> files = {
      {"a.txt", lines(120)},
      {"empty.bin", ""},
      {"block.bin", std::string(512, 'b')},
      {"Sub/Deep.TXT", "deep\n"},
      {"big.bin", std::string(20000, '\n')},
  };
  return files;
}

const std::string kSecret = "outside the root\n";

struct Sandbox {
  std::string base;     // real path
  std::string root;     // base/root
  std::string outside;  // base/outside, must stay empty
  std::string secret;   // base/secret.txt, must stay as it is
  int startDirectory = -1;
};

Sandbox g_box;
bool g_ready = false;
int64_t g_clockMs = 0;
uint64_t g_freeSpace = kUnlimited;
bool g_sendsFail = false;
std::optional<test::SendRecorder> g_recorder;
bool g_inEmptyRoot = false;
std::string g_event;
std::set<int> g_baselineFds;
int g_countAtStart = 0;
// Seed files as they are on disk while no upload has opened them, by real
// path, with their netascii form; the DATA a download sends must match.
struct Known {
  std::string octet;
  std::string netascii;
  bool pristine = true;
};
std::map<std::string, Known> g_known;

// BRANTLOW_FUZZ_TRACE=1 prints every event and packet, to read a crash.
const bool g_trace = std::getenv("BRANTLOW_FUZZ_TRACE") != nullptr;

int64_t fakeClock() { return g_clockMs; }

bool fakeFreeSpace(const char* directory, uint64_t& bytes) {
  // The figure must be that of the volume holding the root.
  std::string expected = rootDirectoryUtf8(serverSettings());
  if (directory == nullptr || expected != directory) {
    fault(std::string("free space asked for \"") + (directory ? directory : "(null)") + "\", not the root");
  }
  if (g_freeSpace == kQueryFails) return false;
  bytes = g_freeSpace;
  return true;
}

std::string hex(std::string_view bytes) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < bytes.size() && i < 96; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[i]));
    out += pair;
  }
  if (bytes.size() > 96) out += "...";
  return out;
}

std::string addressText(const Address& address) { return address.textWithPort(); }

bool isPeer(const Address& address) {
  for (int i = 0; i < kPeerCount; ++i) {
    if (address == peerAddress(i)) return true;
  }
  return false;
}

void checkError(std::string_view packet) {
  if (packet.size() < 5 || packet.back() != '\0') fault("ERROR without its terminating zero: " + hex(packet));
  std::string_view text = packet.substr(4, packet.size() - 5);
  if (text.find('\0') != std::string_view::npos) fault("ERROR text holds a zero byte: " + hex(packet));
  uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(packet[2]) << 8) | static_cast<uint8_t>(packet[3]));
  for (int i = 0; i <= static_cast<int>(TftpError::ServerStopped); ++i) {
    const ErrorInfo& info = errorInfo(static_cast<TftpError>(i));
    if (info.code == code && text == info.text) return;
  }
  fault("ERROR not in the table: " + hex(packet));
}

bool decimal(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void checkOack(std::string_view packet) {
  static constexpr std::string_view kOrder[] = {"tsize", "blksize", "timeout", "windowsize"};
  constexpr int kOptions = 4;
  if (packet.size() <= 2) fault("an empty OACK");
  const std::optional<test::Options> options = test::readOack(packet.substr(2));
  if (!options) fault("OACK with a cut-off option: " + hex(packet));
  int next = 0;
  for (const auto& [name, value] : *options) {
    while (next < kOptions && kOrder[next] != name) ++next;
    if (next == kOptions) fault("OACK option unknown, repeated or out of order: " + hex(packet));
    ++next;
    if (!decimal(value)) fault("OACK value not a number: " + hex(packet));
    if (name == "blksize") {
      long long size = std::atoll(value.c_str());
      if (size < 1 || size > kLargestBlockSize) fault("OACK blksize out of range: " + hex(packet));
    }
    if (name == "timeout") {
      long long seconds = std::atoll(value.c_str());
      if (seconds < 1 || seconds > 255) fault("OACK timeout out of range: " + hex(packet));
    }
    if (name == "windowsize") {
      long long window = std::atoll(value.c_str());
      if (window < 1 || window > serverSettings().WindowSize) fault("OACK windowsize out of range: " + hex(packet));
    }
  }
}

Known* knownFileOf(const Connection& c) {
  char resolved[PATH_MAX];
  if (::realpath(platform::resolvePath(c.fileName).c_str(), resolved) == nullptr) return nullptr;
  auto found = g_known.find(resolved);
  return found == g_known.end() ? nullptr : &found->second;
}

// A block of a download, first sent or resent, is the file's bytes at its
// place, in the transfer's mode.
void checkBlock(const Connection& c, std::string_view packet) {
  if (c.direction != Direction::Download) fault("DATA sent to a client that uploads");
  Known* known = knownFileOf(c);
  if (known == nullptr || !known->pristine) return;
  const std::string& content = c.mode == TransferMode::Netascii ? known->netascii : known->octet;
  const size_t block = (static_cast<uint8_t>(packet[2]) << 8) | static_cast<uint8_t>(packet[3]);
  const size_t offset = (block - 1) * static_cast<size_t>(c.blockSize);
  const std::string expected = offset <= content.size() ? content.substr(offset, static_cast<size_t>(c.blockSize)) : "";
  if (block == 0 || packet.substr(4) != expected) {
    fault("DATA " + std::to_string(block) + " of " + std::to_string(packet.size() - 4) + " bytes is not the file's (" +
          std::to_string(expected.size()) + " bytes expected): " + hex(packet));
  }
}

// Every packet as the engine sends it, while the table is as it was then.
void checkSent(const test::SentDatagram& sent) {
  std::string_view packet(sent.bytes);
  const size_t length = packet.size();
  const Address& to = sent.to;
  if (sent.socket != kFakeSocket) fault("sent on socket " + std::to_string(sent.socket));
  if (!isPeer(to)) fault("sent to " + addressText(to) + ", which sent nothing");
  if (length > kLargestBlockSize + 4) fault("a packet of " + std::to_string(length) + " bytes");
  if (length < 2 || packet[0] != 0) fault("a packet without an opcode: " + hex(packet));
  switch (packet[1]) {
    case DATA: {
      if (length < 4) fault("DATA without its header");
      const Connection* c = slotOfPeer(to);
      if (c != nullptr && static_cast<int64_t>(length) - 4 > c->blockSize) {
        fault("DATA of " + std::to_string(length - 4) + " bytes, block size " + std::to_string(c->blockSize));
      }
      if (c != nullptr) checkBlock(*c, packet);
      break;
    }
    case ACK:
      if (length != 4) fault("ACK of " + std::to_string(length) + " bytes");
      break;
    case ERROR:
      checkError(packet);
      break;
    case OACK:
      checkOack(packet);
      break;
    default:
      fault("a packet with opcode " + std::to_string(static_cast<uint8_t>(packet[1])));
  }
  if (g_trace) std::fprintf(stderr, "    sent %s to %s\n", hex(packet).c_str(), addressText(to).c_str());
}

void setSendsFail(bool fail) {
  g_sendsFail = fail;
  g_recorder->failWith(fail ? ENOBUFS : 0);
}

void writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::abort();
  }
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return content;
}

Totals g_totals;

void atExit() {
  std::fprintf(stderr, "brantlow fuzz: %llu inputs, %llu datagrams dispatched, %llu timer expiries\n",
               static_cast<unsigned long long>(g_totals.inputs), static_cast<unsigned long long>(g_totals.datagrams),
               static_cast<unsigned long long>(g_totals.expiries));
  // The slots' buffers go before the table that points at them does.
  freeBuffers();
  if (g_box.base.empty()) return;
  std::error_code ignored;
  fs::remove_all(g_box.base, ignored);
}

// Seed files back as they were, everything that uploads created removed.
void restoreRoot() {
  std::set<std::string> keep;
  const std::vector<SeedFile>& files = seedFiles();
  g_stamps.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string path = g_box.root + "/" + files[i].path;
    Stamp now{};
    // An upload that replaced a seed file changed its time or size.
    if (!stampOf(path, now) || !sameStamp(now, g_stamps[i])) {
      writeFile(path, files[i].content);
      stampOf(path, g_stamps[i]);
    }
    keep.insert(files[i].path);
    Known& known = g_known[path];
    if (known.octet.size() != files[i].content.size()) {
      known.octet = files[i].content;
      known.netascii = test::toNetascii(files[i].content);
    }
    known.pristine = true;
  }
  std::vector<fs::path> extra;
  for (const auto& entry : fs::recursive_directory_iterator(g_box.root)) {
    if (!entry.is_regular_file()) continue;
    if (keep.count(fs::relative(entry.path(), g_box.root).string()) == 0) extra.push_back(entry.path());
  }
  for (const fs::path& path : extra) fs::remove(path);
}

std::set<int> openFds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) fault("cannot list /proc/self/fd");
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

// Every slot free, its file closed and its timer cancelled, the mark at 0,
// each slot's buffers kept and cleared: every input starts from a fresh
// table, so that a crash replays alone. Under the engine lock.
void clearTable() {
  SlotTable& slots = processEngine().slots();
  for (int i = 0; i < slots.size(); ++i) {
    Slot& slot = slots.slot(i);
    platform::closeFile(slot.connection.fileHandle);
    platform::endUpload(slot.connection.upload);
    retransmitTimers().cancel(i + 1);
    SlotBuffers& buffers = slot.buffers;
    if (buffers.data) std::fill_n(buffers.data.get(), kPacketBufferSize, 0);
    if (buffers.name) std::fill_n(buffers.name.get(), kPathCapacity, 0);
    if (buffers.file) std::fill_n(buffers.file.get(), kFileBufferSize, 0);
    if (buffers.request) std::fill_n(buffers.request.get(), kRequestCapacity, 0);
  }
  slots.clear();
}

std::string fdTarget(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length < 0) return {};
  return std::string(target, static_cast<size_t>(length));
}

}  // namespace

const Address& peerAddress(int index) {
  static const std::vector<Address> peers = [] {
    std::vector<Address> list;
    for (int i = 0; i < kPeerCount; ++i) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i % 4));
      a.sin_port = htons(static_cast<uint16_t>(40000 + i));
      // The odd ones: the same host on the server's own port and on port 0,
      // and senders whose address is 0.0.0.0, which may never hold a slot,
      // one of them from port 0 too.
      if (i == 28 || i == 31) a.sin_addr.s_addr = 0;
      if (i == 29) a.sin_port = htons(69);
      if (i == 30 || i == 31) a.sin_port = 0;
      list.emplace_back(a);
    }
    // IPv6 ones: two on ::1, one link-local on the loopback interface, and
    // peer 0 again as a dual-stack socket shows it, ::ffff:127.0.0.1.
    auto v6 = [](const char* text, uint16_t port) { return *Address::parse(text, port); };
    list[24] = v6("::1", 40024);
    list[25] = v6("::1", 40025);
    list[26] = v6("fe80::1%lo", 40026);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(40000);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    list[27] = Address(mapped);
    return list;
  }();
  return peers[static_cast<size_t>(index % kPeerCount)];
}

const Connection* slotOfPeer(const Address& address) {
  const int slot = slotOfClient(processEngine(), address);
  return slot >= 0 ? &processEngine().slots().connection(slot) : nullptr;
}

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "\nbrantlow fuzz: %s\n  during: %s\n", what.c_str(), g_event.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string rootPath() { return g_box.root; }

Totals& totals() { return g_totals; }

bool underRoot(int fd) {
  std::string target = fdTarget(fd);
  return target.size() > g_box.root.size() + 1 && target.compare(0, g_box.root.size() + 1, g_box.root + "/") == 0;
}

void initialise() {
  if (g_ready) return;
  g_ready = true;
  // Memory-backed when it can be: files are rewritten for every input.
  const char* tmpdir = std::getenv("TMPDIR");
  fs::path temp = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir)
                  : ::access("/dev/shm", W_OK) == 0    ? fs::path("/dev/shm")
                                                       : fs::temp_directory_path();
  std::string pattern = (temp / "brantlow-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  g_box.base = fs::canonical(pattern).string();
  g_box.root = g_box.base + "/root";
  g_box.outside = g_box.base + "/outside";
  g_box.secret = g_box.base + "/secret.txt";
  fs::create_directories(g_box.root + "/Sub");
  fs::create_directories(g_box.root + "/dir");
  fs::create_directories(g_box.outside);
  writeFile(g_box.secret, kSecret);
  // A FIFO must be refused without the server blocking on it.
  if (::mkfifo((g_box.root + "/fifo").c_str(), 0644) != 0) std::abort();
  std::atexit(atExit);
  g_box.startDirectory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The name index holds its descriptor of change notices for the whole
  // run: made now, before any input counts the open descriptors.
  platform::NameIndex::shared();

  g_recorder.emplace(checkSent);
  EngineOps ops = processEngine().ops();
  ops.monotonicMs = fakeClock;
  ops.freeBytes = fakeFreeSpace;
  processEngine().replaceOpsForTesting(ops);
  serverSettings() = ServerSettings{};
  allocateBuffers();
  // Expiries resend from the fake socket too.
  processEngine().setServerSocketForTesting(kFakeSocket);
}

void beginInput(const uint8_t* header) {
  initialise();
  ++g_totals.inputs;
  // The fallback buffer of a failed allocation, as allocateBuffers leaves it.
  const size_t capacity = (header[0] & 4) != 0 ? kSmallPacketBufferSize : kReceiveBufferSize;
  if (processEngine().receiveCapacity() != capacity) processEngine().replaceReceiveBufferForTesting(capacity);
  {
    EngineGuard guard;
    clearTable();
  }
  g_countAtStart = 0;

  ServerSettings& settings = serverSettings();
  settings.OverwriteFile = header[0] & 1;
  settings.CheckDiskSpace = (header[0] >> 1) & 1;
  settings.CreateDisposition = settings.OverwriteFile != 0 ? platform::CREATE_ALWAYS : platform::CREATE_NEW;
  settings.MaxRetries = pick(kRetryValues, header[1]);
  settings.TimeOut = pick(kTimeOutValues, header[2]);
  settings.MaxBlockSize = pick(kBlockSizeValues, header[3]);
  settings.WindowSize = pick(kWindowValues, static_cast<uint8_t>(header[0] >> 6));
  settings.ServerPort = 0;
  setSendsFail((header[0] & 8) != 0);

  int form = (header[0] >> 4) & 3;
  g_inEmptyRoot = form == kEmptyRoot;
  if (g_inEmptyRoot) {
    // No root serves nothing: were the working folder served, the folder
    // beside the root would show it.
    setRootDirectoryUtf8(settings, "");
    if (::chdir(g_box.outside.c_str()) != 0) std::abort();
  } else {
    const char* tail = form == kSlashRoot ? "/" : form == kBackslashRoot ? "\\" : "";
    setRootDirectoryUtf8(settings, g_box.root + tail);
  }
  useSettings(settings);
  g_clockMs = 0xFFFFF000u;  // the tick count wraps during a long input
  g_freeSpace = kUnlimited;
  g_event = "start of input";
  g_recorder->clear();

  TransferMonitor::instance().clearForTests();
  TransferMonitor::instance().createList();
  restoreRoot();
  g_baselineFds = openFds();
}

void endInput() {
  g_event = "end of input";
  {
    EngineGuard guard;
    SlotTable& slots = processEngine().slots();
    for (int i = 0; i < slots.size(); ++i) {
      if (slots.inUse(i)) releaseConnection(processEngine(), slots.connection(i));
    }
  }
  std::set<int> now = openFds();
  for (int fd : now) {
    if (g_baselineFds.count(fd) == 0) fault("descriptor " + std::to_string(fd) + " left open: " + fdTarget(fd));
  }
  if (g_inEmptyRoot && ::fchdir(g_box.startDirectory) != 0) std::abort();
  g_inEmptyRoot = false;

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(g_box.base)) names.insert(entry.path().filename().string());
  if (names != std::set<std::string>{"outside", "root", "secret.txt"}) {
    std::string list;
    for (const std::string& name : names) list += " " + name;
    fault("something appeared beside the root:" + list);
  }
  if (!fs::is_empty(g_box.outside)) fault("a file appeared in the folder beside the root");
  if (readFile(g_box.secret) != kSecret) fault("the file beside the root changed");
}

void beginEvent(std::string description) {
  g_event = std::move(description);
  if (g_trace) std::fprintf(stderr, "%s\n", g_event.c_str());
  g_recorder->clear();
}

std::vector<SentPacket> sentPackets() { return g_recorder->sent(); }

void expectSends(size_t most, const Address& to) {
  const std::vector<SentPacket> sent = g_recorder->sent();
  if (sent.size() > most) {
    fault(std::to_string(sent.size()) + " packets sent for one event, first " + hex(sent.front().bytes) + ", last " +
          hex(sent.back().bytes));
  }
  for (const SentPacket& packet : sent) {
    if (!(packet.to == to)) {
      fault("packet " + hex(packet.bytes) + " went to " + addressText(packet.to) + ", not " + addressText(to));
    }
  }
}

void checkInvariants() {
  SlotTable& table = processEngine().slots();
  const int count = table.highWaterMark();
  if (count < g_countAtStart || count > processEngine().slots().limit())
    fault("the high-water mark went to " + std::to_string(count));
  g_countAtStart = count;

  std::set<int> expectedFds;
  for (int i = 0; i < table.size(); ++i) {
    const Connection& c = table.connection(i);
    const std::string slot = "slot " + std::to_string(i);
    const bool armed = retransmitTimers().armed(i + 1);
    const bool inUse = processEngine().slots().inUse(i);
    // The owner key, read without the slot's lock, must name the client.
    if (inUse && !processEngine().slots().heldBy(i, ClientKey(c.client)))
      fault(slot + " has an owner key that disagrees");
    if (!inUse) {
      if (c.fileHandle != platform::kInvalidFile) fault(slot + " is free with a file open");
      if (c.upload.folder >= 0) fault(slot + " is free with an upload's folder open");
      if (armed) fault(slot + " is free with its timer armed");
      continue;
    }
    if (i >= count) fault(slot + " in use at or above the high-water mark " + std::to_string(count));
    for (int j = 0; j < i; ++j) {
      const Connection& other = table.connection(j);
      if (processEngine().slots().inUse(j) && other.client == c.client) {
        fault("slots " + std::to_string(j) + " and " + std::to_string(i) + " serve the same address and port");
      }
    }
    if (c.timerId != i + 1) fault(slot + " has timer id " + std::to_string(c.timerId));
    // Every transfer in progress is timed, so that a silent client lets go.
    if (!armed) fault(slot + " in use without its timer armed");
    if (c.direction != Direction::Download && c.direction != Direction::Upload)
      fault(slot + " in use without a direction");
    if (c.blockSize < 1 || c.blockSize > static_cast<int32_t>(kLargestBlockSize)) {
      fault(slot + " has block size " + std::to_string(c.blockSize));
    }
    if (c.direction == Direction::Upload) {
      if (Known* known = knownFileOf(c)) known->pristine = false;
      if (static_cast<size_t>(c.blockSize) + 4 > processEngine().receiveCapacity()) {
        fault(slot + " expects blocks of " + std::to_string(c.blockSize) + " bytes, larger than the receive buffer");
      }
      if (c.fileHandle == platform::kInvalidFile) fault(slot + " receives without a file");
    }
    if (c.fileHandle != platform::kInvalidFile) {
      expectedFds.insert(c.fileHandle);
      if (!underRoot(c.fileHandle)) fault(slot + " has open " + fdTarget(c.fileHandle) + ", outside the root");
    }
    if (c.upload.folder >= 0) {
      expectedFds.insert(c.upload.folder);
      if (fdTarget(c.upload.folder) != g_box.root && !underRoot(c.upload.folder)) {
        fault(slot + " uploads into " + fdTarget(c.upload.folder) + ", outside the root");
      }
    }
  }
  std::set<int> extra;
  for (int fd : openFds()) {
    if (g_baselineFds.count(fd) == 0) extra.insert(fd);
  }
  if (extra != expectedFds) {
    std::string list;
    for (int fd : extra) list += ' ' + std::to_string(fd) + '=' + fdTarget(fd);
    fault("open descriptors are not the transfers' files:" + list);
  }
}

void setFreeSpaceIndex(uint8_t index) { g_freeSpace = pick(kFreeSpaceValues, index); }
void toggleSendFailure() { setSendsFail(!g_sendsFail); }
void advanceClock(uint32_t ms) { g_clockMs += ms; }

}  // namespace brantlow::fuzz
