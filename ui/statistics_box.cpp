#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMessageBox>
#include <cstdio>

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
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return host;
  char address[INET_ADDRSTRLEN] = {};
  const auto* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool converted = ::inet_ntop(AF_INET, &first->sin_addr, address, sizeof address) != nullptr;
  ::freeaddrinfo(found);
  // A name without its address is not shown either.
  if (!converted) return host;
  host.name = name;
  host.address = address;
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
