#pragma once
// The runs of the import's index build (import_index.h) as they are made: batches of
// tracks folded on threads into their (gram key, id) and (exact key, id) pairs, one part
// a thread, then sorted and written as a run's files (index_runs.h). Track ids are taken
// below 2^32, as the lyrics step takes them.

#include "dump/index_folding.h"
#include "dump/index_runs.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace yuesheng::service {

class RunMaker {
  public:
    /// threads: that fold, sort and write (this one among them).
    explicit RunMaker(std::size_t threads);

    /// The tracks' pairs, to the run being made; tracks in id order, after those before.
    void fold(const std::vector<NamedTrack>& tracks);
    /// The pairs folded since the last run written as the run `name` in folder (each file
    /// synced, then named), and let go.
    void write(const std::filesystem::path& folder, const std::string& name);

    // What one thread gathers of the run being made: its grams each once, in the order
    // first met, and a (gram, id) pair as the gram's number and the id in one word, in the
    // order folded (ids ascending); sorted by counting the pairs of each gram.
    struct Part {
        std::vector<index_runs::GramKey> keys;
        // Open addressing, each key with its number + 1 (0: an empty slot).
        struct Slot {
            index_runs::GramKey key;
            std::uint32_t number = 0;
        };
        std::vector<Slot> slots;
        std::vector<std::uint64_t> pairs;                         // number << 32 | id
        std::vector<std::pair<std::int64_t, std::int64_t>> exact; // (key, id)
        // Made by sort(): the keys in order, where each one's ids begin in ids, and the ids.
        std::vector<index_runs::GramKey> sorted;
        std::vector<std::size_t> begins;
        std::vector<std::uint32_t> ids;
        std::vector<std::size_t> hashes; // add()'s, kept for its memory

        /// A track's grams, each once.
        void add(const std::vector<index_runs::GramKey>& grams, std::uint32_t id);
        void sort();
        void clear();
    };

  private:
    std::vector<Part> m_parts;
};

} // namespace yuesheng::service
