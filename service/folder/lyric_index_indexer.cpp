/*
 * Keeps a stored index of a folder's song files in step with the folder. The constructor opens the
 * index, fills a newly made one for a limited time, and starts a thread whose loop makes full
 * passes, indexes the names inotify reports, and merges the gram index once writes go quiet.
 * Passes and single names both go through refresh, which stores, replaces or removes one entry
 * inside batched transactions. Requests from other threads arrive as atomic flags and a write to
 * an eventfd that ends the loop's poll. The watch has to be in place before a pass starts, or a
 * change between the two would be missed.
 */
#include "folder/lyric_index_indexer.h"

#include "folder/folder_listing.h"
#include "store/index_file.h"
#include "store/retry_delay.h"

#include <algorithm>
#include <array>
#include <malloc.h>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yuesheng::service {

namespace fs = std::filesystem;
using folder_index::EntryState;
using folder_index::isLrcName;
using folder_index::KnownEntry;
using Clock = std::chrono::steady_clock;

namespace {

// Changes are gathered this long after the first one, then indexed together.
constexpr auto gatherTime = std::chrono::milliseconds(50);
// A pass that could not do all (folder unreadable, files to try again) comes again, later
// each time (RetryDelay); without inotify, passes come at pollTime.
constexpr auto pollTime = std::chrono::milliseconds(2000);
// The gram index is merged once writes have stopped for this long (a merge of 100,000
// songs takes about half a second, and a change waits for it).
constexpr auto mergeDelay = std::chrono::milliseconds(1000);
// Writes per transaction: readers see a first build grow in steps this size.
constexpr std::size_t batchSize = 256;

// IN_ONLYDIR makes adding the watch fail when the path is not a directory. The two SELF events
// concern the folder itself and make the loop watch its path afresh.
constexpr std::uint32_t watchedEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;

// Commits every batchSize writes, so that readers see progress and a stop loses little.
class Batch {
  public:
    // writes: moved on after each commit, so that a reader that saw it unmoved read a state
    // from before the commit.
    Batch(sqlite::Database& db, std::atomic<std::uint64_t>& writes) : m_db(db), m_writes(writes) {}
    void step() {
        // Opened at the first step only, so a pass that finds nothing to write starts no
        // transaction and leaves m_writes unmoved.
        if (!m_tx)
            m_tx.emplace(m_db);
        if (++m_count % batchSize == 0)
            commit();
    }
    void commit() {
        if (m_tx) {
            m_tx->commit();
            // The release pairs with the acquire in writes(). When the commit throws, the count
            // stays as it was.
            m_writes.fetch_add(1, std::memory_order_release);
        }
        m_tx.reset();
    }

  private:
    // Belongs to the writer, so a Batch must be gone before m_writer is replaced.
    sqlite::Database& m_db;
    std::atomic<std::uint64_t>& m_writes;
    std::optional<sqlite::Transaction> m_tx;
    std::size_t m_count = 0;
};

} // namespace

LyricIndex::Indexer::Indexer(fs::path folder, fs::path indexFile, folder_index::Log log,
                             std::function<void()> onNewFile)
    : m_folder(std::move(folder)), m_indexFile(std::move(indexFile)), m_log(std::move(log)),
      m_onNewFile(std::move(onNewFile)) {
    // Non-blocking, because run() reads it after every poll, also when nothing was written. If it
    // cannot be made, wake() does nothing and the loop sees the flags when poll returns for
    // another reason.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool created = false;
    try {
        m_writer = std::make_unique<folder_index::IndexWriter>(folder_index::openForWriting(
            m_indexFile, folder_index::folderKey(m_folder), m_log, created));
    } catch (const sqlite::SqliteError& e) {
        // No index can be kept there (no cache folder, no space...): one for this run only.
        m_temporary = std::make_unique<TemporaryIndexFile>("folder");
        m_log("cannot keep the index in " + m_indexFile.string() + " (" + e.what() +
              "); indexing into " + m_temporary->path().string() + " for this run");
        // Changed after the message, which still names the place given up.
        m_indexFile = m_temporary->path();
        m_writer = std::make_unique<folder_index::IndexWriter>(folder_index::openForWriting(
            m_indexFile, folder_index::folderKey(m_folder), m_log, created));
    }
    if (created) {
        Stats stats;
        try {
            // The result is dropped on purpose: the thread's own first pass is due at once, finds
            // what was committed here unchanged, and goes on with the rest. The deadline is looked
            // at between files, so one slow read can overrun it.
            pass(Clock::now() + firstPassBudget, stats);
        } catch (const std::exception& e) {
            m_log(std::string("indexing failed: ") + e.what());
        }
    }
    m_thread = std::thread([this] { run(); });
}

LyricIndex::Indexer::~Indexer() {
    // Set before the wake: the other way round, the loop could use up the wake, find m_stop still
    // false and poll again.
    m_stop = true;
    wake();
    if (m_thread.joinable())
        m_thread.join();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_writer.reset();
    m_temporary.reset();
}

void LyricIndex::Indexer::wake() {
    const std::uint64_t one = 1;
    // An eventfd adds up its writes, so several wakes before a poll end just that one. A write
    // refused because the counter is full loses nothing, as the descriptor is readable then.
    if (m_wakeFd >= 0) [[maybe_unused]]
        const auto n = ::write(m_wakeFd, &one, sizeof one);
}

void LyricIndex::Indexer::rebuild() {
    // Several readers reporting the same damage wake the thread once. The loop clears the flag
    // before it opens the new file, so a request made during the rebuild leads to another.
    if (!m_rebuild.exchange(true))
        wake();
}

void LyricIndex::Indexer::markCurrent(bool current) {
    std::lock_guard lock(m_currentMutex);
    m_current = current;
    if (current)
        m_currentChanged.notify_all();
}

bool LyricIndex::Indexer::waitUntilCurrent(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_currentMutex);
    // Returns at once when already current, and false on timeout. Current covers the events the
    // thread has read, not a change still waiting in the inotify queue.
    return m_currentChanged.wait_for(lock, timeout, [this] { return m_current; });
}

void LyricIndex::Indexer::openFile() {
    m_writer.reset();
    setAside(m_indexFile, m_log);
    bool created = false;
    m_writer = std::make_unique<folder_index::IndexWriter>(folder_index::openForWriting(
        m_indexFile, folder_index::folderKey(m_folder), m_log, created));
    // Moved before readers are told, so that a state they read from the old file no longer counts
    // as the latest.
    m_writes.fetch_add(1, std::memory_order_release);
    m_onNewFile();
}

void LyricIndex::Indexer::refresh(const std::string& name, const std::optional<KnownEntry>& known,
                                  Stats& stats) {
    const fs::path path = m_folder / name;
    const std::optional<folder_index::Seen> seen = folder_index::look(m_folder, name);
    if (!seen) {
        // A name with neither file nor entry needs nothing, such as a file made and deleted within
        // one gathering.
        if (known)
            m_writer->remove(name);
        return;
    }
    // An unreadable file is tried again even with the same stamp, since what stopped the read need
    // not have changed the file.
    if (known && known->stamp == seen->stamp && known->link == seen->link &&
        known->state != EntryState::Unreadable)
        return;

    FileRead read = readRegularFile(path, maxFileBytes);
    // The read's stamp is preferred because the file may change after the look: with A seen and B
    // read, the entry holds B beside B's content. A default stamp counts as none.
    KnownEntry entry{name, read.stamp == FileStamp{} ? seen->stamp : read.stamp, seen->link,
                     EntryState::NotASong};
    if (read.bytes) {
        if (const auto song = describeLrc(*read.bytes, name, read.why)) {
            entry.state = EntryState::Song;
            if (m_writer->putSong(entry, *song))
                return;
            entry.state = EntryState::NotASong;
            read.why = "too many songs whose titles start as this one's";
        }
    } else if (read.retry) {
        entry.state = EntryState::Unreadable;
        ++stats.unreadable;
    }
    // Reported once for each version of the file.
    if (!known || known->state != entry.state || known->stamp != entry.stamp)
        m_log("skipped " + path.string() + ": " + read.why);
    // Files that are no songs get an entry too, so that the next pass knows them by their stamp
    // and does not read them again.
    m_writer->putOther(entry);
}

// Walks two lists of names side by side, which works only while both are sorted as std::string
// compares. With b, c in the folder and a, c, d in the index: a is removed before b is added, c is
// compared, and d goes in the loop after the listing ends.
LyricIndex::Indexer::PassResult LyricIndex::Indexer::pass(Clock::time_point deadline,
                                                          Stats& stats) {
    std::string why;
    const std::optional<std::vector<std::string>> names = folder_index::listFolder(m_folder, why);
    if (!names) {
        // The index keeps what it had: a folder that cannot be read says nothing of its files.
        if (!m_folderFailureLogged)
            m_log("cannot read the folder " + m_folder.string() + ": " + why);
        m_folderFailureLogged = true;
        return PassResult::FolderUnreadable;
    }
    m_folderFailureLogged = false;

    const std::vector<KnownEntry> known = m_writer->entries();
    Batch batch(m_writer->db(), m_writes);
    std::size_t k = 0;
    for (const std::string& name : *names) {
        // Returning here skips the removal at the end, so entries beyond the name reached are not
        // taken for deleted files.
        if (m_stop || Clock::now() > deadline) {
            batch.commit();
            return PassResult::Stopped;
        }
        while (k < known.size() && known[k].name < name) {
            batch.step();
            m_writer->remove(known[k++].name);
        }
        if (k < known.size() && known[k].name == name) {
            // Most entries are unchanged: a stat, and no write.
            const std::optional<folder_index::Seen> seen = folder_index::look(m_folder, name);
            // The same test as in refresh, made here first so that an unchanged file does not open
            // a transaction.
            if (seen && seen->stamp == known[k].stamp && seen->link == known[k].link &&
                known[k].state != EntryState::Unreadable) {
                ++k;
                continue;
            }
            batch.step();
            refresh(name, known[k++], stats);
        } else {
            batch.step();
            refresh(name, std::nullopt, stats);
        }
    }
    for (; k < known.size(); ++k) {
        batch.step();
        m_writer->remove(known[k].name);
    }
    batch.commit();
    return PassResult::Done;
}

void LyricIndex::Indexer::refreshNames(std::vector<std::string> names, Stats& stats) {
    // A link follows its target, whose change names the target only.
    for (std::string& link : m_writer->linkNames())
        names.push_back(std::move(link));
    // A link may also have been reported by name; without duplicates it is refreshed once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    Batch batch(m_writer->db(), m_writes);
    for (const std::string& name : names) {
        batch.step();
        refresh(name, m_writer->find(name), stats);
    }
    batch.commit();
}

void LyricIndex::Indexer::run() {
    const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int watch = -1;
    bool passDue = true;
    bool folderRead = false; // the last pass went over the whole folder
    RetryDelay retryDelay;
    Clock::time_point passAt = Clock::now();
    const auto retryLater = [&] {
        passDue = true;
        passAt = Clock::now() + retryDelay.next();
    };
    std::set<std::string> changed;
    Clock::time_point changedAt;
    Clock::time_point mergeAt = Clock::time_point::max(); // max: no merge due
    std::array<char, 64 * 1024> events;

    std::string lastFailure; // logged once while it lasts
    const auto failed = [&](const std::exception& e) {
        if (e.what() != lastFailure)
            m_log(std::string("indexing failed: ") + e.what());
        lastFailure = e.what();
        // Safe to drop because retryLater makes a full pass due.
        changed.clear(); // the pass that comes again covers them
        retryLater();
    };

    while (!m_stop) {
        try {
            keepFile();
            if (m_rebuild.exchange(false)) {
                openFile();
                passDue = true;
                passAt = Clock::now();
            }
            if (notify >= 0 && watch < 0) {
                watch = ::inotify_add_watch(notify, m_folder.c_str(), watchedEvents);
                if (watch >= 0) // the pass after it sees what happened before it
                    passAt = Clock::now(), passDue = true;
            }
            Clock::time_point now = Clock::now();
            if (passDue && now >= passAt) {
                // Only this thread fills the set, after the poll below, so nothing is lost: events
                // that arrive during the pass wait in the inotify queue.
                changed.clear();
                Stats stats;
                const PassResult r = pass(Clock::time_point::max(), stats);
                // Without a deadline, only m_stop ends a pass early.
                if (r == PassResult::Stopped)
                    break;
                folderRead = r == PassResult::Done;
                passDue = false;
                if (!folderRead || stats.unreadable > 0) {
                    retryLater();
                } else {
                    retryDelay.succeeded();
                    if (watch < 0) // no notification: look again at a steady pace
                        passDue = true, passAt = Clock::now() + pollTime;
                }
                markCurrent(folderRead);
                mergeAt = Clock::now() + mergeDelay;
                lastFailure.clear();
                malloc_trim(0); // a first build's listing and reads leave the heap large
            }
            now = Clock::now();
            // Counted from the first change, so a steady stream cannot put it off: changes at 0,
            // 20 and 45 ms are indexed together from 50 ms on.
            if (!changed.empty() && now - changedAt >= gatherTime) {
                Stats stats;
                refreshNames({changed.begin(), changed.end()}, stats);
                changed.clear();
                // A pass already due keeps its time; another call would push it back.
                if (stats.unreadable > 0 && !passDue)
                    retryLater();
                markCurrent(folderRead);
                mergeAt = Clock::now() + mergeDelay;
            }
            now = Clock::now();
            if (now >= mergeAt && changed.empty() && !(passDue && now >= passAt)) {
                // Cleared first, so that a merge that throws is not tried again at once; the pass
                // that follows the failure sets a new time.
                mergeAt = Clock::time_point::max();
                m_writer->mergeGrams();
            }
        } catch (const sqlite::SqliteError& e) {
            if (leavePlace(e)) { // on at once in the new place
                passDue = true, passAt = Clock::now();
                continue;
            }
            // Set without a wake: the loop polls first, so a file damaged again and again is not
            // remade without pause.
            if (e.damaged())
                m_rebuild = true;
            failed(e);
        } catch (const std::exception& e) {
            failed(e);
        }

        const auto untilMs = [](Clock::time_point t) {
            // Rounded up: with 0.4 ms left, 0 would make poll return too early and the loop spin,
            // while 1 waits past the time.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
            return static_cast<int>(std::clamp<std::int64_t>(ms.count(), 0, 60'000));
        };
        int timeout = untilMs(Clock::now() + fileCheckTime);
        if (passDue)
            timeout = std::min(timeout, untilMs(passAt));
        const auto wakeAt = [&](Clock::time_point t) {
            timeout = timeout < 0 ? untilMs(t) : std::min(timeout, untilMs(t));
        };
        if (!changed.empty())
            wakeAt(changedAt + gatherTime);
        if (mergeAt != Clock::time_point::max())
            wakeAt(mergeAt);
        std::array<pollfd, 2> fds{pollfd{m_wakeFd, POLLIN, 0}, pollfd{notify, POLLIN, 0}};
        ::poll(fds.data(), notify >= 0 ? 2 : 1, timeout);
        std::uint64_t count = 0;
        // Resets the counter; left unread, it would make every later poll return at once.
        [[maybe_unused]] const auto n = ::read(m_wakeFd, &count, sizeof count);
        if (notify < 0)
            continue;
        for (;;) {
            const ssize_t got = ::read(notify, events.data(), events.size());
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events.data() + at);
                // Events vary in length: a fixed header, then len bytes of padded name, with len 0
                // for events about the folder itself.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    // The queue overflowed and names were lost, so only a full pass can find the
                    // changes.
                    passDue = true, passAt = Clock::now();
                } else if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    // A moved folder would still be watched at its new place, so its watch is
                    // removed; after IN_IGNORED the kernel has already done so. The IN_IGNORED
                    // that the removal causes is drained by this same loop, before a new watch is
                    // added.
                    if (watch >= 0 && !(e->mask & IN_IGNORED))
                        ::inotify_rm_watch(notify, watch);
                    watch = -1;
                    passDue = true, passAt = Clock::now();
                } else if (e->len > 0 && isLrcName(e->name)) {
                    if (changed.empty())
                        changedAt = Clock::now();
                    changed.insert(e->name);
                    // Makes waitUntilCurrent wait until this change is indexed.
                    markCurrent(false);
                }
            }
        }
    }
    if (notify >= 0)
        ::close(notify);
}

} // namespace yuesheng::service
