// The name a request is served under and where its file is looked for: the
// remap rules, the firmware quirks and the client's own folder, all before
// the root is joined, so that the rules that keep a name below the root
// apply to the name that is served.
#include <string>
#include <string_view>

#include "engine/internal.h"
#include "engine/request.h"
#include "platform/neighbours.h"

namespace brantlow {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// How long the root's own path is at the front of `name`, when a separator
// follows it there (either separator matching either); 0 when it is not
// there. Only an absolute root can be sent so, and the root "/" is a prefix
// of nothing that needs taking off.
size_t rootPrefixLength(std::string_view root, std::string_view name) {
  while (root.size() > 1 && isSeparator(root.back())) root.remove_suffix(1);
  if (root.size() < 2 || !isSeparator(root.front()) || name.size() <= root.size()) return 0;
  for (size_t i = 0; i < root.size(); ++i) {
    if (isSeparator(root[i]) ? !isSeparator(name[i]) : root[i] != name[i]) return 0;
  }
  return isSeparator(name[root.size()]) ? root.size() : 0;
}

// Old UEFI PXE stacks send 0xFF bytes after the name they mean.
std::string_view withoutTrailingFf(std::string_view name) {
  while (!name.empty() && static_cast<unsigned char>(name.back()) == 0xFF) name.remove_suffix(1);
  return name;
}

// The client's own folder below the root, by its address or its MAC
// address; empty when ClientFolders is off or the client has none.
std::string clientFolder(const Engine& engine, const Address& client) {
  const auto kind = static_cast<platform::ClientFolders>(engine.settings().values.ClientFolders);
  return kind == platform::ClientFolders::Off ? std::string() : platform::clientFolderName(kind, client);
}

std::string inFolder(const std::string& folder, std::string_view name) {
  while (!name.empty() && isSeparator(name.front())) name.remove_prefix(1);
  return folder + '/' + std::string(name);
}

// Joins `name` to the root in connection.fileName and opens it for reading.
bool openJoined(const Engine& engine, Connection& connection, std::string_view name) {
  size_t offset = 0;
  if (!buildPath(engine.settings().root, connection.fileName, name.data(), name.size(), offset)) return false;
  connection.fileHandle = platform::openForReading(connection.fileName);
  return connection.fileHandle != platform::kInvalidFile;
}

// The name in the client's folder, then in the root.
bool openFirstOf(const Engine& engine, Connection& connection, const std::string& folder, std::string_view name) {
  if (!folder.empty() && openJoined(engine, connection, inFolder(folder, name))) return true;
  return openJoined(engine, connection, name);
}

}  // namespace

ServedName serveAs(const ServingSettings& settings, std::string_view sent, Direction direction,
                   const platform::Address& client) {
  ServedName served{std::string(sent)};
  if (settings.remap != nullptr) {
    Remapped remapped = settings.remap->apply({sent, direction == Direction::Upload, &client});
    served.refused = remapped.verdict != Remapped::Verdict::Serve;
    // Rules that never settled made no name worth logging.
    if (remapped.verdict != Remapped::Verdict::Runaway) served.name = std::move(remapped.name);
  }
  // Written for a server that takes absolute names, a client's
  // configuration asks for /srv/tftp/pxelinux.0 and means the file below
  // the root /srv/tftp.
  if (settings.values.FirmwareQuirks != 0) {
    if (const size_t prefix = rootPrefixLength(settings.root, served.name); prefix > 0) {
      served.name.erase(0, prefix);
      served.rootPrefix = true;
    }
  }
  served.changed = served.name != sent;
  return served;
}

bool openReadTarget(Engine& engine, Connection& connection, const Request& request, const ServedName& served) {
  EngineMetrics& metrics = engine.metrics();
  const std::string folder = clientFolder(engine, connection.client);
  if (openFirstOf(engine, connection, folder, served.name)) {
    if (served.rootPrefix) metrics.countQuirk(FirmwareQuirk::RootPrefix);
    return true;
  }
  if (engine.settings().values.FirmwareQuirks == 0) return false;
  const std::string_view sent(request.name.text, request.name.length);
  const std::string_view meant = withoutTrailingFf(sent);
  if (meant.size() == sent.size()) return false;
  // The name meant goes through the rules afresh, and is kept below the
  // root as the name sent was.
  const ServedName again = serveAs(engine.settings(), meant, Direction::Download, connection.client);
  if (again.refused || leavesRoot(again.name.c_str()) || !openFirstOf(engine, connection, folder, again.name)) {
    return false;
  }
  metrics.countQuirk(FirmwareQuirk::TrailingFf);
  if (again.rootPrefix) metrics.countQuirk(FirmwareQuirk::RootPrefix);
  return true;
}

std::optional<size_t> placeWriteTarget(Engine& engine, Connection& connection, const ServedName& served) {
  const std::string folder = clientFolder(engine, connection.client);
  const std::string& root = engine.settings().root;
  size_t offset = 0;
  const bool ownFolder = !folder.empty() &&
                         buildPath(root, connection.fileName, folder.data(), folder.size(), offset) &&
                         platform::isFolder(connection.fileName);
  const std::string name = ownFolder ? inFolder(folder, served.name) : served.name;
  if (!buildPath(root, connection.fileName, name.data(), name.size(), offset)) return std::nullopt;
  return offset;
}

}  // namespace brantlow
