// Where the window was and how its list was laid out, kept across runs in
// the registry file, in the key "Window" below the program's key.
#pragma once

#include <QRect>
#include <array>
#include <optional>
#include <string>

#include "platform/registry.h"
#include "ui/monitor_view.h"

class QScreen;

namespace brantlow {

inline constexpr const char16_t* kWindowKey = u"Window";
inline constexpr QSize kFirstWindowSize{800, 450};

struct WindowPlacement {
  std::optional<QRect> geometry;  // the frame's place, the client's size; none on a first start
  bool maximized = false;
  std::array<int, kListColumnCount> columnWidths{};  // 0: the list's own
  int sortColumn = -1;                               // in order of arrival
  Qt::SortOrder sortOrder = Qt::AscendingOrder;
  bool logShown = false;
};

// What the registry file holds; values that are missing keep the defaults.
WindowPlacement loadWindowPlacement(const std::string& registryFile);
// Adds the values to the settings' write (see shutDown).
void saveWindowPlacement(platform::RegKey programKey, const WindowPlacement& placement);

// A first start: about 800 x 450, centred on `screen`'s free area. A stored
// place that no screen shows any more is treated the same way.
QRect firstGeometry(const QScreen* screen);
QRect placedGeometry(const WindowPlacement& placement, const QScreen* screen);

}  // namespace brantlow
