#include "app/result_list.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScopedValueRollback>

#include <utility>

namespace yuesheng {

ResultList::ResultList(QWidget* parent) : QListWidget(parent) {
    connect(this, &QListWidget::currentRowChanged, this, [this] {
        if (!m_byUser)
            return;
        m_byUser = false;
        m_chosen = true;
    });
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (row(item) == m_rowBeforePress)
            emit chosen();
    });
}

void ResultList::handleAsUser(const std::function<void()>& handle) {
    {
        const QScopedValueRollback byUser(m_byUser, true);
        handle();
    }
    // Only once the list has handled the event whole, its selection included: what the
    // choice runs (a download, with events of its own) comes after it.
    if (std::exchange(m_chosen, false))
        emit chosen();
}

void ResultList::keyPressEvent(QKeyEvent* event) {
    handleAsUser([&] { QListWidget::keyPressEvent(event); });
}

void ResultList::mousePressEvent(QMouseEvent* event) {
    m_rowBeforePress = currentRow();
    handleAsUser([&] { QListWidget::mousePressEvent(event); });
}

void ResultList::mouseMoveEvent(QMouseEvent* event) {
    // Dragging with the button held moves the current row too.
    handleAsUser([&] { QListWidget::mouseMoveEvent(event); });
}

} // namespace yuesheng
