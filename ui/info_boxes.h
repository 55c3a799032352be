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
  std::string address;  // dotted IPv4
};

// This machine's name and its first IPv4 address; both empty while the socket
// layer is not started (the server is stopped) or when either lookup fails.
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
