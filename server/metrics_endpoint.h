// The metrics page: the engine's counters in Prometheus' text format, served
// over HTTP at /metrics on an address of the administrator's choosing, by a
// thread of its own that never touches a transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/metrics.h"
#include "platform/address.h"

namespace brantlow {

// The page for one snapshot (text format 0.0.4).
std::string metricsText(const MetricsSnapshot& snapshot);

// "127.0.0.1:9469" or "[::1]:9469": a literal address and a port (0 takes
// any free port). Nothing, and `error` naming the text, when it is neither.
std::optional<platform::Address> parseMetricsAddress(std::string_view text, std::string& error);

struct MetricsConfig {
  std::string address;  // as above; empty: no metrics
};

class MetricsEndpoint {
 public:
  // Called for every scrape, on the endpoint's own thread: it must take no
  // lock that a transfer waits on.
  using Source = std::function<MetricsSnapshot()>;
  explicit MetricsEndpoint(Source source);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Binds the address and serves from a thread of its own. An empty address
  // serves nothing and succeeds. Returns the error, naming the address, or
  // an empty text. A running endpoint is stopped first.
  std::string start(const MetricsConfig& config);
  void stop();
  bool running() const;
  uint16_t port() const { return port_; }  // the bound port, 0 while stopped
  // Where it serves: http://127.0.0.1:9469/metrics, with the bound port;
  // empty while stopped.
  std::string url() const;

 private:
  struct Server;
  Source source_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::string host_;  // as the address gave it: 127.0.0.1, [::1]
};

}  // namespace brantlow
