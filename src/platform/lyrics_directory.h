#pragma once

#include <QString>

namespace yuesheng {

/// The directory that holds the numbered and saved lyrics files, ending in '/'.
/// The program directory (ending in '/') when files can really be created in it;
/// otherwise, as for an installed copy, the per-user data directory
/// $XDG_DATA_HOME/yuesheng/ (XDG_DATA_HOME defaults to ~/.local/share), created with
/// its parents here. When even that cannot be created its path is still returned, so
/// that a later download or save fails and reports it.
QString lyricsDirectory(const QString& programDirectory);

/// True when a new file can really be created in directory, named with or without its
/// final '/' (tried with a file that is removed again).
bool canCreateFilesIn(const QString& directory);

/// The per-user data directory of the program, ending in '/'; not created.
QString userLyricsDirectory();

} // namespace yuesheng
