#pragma once
// The real service over a folder of LRC files and a stand-in dump with rows of the test's
// own, no upstream, its indexes in a cache folder of its own, the dump's index complete:
// what a suite of tests of the two stores together starts once.

#include "support/lyric_test_service.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace yuesheng::test {

class DumpService {
  public:
    /// A stand-in dump of generatedTracks, then the statements of sql run on it (rows of
    /// tracks and lyrics); the folder's files by name and bytes. Throws when the dump's
    /// index is not built within two minutes.
    DumpService(long generatedTracks, std::string_view sql,
                const std::map<std::string, std::string>& folderFiles);
    ~DumpService();

    LocalLyricService& local() { return *m_local; }
    /// A GET of target, sent as written, answered or not.
    httplib::Result get(const std::string& target);

  private:
    TempFolder m_folder;
    ScopedEnv m_cacheHome; // the indexes go to the cache folder, here one of its own
    std::unique_ptr<LocalLyricService> m_local;
};

} // namespace yuesheng::test
