#include <unistd.h>

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "platform/net.h"
#include "ui/info_boxes.h"
#include "ui/monitor_view.h"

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

namespace {

QString filesAndBytes(uint64_t files, uint64_t bytes) {
  return QStringLiteral("%1 %2, %3 bytes")
      .arg(groupedNumber(files), files == 1 ? QStringLiteral("file") : QStringLiteral("files"), groupedNumber(bytes));
}

}  // namespace

QString statisticsText(const HostIdentity& host, const Statistics& counts) {
  // Each byte of the name is one character on the screen.
  QString name = QString::fromLatin1(host.name.data(), static_cast<qsizetype>(host.name.size()));
  if (name.size() > kShownHostNameLimit) name = name.left(kShownHostNameLimit - 1) + "…";
  // The server's side, as the list's modes read (Snd, Rcv); the clients'
  // words for the same transfers in brackets.
  return QStringLiteral(
             "Current IP = %1 [%2]\n\nSent to clients (their downloads): %3\nReceived from clients "
             "(their uploads): %4")
      .arg(name, QString::fromStdString(host.address), filesAndBytes(counts.filesSent, counts.bytesSent),
           filesAndBytes(counts.filesReceived, counts.bytesReceived));
}

StatisticsBox::StatisticsBox(QWidget* owner) : QDialog(owner), text_(new QLabel(this)) {
  setObjectName("StatisticsBox");
  setWindowTitle("Statistics");
  setAttribute(Qt::WA_DeleteOnClose);
  auto* icon = new QLabel(this);
  const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, this).pixmap(size, size));
  icon->setAlignment(Qt::AlignTop);
  text_->setObjectName("StatisticsText");
  text_->setTextFormat(Qt::PlainText);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Close)->setText("&Close");
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* content = new QHBoxLayout;
  content->addWidget(icon);
  content->addWidget(text_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(content);
  layout->addWidget(buttons);
  renewHost();
  timer_.setInterval(kProgressRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &StatisticsBox::renew);
  timer_.start();
}

QString StatisticsBox::text() const { return text_->text(); }

void StatisticsBox::renewHost() {
  host_ = lookUpHost();
  renew();
}

void StatisticsBox::renew() {
  const QString text = statisticsText(host_, statistics());
  if (text != text_->text()) text_->setText(text);
}

}  // namespace brantlow
