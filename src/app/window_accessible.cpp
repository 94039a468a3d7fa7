/*
 * Gives assistive technology a view of a window with one child widget missing.
 * keepOutOfAccessibilityTree records the pair in a shared map and installs a factory; when Qt asks
 * for a widget's interface, the factory looks in that map and answers for recorded windows alone.
 * The pair must be there before Qt first asks, since Qt caches the interface it gets.
 */
#include "app/window_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QWidget>

namespace yuesheng {

namespace {

// The windows with a widget to leave out, and that widget.
QHash<QWidget*, QPointer<QWidget>>& hiddenChildren() {
    static QHash<QWidget*, QPointer<QWidget>> map;
    return map;
}

// Qt's own list of the children, with the hidden one taken out.
class WindowAccessible : public QAccessibleWidget {
  public:
    explicit WindowAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}

    int childCount() const override {
        return QAccessibleWidget::childCount() - (hiddenIndex() >= 0 ? 1 : 0);
    }
    QAccessibleInterface* child(int index) const override {
        const int hidden = hiddenIndex();
        // With the hidden child at 2, index 1 passes unchanged and index 2 asks Qt for 3.
        return QAccessibleWidget::child(hidden >= 0 && index >= hidden ? index + 1 : index);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const int index = QAccessibleWidget::indexOfChild(child);
        const int hidden = hiddenIndex();
        if (index < 0 || hidden < 0)
            return index;
        if (index == hidden)
            return -1;
        return index > hidden ? index - 1 : index;
    }

  private:
    // Searched afresh on each call, as children come and go. -1 leaves Qt's list whole, also once
    // the hidden widget is destroyed and its QPointer is null.
    int hiddenIndex() const {
        const QWidget* hidden = hiddenChildren().value(widget());
        if (!hidden)
            return -1;
        for (int i = 0, n = QAccessibleWidget::childCount(); i < n; ++i)
            if (const QAccessibleInterface* c = QAccessibleWidget::child(i);
                c && c->object() == hidden)
                return i;
        return -1;
    }
};

QAccessibleInterface* windowFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    // Null lets Qt go on to its other factories.
    if (!widget || !hiddenChildren().contains(widget))
        return nullptr;
    return new WindowAccessible(widget);
}

} // namespace

void keepOutOfAccessibilityTree(QWidget* window, QWidget* hidden) {
    static const bool installed = [] {
        QAccessible::installFactory(windowFactory);
        return true;
    }();
    (void)installed;
    hiddenChildren().insert(window, hidden);
    // Without this, a later widget at the same address would pass for this window.
    QObject::connect(window, &QObject::destroyed, [window] { hiddenChildren().remove(window); });
}

} // namespace yuesheng
