#pragma once
// A folder in a temporary directory, and its LyricIndex kept in another one.

#include "folder/lyric_index.h"
#include "support/eventually.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yuesheng::service {

using test::eventually;

inline std::string lrc(const std::string& title, const std::string& singer) {
    return "[ti:" + title + "]\n[ar:" + singer + "]\n[00:01.00]" + title + "\n";
}

class LyricIndexTest : public ::testing::Test {
  protected:
    /// The index of folder, opened anew over the same index file, once it has gone over
    /// the whole folder.
    LyricIndex& open() {
        LyricIndex& index = openNow();
        EXPECT_TRUE(index.waitUntilCurrent(std::chrono::seconds(60)));
        return index;
    }
    /// The same, answering from what is stored, without waiting for anything.
    LyricIndex& openNow() {
        m_index.reset();
        m_index = std::make_unique<LyricIndex>(
            folder.path(),
            [this](const std::string& line) {
                std::lock_guard lock(m_logMutex);
                m_logged.push_back(line);
            },
            indexFile());
        return *m_index;
    }
    void close() { m_index.reset(); }
    std::filesystem::path indexFile() const { return cache.path() / "index.sqlite"; }
    /// "title / singer" of each match, best first.
    std::vector<std::string> found(const std::string& query) {
        std::vector<std::string> out;
        for (const SongMatch& m : m_index->search(Query(query)))
            out.push_back(m.song.title + " / " + m.song.singer);
        return out;
    }
    struct Found {
        const char* query;
        std::vector<std::string> expected;
    };
    void expectEachFound(const std::vector<Found>& rows) {
        for (const Found& r : rows) {
            SCOPED_TRACE(r.query);
            EXPECT_EQ(found(r.query), r.expected);
        }
    }
    std::vector<std::string> logged() {
        std::lock_guard lock(m_logMutex);
        return m_logged;
    }

    test::TempFolder folder;
    test::TempFolder cache;

  private:
    std::unique_ptr<LyricIndex> m_index;
    std::mutex m_logMutex;
    std::vector<std::string> m_logged;
};

using Names = std::vector<std::string>;

} // namespace yuesheng::service
