#pragma once
// What the folder holds now, as the indexer sees it: its .lrc names, and what each entry
// is. Only the folder's top level counts; the folder is only ever read.

#include "folder/lrc_file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace yuesheng::service::folder_index {

/// A name the index takes: ends in .lrc (any case), has more before it, and is not hidden.
bool isLrcName(const std::string& name);

/// What the folder's entry name is now: a regular file (or a link to one in the folder),
/// with its stamp; nullopt for anything else.
struct Seen {
    FileStamp stamp;
    bool link = false;
};
std::optional<Seen> look(const std::filesystem::path& folder, const std::string& name);

/// The .lrc names of the folder, sorted; nullopt (why set) when it cannot be read whole.
std::optional<std::vector<std::string>> listFolder(const std::filesystem::path& folder,
                                                   std::string& why);

} // namespace yuesheng::service::folder_index
