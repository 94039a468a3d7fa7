#pragma once
// Getting Qt WebEngine ready; the counterpart of starting OLE before any window exists.

namespace yuesheng {

/// Call before the QApplication is constructed. Turns Chromium's sandbox off only
/// when the process runs as root (effective uid 0), where it could not start.
void prepareWebEngine();

/// After the QApplication exists: true when the engine's helper process can be
/// found. Otherwise prints one line on stderr and gives false.
bool webEngineAvailable();

} // namespace yuesheng
