#include "dump/gram_covers.h"

#include "dump/dump_postings.h"
#include "dump/posting_codec.h"
#include "dump/posting_pages.h"

#include <deque>
#include <future>
#include <map>
#include <unordered_set>

namespace yuesheng::service {

namespace {

// Where each character of a key begins, and its end.
std::vector<std::size_t> characterStarts(std::string_view key) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < key.size(); ++i)
        if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80)
            at.push_back(i);
    at.push_back(key.size());
    return at;
}

// A list's ids and the bytes of its rows (each with its key and last id, as a row costs).
struct StoredList {
    std::vector<std::int64_t> ids;
    std::size_t bytes = 0;
};

void readList(sqlite::Statement& rows, const std::string& key, StoredList& list) {
    const sqlite::Done done(rows);
    list.ids.clear();
    list.bytes = 0;
    std::vector<std::int64_t> row;
    rows.bindBlob(1, key);
    while (rows.step()) {
        const std::string_view bytes = rows.columnView(0);
        decodeInto(bytes, row);
        list.ids.insert(list.ids.end(), row.begin(), row.end());
        list.bytes += bytes.size() + key.size() + 8;
    }
}

// One 2-gram's residual, and whether it pays to keep it in place of the whole list.
struct Residual {
    bool pays = false;
    std::string row; // of covers
    std::vector<std::pair<std::int64_t, std::string>> kept;
    std::size_t whole = 0, bytes = 0; // of the whole list's rows, and of what is kept
};

// Makes residuals from the lists it reads on its connection, one 2-gram after another.
class ResidualMaker {
  public:
    explicit ResidualMaker(sqlite::Database& db)
        : m_rows(db.prepare("SELECT ids FROM postings WHERE token = ?1 ORDER BY last")) {}

    Residual make(const std::string& gram, const std::vector<std::string>& trigrams,
                  std::int64_t lastId) {
        // Of each id, the last 2-gram whose covers hold it: no clearing between 2-grams
        // but once in 255, a byte an id.
        if (++m_number == 0) {
            std::fill(m_coveredBy.begin(), m_coveredBy.end(), std::uint8_t{0});
            m_number = 1;
        }
        for (const std::string& t : trigrams) {
            readList(m_rows, t, m_cover);
            for (const std::int64_t id : m_cover.ids) {
                const auto i = static_cast<std::size_t>(id);
                if (i >= m_coveredBy.size())
                    m_coveredBy.resize(i + 1 + i / 4, 0);
                m_coveredBy[i] = m_number;
            }
        }
        readList(m_rows, gram, m_whole);
        m_residual.clear();
        for (const std::int64_t id : m_whole.ids)
            if (static_cast<std::size_t>(id) >= m_coveredBy.size() ||
                m_coveredBy[static_cast<std::size_t>(id)] != m_number)
                m_residual.push_back(id);
        Residual r;
        r.kept = listRows(m_residual, lastId);
        r.row = coversRow(gram, trigrams);
        r.bytes = r.row.size() + gram.size() + 4;
        for (const auto& [last, b] : r.kept)
            r.bytes += b.size() + gram.size() + 8;
        r.whole = m_whole.bytes;
        r.pays = r.bytes < r.whole;
        return r;
    }

  private:
    sqlite::Statement m_rows;
    std::vector<std::uint8_t> m_coveredBy;
    std::uint8_t m_number = 0;
    StoredList m_whole, m_cover;
    std::vector<std::int64_t> m_residual;
};

// The file of db's main schema; empty for one in memory or temporary.
std::string fileOf(sqlite::Database& db) {
    sqlite::Statement st = db.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
    return st.step() ? st.columnText(0) : std::string();
}

} // namespace

std::size_t gramCharacters(std::string_view key) {
    return characterStarts(key).size() - 1;
}

std::string coversRow(std::string_view gram, const std::vector<std::string>& trigrams) {
    std::string row;
    for (const std::string& t : trigrams) {
        const bool first = !t.starts_with(gram); // "Xab"
        const std::string_view third = first ? std::string_view(t).substr(0, t.size() - gram.size())
                                             : std::string_view(t).substr(gram.size());
        row += static_cast<char>(third.size() | (first ? 0x80 : 0));
        row += third;
    }
    return row;
}

std::vector<std::string> coveringTrigrams(std::string_view gram, std::string_view row) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < row.size();) {
        const auto head = static_cast<unsigned char>(row[at++]);
        const std::size_t n = std::min<std::size_t>(head & 0x7F, row.size() - at);
        const std::string_view third = row.substr(at, n);
        at += n;
        out.push_back((head & 0x80) ? std::string(third) + std::string(gram)
                                    : std::string(gram) + std::string(third));
    }
    return out;
}

void writeCovers(sqlite::Database& index, std::int64_t lastId,
                 const std::function<void(const std::string&)>& log, std::size_t threads) {
    // Of each common 2-gram, the common trigrams that begin or end with it.
    std::unordered_set<std::string> twos, done;
    std::vector<std::string> threes;
    {
        sqlite::Statement all = index.prepare("SELECT token FROM counts");
        while (all.step()) {
            std::string key(all.columnView(0));
            const std::size_t n = gramCharacters(key);
            if (n == 2)
                twos.insert(std::move(key));
            else if (n == 3)
                threes.push_back(std::move(key));
        }
        sqlite::Statement covered = index.prepare("SELECT token FROM covers");
        while (covered.step())
            done.emplace(covered.columnView(0));
    }
    std::map<std::string, std::vector<std::string>> covers;
    for (const std::string& t : threes) {
        const std::vector<std::size_t> at = characterStarts(t);
        const std::string first = t.substr(0, at[2]), last = t.substr(at[1]);
        if (twos.contains(first))
            covers[first].push_back(t);
        if (last != first && twos.contains(last))
            covers[last].push_back(t);
    }

    std::vector<const std::pair<const std::string, std::vector<std::string>>*> todo;
    for (const auto& c : covers)
        if (c.second.size() <= maxCovers && !done.contains(c.first))
            todo.push_back(&c);
    // The residuals made on as many threads, each reading on a connection of its own (the
    // lists as the build committed them), in blocks of 2-grams a few ahead of the one
    // written, which this thread writes in key order.
    const std::string file = fileOf(index);
    const std::size_t workers = file.empty() ? 1 : std::max<std::size_t>(threads, 1);
    std::vector<sqlite::Database> readers;
    std::vector<ResidualMaker> makers;
    if (workers == 1)
        makers.emplace_back(index);
    for (std::size_t w = 0; workers > 1 && w < workers; ++w)
        readers.emplace_back(file, sqlite::OpenMode::ReadOnly);
    for (sqlite::Database& r : readers)
        makers.emplace_back(r);
    const std::size_t block = std::max<std::size_t>(1, todo.size() / (workers * 16));
    const auto makeBlock = [&](std::size_t from, ResidualMaker& maker) {
        std::vector<Residual> made;
        for (std::size_t i = from; i < std::min(todo.size(), from + block); ++i)
            made.push_back(maker.make(todo[i]->first, todo[i]->second, lastId));
        return made;
    };
    // The residual rows of each 2-gram cut down.
    std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> cut;
    sqlite::Statement putCovers = index.prepare("INSERT INTO covers VALUES (?1, ?2)");
    std::size_t before = 0, after = 0;
    std::deque<std::future<std::vector<Residual>>> ahead;
    std::size_t asked = 0; // blocks
    for (std::size_t from = 0; from < todo.size(); from += block) {
        for (; asked * block < todo.size() && ahead.size() < workers; ++asked)
            ahead.push_back(std::async(workers > 1 ? std::launch::async : std::launch::deferred,
                                       makeBlock, asked * block,
                                       std::ref(makers[asked % workers])));
        std::vector<Residual> made = ahead.front().get();
        ahead.pop_front();
        for (std::size_t j = 0; j < made.size(); ++j) {
            Residual& r = made[j];
            if (!r.pays)
                continue;
            const std::string& gram = todo[from + j]->first;
            putCovers.bindBlob(1, gram).bindBlob(2, r.row).run();
            putCovers.reset();
            cut.emplace(gram, std::move(r.kept));
            before += r.whole;
            after += r.bytes;
        }
    }
    // The table written again in key order, the residuals in place of the whole lists, its
    // rows cut to fill its pages.
    fillPostings(index, cut, lastId);
    log("index: " + std::to_string(cut.size()) + " of " + std::to_string(twos.size()) +
        " common 2-grams kept as their residual: " + std::to_string(after) + " bytes of " +
        std::to_string(before));
}

} // namespace yuesheng::service
