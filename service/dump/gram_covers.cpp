/*
 * Shrinks the stored lists of common 2-grams by leaving out the tracks that the lists of common
 * trigrams already reach. writeCovers takes its candidates from counts, marks the ids the trigrams
 * hold, and keeps the remainder where that costs fewer bytes. coversRow and coveringTrigrams are
 * the two directions of one encoding, so a change to one needs the same change in the other. The
 * loop over the 2-grams only reads postings and gathers the new rows in memory; fillPostings puts
 * them in place at the end.
 */
#include "dump/gram_covers.h"

#include "dump/dump_postings.h"
#include "dump/posting_codec.h"
#include "dump/posting_pages.h"

#include <map>
#include <unordered_set>

namespace yuesheng::service {

namespace {

// Where each character of a key begins, and its end.
std::vector<std::size_t> characterStarts(std::string_view key) {
    std::vector<std::size_t> at;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the others are starts: "aéb" is 61
    // C3 A9 62 and gives 0, 1, 3, then 4 for the end.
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
        // Counted as writeCovers counts the residual's rows (bytes, key, 8), so that the two sums
        // can be compared.
        list.bytes += bytes.size() + key.size() + 8;
    }
}

} // namespace

std::size_t gramCharacters(std::string_view key) {
    // The end that characterStarts appends is not a character, so an empty key counts 0.
    return characterStarts(key).size() - 1;
}

std::string coversRow(std::string_view gram, const std::vector<std::string>& trigrams) {
    std::string row;
    for (const std::string& t : trigrams) {
        // A trigram that both begins and ends with the gram, as "aaa" does for "aa", is taken as
        // beginning with it; either form gives the same key back.
        const bool first = !t.starts_with(gram); // "Xab"
        const std::string_view third = first ? std::string_view(t).substr(0, t.size() - gram.size())
                                             : std::string_view(t).substr(gram.size());
        // For "ab", the trigram "abc" gives the bytes 01 63 and "xab" gives 81 78. A UTF-8
        // character has at most four bytes, so its length stays clear of the 0x80 bit.
        row += static_cast<char>(third.size() | (first ? 0x80 : 0));
        row += third;
    }
    return row;
}

std::vector<std::string> coveringTrigrams(std::string_view gram, std::string_view row) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < row.size();) {
        const auto head = static_cast<unsigned char>(row[at++]);
        // Held to the bytes that are left, so that a row cut short gives a shorter key and not a
        // read past its end.
        const std::size_t n = std::min<std::size_t>(head & 0x7F, row.size() - at);
        const std::string_view third = row.substr(at, n);
        at += n;
        out.push_back((head & 0x80) ? std::string(third) + std::string(gram)
                                    : std::string(gram) + std::string(third));
    }
    return out;
}

void writeCovers(sqlite::Database& index, std::int64_t lastId,
                 const std::function<void(const std::string&)>& log) {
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
        // Three characters give four entries: for "abc" at[1] is 1 and at[2] is 2, which makes
        // "ab" and "bc".
        const std::string first = t.substr(0, at[2]), last = t.substr(at[1]);
        if (twos.contains(first))
            covers[first].push_back(t);
        // "aaa" begins and ends with "aa"; without the first test it would be listed twice as a
        // cover of it.
        if (last != first && twos.contains(last))
            covers[last].push_back(t);
    }

    sqlite::Statement rows =
        index.prepare("SELECT ids FROM postings WHERE token = ?1 ORDER BY last");
    // Of each id, the last 2-gram whose covers hold it: no clearing between 2-grams.
    std::vector<std::uint32_t> coveredBy;
    StoredList whole, cover;
    std::vector<std::int64_t> residual;
    // The residual rows of each 2-gram cut down.
    std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> cut;
    sqlite::Statement putCovers = index.prepare("INSERT INTO covers VALUES (?1, ?2)");
    std::size_t before = 0, after = 0;
    std::uint32_t number = 0;
    for (const auto& [gram, trigrams] : covers) {
        if (trigrams.size() > maxCovers || done.contains(gram))
            continue;
        // Counted up before its first use, because 0 in coveredBy means that no 2-gram has marked
        // the id.
        ++number;
        for (const std::string& t : trigrams) {
            readList(rows, t, cover);
            for (const std::int64_t id : cover.ids) {
                const auto i = static_cast<std::size_t>(id);
                // Grown by a quarter more than needed, so that rising ids do not resize it each
                // time: id 1000 makes 1251 entries.
                if (i >= coveredBy.size())
                    coveredBy.resize(i + 1 + i / 4, 0);
                coveredBy[i] = number;
            }
        }
        readList(rows, gram, whole);
        residual.clear();
        for (const std::int64_t id : whole.ids)
            if (static_cast<std::size_t>(id) >= coveredBy.size() ||
                coveredBy[static_cast<std::size_t>(id)] != number)
                residual.push_back(id);
        auto kept = listRows(residual, lastId);
        const std::string row = coversRow(gram, trigrams);
        std::size_t bytes = row.size() + gram.size() + 4;
        for (const auto& [last, b] : kept)
            bytes += b.size() + gram.size() + 8;
        // A tie keeps the whole list as well. No covers row is written then, so a later call would
        // weigh this 2-gram again.
        if (bytes >= whole.bytes)
            continue;
        // The covers row goes in now but the residual only with fillPostings, so both must lie in
        // one transaction: the covers row alone would mark the 2-gram as done with its list still
        // whole.
        putCovers.bindBlob(1, gram).bindBlob(2, row).run();
        putCovers.reset();
        cut.emplace(gram, std::move(kept));
        before += whole.bytes;
        after += bytes;
    }
    // The table written again in key order, the residuals in place of the whole lists, its
    // rows cut to fill its pages.
    fillPostings(index, cut, lastId);
    log("index: " + std::to_string(cut.size()) + " of " + std::to_string(twos.size()) +
        " common 2-grams kept as their residual: " + std::to_string(after) + " bytes of " +
        std::to_string(before));
}

} // namespace yuesheng::service
