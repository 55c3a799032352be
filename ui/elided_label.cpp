#include "ui/elided_label.h"

#include <QFontMetrics>

namespace brantlow {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
  full_ = text;
  setAccessibleName(text);
  updateGeometry();
  showFitted();
}

void ElidedLabel::setPlainTip(const QString& tip) {
  tip_ = tip;
  showFitted();
}

QSize ElidedLabel::sizeHint() const {
  const QMargins margins = contentsMargins();
  // A pixel or two beyond the rounded advance, which fractional glyph
  // widths can exceed.
  return {fontMetrics().horizontalAdvance(full_) + 2 + 2 * margin() + margins.left() + margins.right(),
          QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  // Room for the ellipsis alone: the label yields before the window grows.
  const QMargins margins = contentsMargins();
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + 2 * margin() + margins.left() + margins.right(),
          QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  showFitted();
}

void ElidedLabel::showFitted() {
  const int room = contentsRect().width() - 2 * margin();
  const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, std::max(room, 0));
  if (shown != text()) QLabel::setText(shown);
  setToolTip(shown == full_ ? tip_ : (tip_.isEmpty() ? full_ : full_ + "\n" + tip_));
}

}  // namespace brantlow
