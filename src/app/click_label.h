#pragma once
#include <QLabel>

namespace yuesheng {

/// A label that reports a click with the left mouse button.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

} // namespace yuesheng
