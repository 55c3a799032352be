#include <unistd.h>

#include <QMessageBox>
#include <cstdio>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "platform/net.h"
#include "ui/info_boxes.h"

namespace brantlow {

HostIdentity lookUpHost() {
  HostIdentity host;
  // As with the socket library this stands in for, names are only looked up
  // while it is started.
  if (!platform::netStarted()) return host;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return host;
  // Where a client can reach the server: the one address it listens on, or
  // the addresses of every interface that is up, of the families it serves.
  // The host name's own entry (127.0.1.1 on many machines) reaches nothing.
  std::vector<platform::Address> addresses;
  const std::optional<platform::Address> bound = platform::Address::parse(serverBoundAddress());
  if (bound && !bound->isAny()) {
    addresses.push_back(*bound);
  } else {
    addresses = platform::interfaceAddresses(true, !(bound && bound->isV4()));
  }
  // A name without an address is not shown either.
  if (addresses.empty()) return host;
  host.name = name;
  for (const platform::Address& address : addresses) {
    if (!host.address.empty()) host.address += ", ";
    host.address += address.text();
  }
  return host;
}

QString statisticsText(const HostIdentity& host, const Statistics& counts) {
  // Counters are unsigned: past 2 GiB a byte count must not turn negative.
  char text[kStatisticsTextLimit + 1];
  std::snprintf(text, sizeof text,
                "Current IP = %s [%s]\n\nYou have uploaded %lu files containing %lu bytes\n and downloaded %lu "
                "files containing %lu bytes.",
                host.name.c_str(), host.address.c_str(), static_cast<unsigned long>(counts.filesSent),
                static_cast<unsigned long>(counts.bytesSent), static_cast<unsigned long>(counts.filesReceived),
                static_cast<unsigned long>(counts.bytesReceived));
  // Each byte of the name is one character on the screen.
  return QString::fromLatin1(text);
}

void showStatistics(QWidget* owner) {
  QMessageBox box(QMessageBox::Information, "Brantlow", statisticsText(lookUpHost(), statistics()), QMessageBox::Ok,
                  owner);
  box.setObjectName("StatisticsBox");
  box.exec();
}

}  // namespace brantlow
