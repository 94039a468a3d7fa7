#pragma once
// The information box and the Yes/No question, both captioned 提示.

#include <string>

namespace yuesheng {

/// An information box with one OK button that stays above all windows and has no
/// owner. GBK text. Callable from any thread: from another thread the box is shown
/// by the GUI thread and the caller waits until it is closed.
void ShowInfo(const std::string& text);

/// A Yes/No question (Yes is the default). GBK text. GUI thread only. While it waits
/// the main window stays enabled and the event loop keeps delivering events.
/// True only when the user answered Yes.
bool AskYesNo(const std::string& text);

} // namespace yuesheng
