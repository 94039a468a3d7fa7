#pragma once
// The runs of the import's index build (import_index.h) as they are made: batches of
// tracks folded on threads into their (gram key, id) and (exact key, id) pairs, one part
// a thread, then sorted and written as a run's files (index_runs.h).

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
    void fold(const std::vector<TrackNames>& tracks);
    /// The pairs folded since the last run written as the run `name` in folder (each file
    /// synced, then named), and let go.
    void write(const std::filesystem::path& folder, const std::string& name);

    struct Pair {
        index_runs::GramKey key;
        std::int64_t id;
        bool operator<(const Pair& o) const {
            if (key.hi != o.key.hi)
                return key.hi < o.key.hi;
            return key.lo != o.key.lo ? key.lo < o.key.lo : id < o.id;
        }
    };
    // What one thread gathers of the run being made.
    struct Part {
        std::vector<Pair> grams;
        std::vector<std::pair<std::int64_t, std::int64_t>> exact; // (key, id)
    };

  private:
    std::vector<Part> m_parts;
};

} // namespace yuesheng::service
