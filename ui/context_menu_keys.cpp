#include "ui/context_menu_keys.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QKeyEvent>

namespace brantlow {

ContextMenuKeys::ContextMenuKeys(QAbstractItemView* list, std::function<void(const QPoint&)> show)
    : QObject(list), list_(list), show_(std::move(show)) {
  list->installEventFilter(this);
  list->viewport()->installEventFilter(this);
}

bool ContextMenuKeys::eventFilter(QObject* watched, QEvent* event) {
  bool fromKeys = false;
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    fromKeys = key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier;
  } else if (event->type() == QEvent::ContextMenu) {
    fromKeys = static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard;
  }
  if (!fromKeys) return QObject::eventFilter(watched, event);
  const QRect current = list_->visualRect(list_->currentIndex());
  show_(current.isValid() ? QPoint(current.left() + current.height() / 2, current.bottom()) : QPoint(0, 0));
  return true;
}

}  // namespace brantlow
