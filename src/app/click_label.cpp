/*
 * Turns a left-button release over the label into clicked().
 */
#include "app/click_label.h"

#include <QMouseEvent>

namespace yuesheng {

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // Dragging off the label before releasing cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

} // namespace yuesheng
