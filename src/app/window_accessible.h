#pragma once
// The window as assistive technology (a screen reader, over AT-SPI) sees it: a window
// whose children are its controls, without the host of the page that is never shown.

class QWidget;

namespace yuesheng {

/// From now on, window (a top-level widget) is presented as a window whose accessible
/// children leave out hidden, a child of it, and so everything inside hidden. Once per
/// window, before it is shown; GUI thread only.
void keepOutOfAccessibilityTree(QWidget* window, QWidget* hidden);

} // namespace yuesheng
