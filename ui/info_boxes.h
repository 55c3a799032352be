// The Statistics box and the About box.
#pragma once

#include <QString>
#include <string>

#include "engine/engine.h"

class QWidget;

namespace brantlow {

inline constexpr int kStatisticsTextLimit = 255;  // characters

struct HostIdentity {
  std::string name;
  std::string address;  // addresses a client can reach the server on, comma-separated
};

// This machine's name and the addresses the server can be reached on: the
// one it listens on, or those of every interface that is up (IPv4 and, when
// served, IPv6), loopback last. Both empty while the socket layer is not
// started (the server is stopped) or when either lookup fails.
HostIdentity lookUpHost();

// The Statistics message, cut to kStatisticsTextLimit characters.
QString statisticsText(const HostIdentity& host, const Statistics& counts);

void showStatistics(QWidget* owner);

// "Brantlow version 1.7.3" first, then what Brantlow is, its licence and
// the Qt it was built with and runs on.
QString aboutText();
// Modal, titled "About Brantlow", with the program's icon beside the text.
void showAbout(QWidget* owner);

}  // namespace brantlow
