#include "tests/support/veth_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace brantlow::test {

namespace {

// Where `ip netns add` mounts a namespace under its name.
constexpr const char* kNetnsDir = "/var/run/netns/";
constexpr const char* kPrefix = "brantlow-veth-";

std::string findIp() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Runs `arguments` with stdin from /dev/null; its exit code, or -1 when it
// could not start or was killed.
int runCommand(const std::vector<std::string>& arguments, std::string* output) {
  std::vector<char*> argv;
  for (const std::string& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  std::string collected;
  char buffer[4096];
  for (ssize_t got; spawned == 0 && (got = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) collected.append(buffer, static_cast<size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  ::close(pipe[0]);
  if (output != nullptr) *output = collected;
  if (spawned != 0) {
    if (output != nullptr) *output = arguments[0] + ": " + std::strerror(spawned);
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "(no output)" : line;
}

// Kills what runs in the namespace, then deletes it; the veth end inside
// goes with it, and so its peer.
void removeNamespace(const std::string& ip, const std::string& name) {
  std::string pids;
  runCommand({ip, "netns", "pids", name}, &pids);
  std::istringstream lines(pids);
  for (long pid = 0; lines >> pid;) {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  runCommand({ip, "netns", "delete", name}, nullptr);
}

// The owner's pid in a name of ours (brantlow-veth-PID-N-side), or 0.
pid_t ownerOf(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return 0;
  char* end = nullptr;
  long pid = std::strtol(name.c_str() + std::strlen(kPrefix), &end, 10);
  return end != nullptr && *end == '-' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

template <typename Keep>
void removeWhere(Keep keep) {
  std::string ip = findIp();
  if (ip.empty()) return;
  std::vector<std::string> doomed;
  if (DIR* dir = ::opendir(kNetnsDir)) {
    while (dirent* entry = ::readdir(dir)) {
      pid_t owner = ownerOf(entry->d_name);
      if (owner != 0 && !keep(owner)) doomed.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : doomed) removeNamespace(ip, name);
}

bool exists(const std::string& name) {
  struct stat info {};
  return ::stat((kNetnsDir + name).c_str(), &info) == 0;
}

std::atomic<int> g_sequence{0};

}  // namespace

void VethPath::removeOwnedBy(pid_t owner) {
  removeWhere([owner](pid_t other) { return other != owner; });
}

void VethPath::removeStale() {
  removeWhere([](pid_t owner) { return ::kill(owner, 0) == 0 || errno != ESRCH; });
}

VethPath::VethPath(pid_t owner) : owner_(owner != 0 ? owner : ::getpid()) {
  if (::geteuid() != 0) {
    reason_ = "not root: network namespaces and veth pairs need it";
    return;
  }
  if (findIp().empty()) {
    reason_ = "iproute2's ip is not installed (scripts/install-deps.sh test installs it)";
    return;
  }
  removeStale();
  for (;;) {
    std::string base = kPrefix + std::to_string(owner_) + "-" + std::to_string(g_sequence++);
    serverNs_ = base + "-server";
    clientNs_ = base + "-client";
    if (!exists(serverNs_) && !exists(clientNs_)) break;
  }
  available_ = make();
  if (!available_) {
    std::string ip = findIp();
    removeNamespace(ip, serverNs_);
    removeNamespace(ip, clientNs_);
  }
}

VethPath::~VethPath() {
  if (!available_ || released_) return;
  std::string ip = findIp();
  removeNamespace(ip, clientNs_);
  removeNamespace(ip, serverNs_);
}

bool VethPath::make() {
  const std::string ip = findIp();
  const std::string server = interfaceName(Side::Server);
  const std::string client = interfaceName(Side::Client);
  const std::string mtu = std::to_string(kMtu);
  // Links go up before the addresses come: an address given to a link that
  // is down may be dropped when it comes up. addrgenmode none: no second,
  // generated link-local address beside the fixed one.
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", serverNs_},
      {"netns", "add", clientNs_},
      {"-n", serverNs_, "link", "add", server, "mtu", mtu, "type", "veth", "peer", "name", client, "mtu", mtu, "netns",
       clientNs_},
      {"-n", serverNs_, "link", "set", server, "addrgenmode", "none"},
      {"-n", clientNs_, "link", "set", client, "addrgenmode", "none"},
      {"-n", serverNs_, "link", "set", "lo", "up"},
      {"-n", clientNs_, "link", "set", "lo", "up"},
      {"-n", serverNs_, "link", "set", server, "up"},
      {"-n", clientNs_, "link", "set", client, "up"},
      {"-n", serverNs_, "address", "add", std::string(kServer4) + "/24", "dev", server},
      {"-n", clientNs_, "address", "add", std::string(kClient4) + "/24", "dev", client},
      {"-n", serverNs_, "address", "add", std::string(kServer6) + "/64", "dev", server, "nodad"},
      {"-n", clientNs_, "address", "add", std::string(kClient6) + "/64", "dev", client, "nodad"},
      {"-n", serverNs_, "address", "add", std::string(kServerLinkLocal) + "/64", "dev", server, "nodad"},
      {"-n", clientNs_, "address", "add", std::string(kClientLinkLocal) + "/64", "dev", client, "nodad"},
  };
  for (const auto& step : steps) {
    std::vector<std::string> arguments{ip};
    arguments.insert(arguments.end(), step.begin(), step.end());
    std::string output;
    if (runCommand(arguments, &output) != 0) {
      std::string text;
      for (const std::string& word : step) text += " " + word;
      reason_ = "could not make the veth pair (ip" + text + "): " + firstLine(output);
      return false;
    }
  }
  available_ = true;  // within() asks for it
  std::string error;
  bool entered = within(
                     Side::Server, [&] { serverIndex_ = ::if_nametoindex(server.c_str()); }, &error) &&
                 within(
                     Side::Client, [&] { clientIndex_ = ::if_nametoindex(client.c_str()); }, &error);
  if (!entered || serverIndex_ == 0 || clientIndex_ == 0) {
    reason_ = "could not enter the namespaces made: " + (error.empty() ? "no veth inside" : error);
    return false;
  }
  return true;
}

bool VethPath::within(Side side, const std::function<void()>& work, std::string* error) const {
  if (!available_) {
    if (error != nullptr) *error = reason_;
    return false;
  }
  return withinNamespace(namespaceName(side), work, error);
}

bool VethPath::withinNamespace(const std::string& name, const std::function<void()>& work, std::string* error) {
  std::string failure;
  std::thread thread([&] {
    std::string path = kNetnsDir + name;
    int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
      failure = path + ": " + std::strerror(errno);
      return;
    }
    // The network namespace is a property of the thread: only this one moves.
    int entered = ::setns(ns, CLONE_NEWNET);
    int saved = errno;
    ::close(ns);
    if (entered != 0) {
      failure = "setns " + path + ": " + std::strerror(saved);
      return;
    }
    work();
  });
  thread.join();
  if (error != nullptr) *error = failure;
  return failure.empty();
}

int VethPath::openSocket(Side side, int family, int type) const {
  int fd = -1;
  int saved = 0;
  if (!within(side, [&] {
        fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        saved = errno;
      })) {
    errno = ENOENT;
    return -1;
  }
  if (fd < 0) errno = saved;
  return fd;
}

std::vector<std::string> VethPath::command(Side side, const std::vector<std::string>& arguments) const {
  std::vector<std::string> words{findIp(), "netns", "exec", namespaceName(side)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

int VethPath::run(Side side, const std::vector<std::string>& arguments, std::string* output) const {
  if (!available_) {
    if (output != nullptr) *output = reason_;
    return -1;
  }
  return runCommand(command(side, arguments), output);
}

}  // namespace brantlow::test
