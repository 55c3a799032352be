#include "ui/window_state.h"

#include <QGuiApplication>
#include <QScreen>
#include <cstdint>
#include <string_view>

#include "settings/persistence.h"

namespace brantlow {

namespace {

// Value names: the window's place and size, then one width per column.
constexpr const char16_t* kLeft = u"Left";
constexpr const char16_t* kTop = u"Top";
constexpr const char16_t* kWidth = u"Width";
constexpr const char16_t* kHeight = u"Height";
constexpr const char16_t* kMaximized = u"Maximized";
constexpr const char16_t* kSortColumn = u"SortColumn";  // 0xFFFFFFFF: in order of arrival
constexpr const char16_t* kSortDescending = u"SortDescending";
constexpr const char16_t* kLogShown = u"LogShown";
constexpr const char16_t* kColumnNames[kListColumnCount] = {
    u"StatusWidth", u"ClientIPWidth", u"FileWidth", u"ModeWidth", u"StartTimeWidth", u"ElapsedWidth", u"ProgressWidth",
};
// Sizes beyond any screen are not a place a window was.
constexpr int64_t kLargestCoordinate = 1 << 16;

std::optional<uint32_t> queryDword(platform::RegKey key, std::u16string_view name) {
  uint32_t value = 0;
  if (platform::regQueryDword(key, name, value) != platform::ERROR_SUCCESS) return std::nullopt;
  return value;
}

// Positions may be negative (a screen left of the primary one).
std::optional<int> querySigned(platform::RegKey key, std::u16string_view name) {
  std::optional<uint32_t> value = queryDword(key, name);
  if (!value) return std::nullopt;
  const auto number = static_cast<int32_t>(*value);
  if (number <= -kLargestCoordinate || number >= kLargestCoordinate) return std::nullopt;
  return number;
}

void setDword(platform::RegKey key, std::u16string_view name, uint32_t value) {
  platform::regSetKeyDword(key, kWindowKey, name, value);
}

}  // namespace

WindowPlacement loadWindowPlacement(const std::string& registryFile) {
  WindowPlacement placement;
  platform::RegKey key = nullptr;
  const std::u16string path = settingsKeyPath() + u"\\" + kWindowKey;
  if (platform::regOpenKey(registryFile, platform::RegistryRoot::LocalMachine, path, key) != platform::ERROR_SUCCESS) {
    return placement;
  }
  std::optional<int> left = querySigned(key, kLeft);
  std::optional<int> top = querySigned(key, kTop);
  std::optional<int> width = querySigned(key, kWidth);
  std::optional<int> height = querySigned(key, kHeight);
  if (left && top && width && height && *width > 0 && *height > 0)
    placement.geometry = QRect(*left, *top, *width, *height);
  placement.maximized = queryDword(key, kMaximized).value_or(0) != 0;
  for (int column = 0; column < kListColumnCount; ++column) {
    std::optional<int> columnWidth = querySigned(key, kColumnNames[column]);
    if (columnWidth && *columnWidth > 0) placement.columnWidths[static_cast<size_t>(column)] = *columnWidth;
  }
  const uint32_t sortColumn = queryDword(key, kSortColumn).value_or(UINT32_MAX);
  placement.sortColumn = sortColumn < static_cast<uint32_t>(kListColumnCount) ? static_cast<int>(sortColumn) : -1;
  placement.sortOrder = queryDword(key, kSortDescending).value_or(0) != 0 ? Qt::DescendingOrder : Qt::AscendingOrder;
  placement.logShown = queryDword(key, kLogShown).value_or(0) != 0;
  platform::regCloseKey(key);
  return placement;
}

void saveWindowPlacement(platform::RegKey programKey, const WindowPlacement& placement) {
  if (placement.geometry) {
    setDword(programKey, kLeft, static_cast<uint32_t>(placement.geometry->x()));
    setDword(programKey, kTop, static_cast<uint32_t>(placement.geometry->y()));
    setDword(programKey, kWidth, static_cast<uint32_t>(placement.geometry->width()));
    setDword(programKey, kHeight, static_cast<uint32_t>(placement.geometry->height()));
  }
  setDword(programKey, kMaximized, placement.maximized ? 1 : 0);
  for (int column = 0; column < kListColumnCount; ++column) {
    const int width = placement.columnWidths[static_cast<size_t>(column)];
    if (width > 0) setDword(programKey, kColumnNames[column], static_cast<uint32_t>(width));
  }
  setDword(programKey, kSortColumn,
           placement.sortColumn < 0 ? UINT32_MAX : static_cast<uint32_t>(placement.sortColumn));
  setDword(programKey, kSortDescending, placement.sortOrder == Qt::DescendingOrder ? 1 : 0);
  setDword(programKey, kLogShown, placement.logShown ? 1 : 0);
}

QRect firstGeometry(const QScreen* screen) {
  if (screen == nullptr) return {QPoint(0, 0), kFirstWindowSize};
  const QRect available = screen->availableGeometry();
  QSize size = kFirstWindowSize.boundedTo(available.size());
  QRect geometry(QPoint(0, 0), size);
  geometry.moveCenter(available.center());
  return geometry;
}

QRect placedGeometry(const WindowPlacement& placement, const QScreen* screen) {
  if (!placement.geometry) return firstGeometry(screen);
  // The screen it was on may have gone: then as on a first start, but at the size it had.
  for (const QScreen* candidate : QGuiApplication::screens()) {
    const QRect available = candidate->availableGeometry();
    const QRect shown = available.intersected(*placement.geometry);
    if (shown.width() >= 100 && shown.height() >= 50) {
      return {placement.geometry->topLeft(), placement.geometry->size().boundedTo(available.size())};
    }
  }
  QRect geometry = firstGeometry(screen);
  if (screen != nullptr) {
    geometry.setSize(placement.geometry->size().boundedTo(screen->availableGeometry().size()));
    geometry.moveCenter(screen->availableGeometry().center());
  }
  return geometry;
}

}  // namespace brantlow
