// Parsing a request: its fields, and the options through a table of them.
#include <algorithm>
#include <cstring>

#include "engine/request.h"
#include "engine/text.h"

namespace brantlow {

namespace {

Field takeField(const uint8_t* datagram, size_t length, size_t& position) {
  size_t start = position;
  while (position < length && datagram[position] != 0) ++position;
  Field field{reinterpret_cast<const char*>(datagram) + start, position - start, position < length};
  if (field.complete) ++position;
  return field;
}

// A short field as a terminated text for comparing; a longer one can match
// none of the words the server knows and comes back empty-handed.
bool fieldEquals(const Field& field, const char* word) {
  char text[16];
  if (field.length >= sizeof text) return false;
  std::memcpy(text, field.text, field.length);
  text[field.length] = 0;
  return compareNoCase(text, word) == 0;
}

// Each option the server knows, by name in any letter case, and where its
// value goes; a later occurrence overwrites an earlier one.
struct OptionHandler {
  const char* name;
  void (*take)(AskedOptions& options, int64_t value);
};
constexpr OptionHandler kOptionHandlers[] = {
    {"tsize",
     [](AskedOptions& options, int64_t value) {
       options.tsizeSeen = true;
       options.tsize = value;
       options.tsizeMost = std::max(options.tsizeMost, static_cast<uint64_t>(value));
     }},
    {"blksize",
     [](AskedOptions& options, int64_t value) {
       options.blksizeSeen = true;
       options.blksize = value;
     }},
    {"windowsize",
     [](AskedOptions& options, int64_t value) {
       options.windowsizeSeen = true;
       options.windowsize = value;
     }},
    {"timeout",
     [](AskedOptions& options, int64_t value) {
       options.timeoutSeen = true;
       options.timeout = value;
     }},
};

}  // namespace

Request parseRequest(const uint8_t* datagram, size_t length, Direction direction) {
  Request request;
  request.direction = direction;
  size_t position = 2;
  request.name = takeField(datagram, length, position);
  if (!request.name.complete) return request;
  // The mode needs no zero byte of its own: the datagram's end closes it.
  const Field mode = takeField(datagram, length, position);
  if (fieldEquals(mode, "netascii")) {
    request.modeKnown = true;
    request.mode = TransferMode::Netascii;
  } else if (fieldEquals(mode, "octet")) {
    request.modeKnown = true;
    request.mode = TransferMode::Octet;
  }
  while (position < length) {
    const Field name = takeField(datagram, length, position);
    if (!name.complete) break;
    const Field value = takeField(datagram, length, position);
    if (!value.complete) break;
    const int64_t number = parseValue(value.text, value.length);
    for (const OptionHandler& handler : kOptionHandlers) {
      if (fieldEquals(name, handler.name)) {
        handler.take(request.options, number);
        break;
      }
    }
  }
  return request;
}

}  // namespace brantlow
