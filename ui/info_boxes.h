// The Statistics box and the About box.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <string>

#include "engine/engine.h"

class QLabel;
class QWidget;

namespace brantlow {

// A host name longer than this is cut, with "…".
inline constexpr int kShownHostNameLimit = 64;  // characters

struct HostIdentity {
  std::string name;
  std::string address;  // addresses a client can reach the server on, comma-separated
};

// This machine's name and the addresses the server can be reached on: the
// one it listens on, or those of every interface that is up (IPv4 and, when
// served, IPv6), loopback last. Both empty while the socket layer is not
// started (the server is stopped) or when either lookup fails.
HostIdentity lookUpHost();

// The Statistics text: this computer's name and addresses, then what the
// server sent to clients and received from them, the byte counts grouped as
// the list groups them.
QString statisticsText(const HostIdentity& host, const Statistics& counts);

// The Statistics box: titled as itself, not modal, and renewed while it is
// open (the counts twice a second, the name and addresses when the server
// starts or stops).
class StatisticsBox : public QDialog {
  Q_OBJECT
 public:
  explicit StatisticsBox(QWidget* owner);
  QString text() const;
  // Looks the name and the addresses up again.
  void renewHost();

 private:
  void renew();

  HostIdentity host_;
  QLabel* text_;
  QTimer timer_;
};

// "Brantlow version 1.7.3" first, then what Brantlow is, the copyright, its
// licence and the Qt it was built with and runs on.
QString aboutText();
// Modal, titled "About Brantlow", as the desktop's about boxes are, with the
// program's icon; the licence's name links to its text.
void showAbout(QWidget* owner);

}  // namespace brantlow
