#include "server/metrics_endpoint.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace brantlow {

namespace {

constexpr const char* kRequestKindNames[] = {"read", "write"};
constexpr const char* kDirectionNames[] = {"download", "upload"};
constexpr const char* kOutcomeNames[] = {"completed", "aborted"};
constexpr const char* kQuirkNames[] = {"trailing_ff", "root_prefix"};
static_assert(std::size(kRequestKindNames) == kRequestKinds && std::size(kDirectionNames) == kDirections &&
              std::size(kOutcomeNames) == kOutcomes && std::size(kQuirkNames) == kFirmwareQuirks);

// The families of a single value, in the order of the page.
struct Single {
  const char* name;
  const char* type;
  const char* help;
  uint64_t MetricsSnapshot::*value;
};
constexpr Single kTotals[] = {
    {"brantlow_sent_bytes_total", "counter", "Bytes of file data sent, blocks sent again included.",
     &MetricsSnapshot::bytesSent},
    {"brantlow_received_bytes_total", "counter", "Bytes of file data received in order and written.",
     &MetricsSnapshot::bytesReceived},
    {"brantlow_resent_blocks_total", "counter",
     "DATA packets sent again after a timeout, or after an ACK showed a gap in a window.",
     &MetricsSnapshot::blocksResent},
    {"brantlow_windows_granted_total", "counter", "Transfers granted a window of more than one block.",
     &MetricsSnapshot::windowsGranted},
};
constexpr Single kGauges[] = {
    {"brantlow_transfers_running", "gauge", "Transfers under way.", &MetricsSnapshot::transfersRunning},
    {"brantlow_slots_in_use", "gauge", "Transfer slots taken.", &MetricsSnapshot::slotsInUse},
    {"brantlow_slots", "gauge", "Transfer slots of the running server (MaxConnections).", &MetricsSnapshot::slotLimit},
    {"brantlow_workers", "gauge", "Receive threads serving transfers beside the listener.", &MetricsSnapshot::workers},
};

class Page {
 public:
  void family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(std::string_view name, std::string_view labels, uint64_t value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + std::string(labels) + "}";
    text_ += " " + std::to_string(value) + "\n";
  }
  void sample(std::string_view name, std::string_view value) {
    text_ += std::string(name) + " " + std::string(value) + "\n";
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string label(const char* name, const char* value) { return std::string(name) + "=\"" + value + "\""; }

// Milliseconds as seconds, without trailing zeros: 50 is 0.05, 2500 is 2.5.
std::string seconds(uint64_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (const uint64_t fraction = ms % 1000; fraction != 0) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(fraction));
    std::string part = digits;
    while (part.back() == '0') part.pop_back();
    text += "." + part;
  }
  return text;
}

void durations(Page& page, const MetricsSnapshot& snapshot) {
  page.family("brantlow_transfer_duration_seconds", "histogram", "How long ended transfers ran, completed or not.");
  uint64_t count = 0;
  for (size_t i = 0; i < kDurationBuckets; ++i) {
    count += snapshot.durationBuckets[i];
    const std::string bound = i < kDurationBoundsMs.size() ? seconds(kDurationBoundsMs[i]) : "+Inf";
    page.sample("brantlow_transfer_duration_seconds_bucket", "le=\"" + bound + "\"", count);
  }
  page.sample("brantlow_transfer_duration_seconds_sum", seconds(snapshot.durationSumMs));
  page.sample("brantlow_transfer_duration_seconds_count", {}, count);
}

}  // namespace

std::string metricsText(const MetricsSnapshot& snapshot) {
  Page page;
  page.family("brantlow_requests_total", "counter", "Read and write requests received.");
  for (size_t i = 0; i < kRequestKinds; ++i) {
    page.sample("brantlow_requests_total", label("kind", kRequestKindNames[i]), snapshot.requests[i]);
  }
  page.family("brantlow_refusals_total", "counter", "Requests answered with an ERROR packet, by its code.");
  for (size_t code = 0; code < kErrorCodes; ++code) {
    page.sample("brantlow_refusals_total", label("code", std::to_string(code).c_str()), snapshot.refusals[code]);
  }
  page.family("brantlow_transfers_total", "counter", "Transfers ended, by direction and outcome.");
  for (size_t d = 0; d < kDirections; ++d) {
    for (size_t o = 0; o < kOutcomes; ++o) {
      page.sample("brantlow_transfers_total",
                  label("direction", kDirectionNames[d]) + "," + label("outcome", kOutcomeNames[o]),
                  snapshot.transfers[d][o]);
    }
  }
  for (const Single& single : kTotals) {
    page.family(single.name, single.type, single.help);
    page.sample(single.name, {}, snapshot.*single.value);
  }
  page.family("brantlow_firmware_quirks_total", "counter", "Requests served by undoing a known firmware quirk.");
  for (size_t i = 0; i < kFirmwareQuirks; ++i) {
    page.sample("brantlow_firmware_quirks_total", label("quirk", kQuirkNames[i]), snapshot.quirks[i]);
  }
  durations(page, snapshot);
  for (const Single& single : kGauges) {
    page.family(single.name, single.type, single.help);
    page.sample(single.name, {}, snapshot.*single.value);
  }
  return page.take();
}

std::optional<platform::Address> parseMetricsAddress(std::string_view text, std::string& error) {
  error = "the metrics address \"" + std::string(text) + "\" is not an address and a port (127.0.0.1:9469, [::1]:9469)";
  std::string_view host, port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Without brackets the host is IPv4: an IPv6 address has colons of its own.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned number = 0;
  const auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || problem != std::errc() || end != port.data() + port.size() || number > 0xFFFF) {
    return std::nullopt;
  }
  std::optional<platform::Address> address = platform::Address::parse(host, static_cast<uint16_t>(number));
  if (!address || (text.starts_with('[') != address->isV6())) return std::nullopt;
  error.clear();
  return address;
}

struct MetricsEndpoint::Server {
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> finished{false};
};

MetricsEndpoint::MetricsEndpoint(Source source) : source_(std::move(source)) {}
MetricsEndpoint::~MetricsEndpoint() { stop(); }

bool MetricsEndpoint::running() const { return server_ != nullptr; }

std::string MetricsEndpoint::start(const MetricsConfig& config) {
  stop();
  if (config.address.empty()) return {};
  std::string error;
  const std::optional<platform::Address> address = parseMetricsAddress(config.address, error);
  if (!address) return error;

  auto server = std::make_unique<Server>();
  httplib::Server& http = server->http;
  // One thread answers the scrapes: a scraper comes a few times a minute.
  http.new_task_queue = [] { return new httplib::ThreadPool(1); };
  // SO_REUSEADDR alone, for a restart while old connections linger; the
  // library's default adds SO_REUSEPORT, which would let a second server
  // share the port unseen.
  http.set_socket_options([](socket_t socket) {
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(metricsText(source_()), "text/plain; version=0.0.4; charset=utf-8");
  });

  errno = 0;
  const std::string host = address->text();
  int port = address->port();
  const bool bound = port == 0 ? (port = http.bind_to_any_port(host)) > 0 : http.bind_to_port(host, port);
  if (!bound) {
    return "cannot serve metrics on " + config.address + ": " + std::strerror(errno != 0 ? errno : EADDRNOTAVAIL);
  }
  Server* serving = server.get();
  server->thread = std::thread([serving] {
    serving->http.listen_after_bind();
    serving->finished = true;
  });
  // stop() reaches the library's loop only once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!http.is_running() && !server->finished && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (server->finished) {
    server->thread.join();
    return "cannot serve metrics on " + config.address + ": the HTTP server stopped at once";
  }
  port_ = static_cast<uint16_t>(port);
  host_ = config.address.substr(0, config.address.rfind(':'));
  server_ = std::move(server);
  return {};
}

std::string MetricsEndpoint::url() const {
  return running() ? "http://" + host_ + ":" + std::to_string(port_) + "/metrics" : std::string();
}

void MetricsEndpoint::stop() {
  if (!server_) return;
  server_->http.stop();
  server_->thread.join();
  server_.reset();
  port_ = 0;
}

}  // namespace brantlow
