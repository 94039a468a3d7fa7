/*
 * Lists the lyric files of a folder and tells what a single entry is. listFolder() goes by the
 * spelling of names alone, so a directory called a.lrc is listed too; look() is what rules it out.
 */
#include "folder/folder_listing.h"

#include "core/gbk.h"
#include "folder/lyric_index_db.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace yuesheng::service::folder_index {

namespace fs = std::filesystem;

bool isLrcName(const std::string& name) {
    // Five is one character and ".lrc": "a.lrc" passes.
    if (name.size() < 5 || name.front() == '.')
        return false;
    return equalsAsciiFolded(name.substr(name.size() - 4), ".lrc");
}

std::optional<Seen> look(const fs::path& folder, const std::string& name) {
    const fs::path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    Seen seen;
    // A link is followed only after insideFolder() accepts it; the stamp is then the target's, not
    // the link's.
    if (S_ISLNK(st.st_mode)) {
        if (!insideFolder(folder, name) || ::stat(path.c_str(), &st) != 0)
            return std::nullopt;
        seen.link = true;
    }
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    seen.stamp = fileStamp(st);
    return seen;
}

std::optional<std::vector<std::string>> listFolder(const fs::path& folder, std::string& why) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e)
            break;
        std::string name = e->d_name;
        if (isLrcName(name))
            names.push_back(std::move(name));
    }
    // Saved before closedir, which may change errno.
    const int error = errno;
    ::closedir(dir);
    if (error != 0) {
        why = std::strerror(error);
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace yuesheng::service::folder_index
