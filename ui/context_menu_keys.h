// The keyboard's ways to a list's context menu: the Menu key and Shift+F10,
// as desktops have them, at the current row rather than at the mouse.
#pragma once

#include <QObject>
#include <QPoint>
#include <functional>

class QAbstractItemView;

namespace brantlow {

class ContextMenuKeys : public QObject {
 public:
  // Calls `show` with a place in `list`'s viewport, below the current row
  // (or at the top while there is none), for either key.
  ContextMenuKeys(QAbstractItemView* list, std::function<void(const QPoint&)> show);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QAbstractItemView* list_;
  std::function<void(const QPoint&)> show_;
};

}  // namespace brantlow
