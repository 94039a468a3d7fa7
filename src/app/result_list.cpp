#include "app/result_list.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScopedValueRollback>

namespace yuesheng {

ResultList::ResultList(QWidget* parent) : QListWidget(parent) {
    connect(this, &QListWidget::currentRowChanged, this, [this] {
        if (!m_byUser)
            return;
        m_byUser = false;
        emit chosen();
    });
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (row(item) == m_rowBeforePress)
            emit chosen();
    });
}

void ResultList::keyPressEvent(QKeyEvent* event) {
    const QScopedValueRollback byUser(m_byUser, true);
    QListWidget::keyPressEvent(event);
}

void ResultList::mousePressEvent(QMouseEvent* event) {
    m_rowBeforePress = currentRow();
    const QScopedValueRollback byUser(m_byUser, true);
    QListWidget::mousePressEvent(event);
}

void ResultList::mouseMoveEvent(QMouseEvent* event) {
    // Dragging with the button held moves the current row too.
    const QScopedValueRollback byUser(m_byUser, true);
    QListWidget::mouseMoveEvent(event);
}

} // namespace yuesheng
