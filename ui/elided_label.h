// A one-line label that never asks for more room than it gets: a text too
// long for its width ends in "…", and the whole text is its tooltip and its
// accessible name.
#pragma once

#include <QLabel>
#include <QString>

namespace brantlow {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  // The tip shown when the text fits; the whole text is shown when it does not.
  void setPlainTip(const QString& tip);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showFitted();

  QString full_;
  QString tip_;
};

}  // namespace brantlow
