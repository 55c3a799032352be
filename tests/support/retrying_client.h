// Whole transfers for a path that loses, repeats and reorders datagrams: the
// client resends its last packet when the answer is late, answers repeats,
// and after a download lingers to acknowledge the last block again. When the
// OACK grants a windowsize, both directions go by windows: the download
// acknowledges each window's end and a gap at once, the upload goes back to
// the first block not acknowledged.
#pragma once

#include <cstdint>
#include <string_view>

#include "tests/support/tftp_peer.h"

namespace brantlow::test {

struct RetryPolicy {
  int resendAfterMs = 300;
  int maxResends = 40;       // in a row without progress
  int lingerQuietMs = 4000;  // after a download: ends once the server is quiet this long
  int totalMs = 60'000;
  // False through a relay, which answers for the server from its one port.
  bool followsTransferPort = true;
};

// Netascii or not, the content is the bytes on the wire: a download returns
// the payloads as sent, an upload sends `content` as given.
TransferResult retryingDownload(uint16_t serverPort, std::string_view name, std::string_view mode = "octet",
                                const Options& options = {}, const RetryPolicy& policy = {});
// ok also when the last ACK went missing and the server, already done,
// answered the repeated last block as a packet of no transfer ("No WRQ or
// RRQ received", or "Exceeded number of connections" once the table has
// been full). Any other ERROR fails. `failure` is empty whenever `ok`.
TransferResult retryingUpload(uint16_t serverPort, std::string_view name, std::string_view content,
                              std::string_view mode = "octet", const Options& options = {},
                              const RetryPolicy& policy = {});

}  // namespace brantlow::test
