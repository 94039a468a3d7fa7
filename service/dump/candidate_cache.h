#pragma once
// What a search compares and answers of a store's track, kept by track id for all readers:
// a search asked again (or one whose candidates another search read) finds its candidates
// here, some hundred bytes each, where the cache of blocks (track_table.h) keeps some KiB a
// block for a candidate or two of it. For one count of the store's writes to its tracks
// (meta "tracks_written"), as that cache: a read at another count finds nothing here, and a
// put at a later one clears it first.
//
// Thread-safe.

#include "store/bounded_cache.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

class TrackForms;

/// A candidate's texts as a search needs them (TrackForms, the album as stored and folded),
/// its duration and flags.
class CandidateForms {
  public:
    CandidateForms(std::int64_t id, const TrackForms& forms, std::string_view album,
                   std::string_view foldedAlbum, double duration, std::int64_t bits);
    std::int64_t id() const { return m_id; }
    std::string_view title() const { return part(0); }
    std::string_view singer() const { return part(1); }
    std::string_view foldedTitle() const { return part(2); }
    std::string_view foldedSinger() const { return part(3); }
    std::string_view album() const { return part(4); } ///< as stored: repaired when answered
    std::string_view foldedAlbum() const { return part(5); }
    double duration() const { return m_duration; }
    std::int64_t bits() const { return m_bits; }
    /// What it holds, beside what the cache holds for it.
    std::size_t bytes() const { return sizeof *this + m_text.capacity(); }

  private:
    std::string_view part(std::size_t i) const {
        const std::size_t from = i ? m_end[i - 1] : 0;
        return std::string_view(m_text).substr(from, m_end[i] - from);
    }
    std::int64_t m_id;
    double m_duration;
    std::int64_t m_bits;
    std::string m_text; // the six, one after the other
    std::array<std::uint32_t, 6> m_end{};
};

class CandidateCache {
  public:
    explicit CandidateCache(std::size_t budgetBytes);
    /// The forms kept for id at written, or null.
    std::shared_ptr<const CandidateForms> find(std::int64_t written, std::int64_t id);
    void put(std::int64_t written, std::shared_ptr<const CandidateForms> forms);

  private:
    // Parts by id, each with a lock and a share of the budget: many readers look up a few
    // hundred ids each at once.
    static constexpr std::size_t parts = 8;
    struct Part {
        std::mutex mutex; // guards cache, written
        std::optional<BoundedCache<std::int64_t, std::shared_ptr<const CandidateForms>>> cache;
        std::int64_t written = -1;
    };
    Part& partOf(std::int64_t id) { return *m_parts[static_cast<std::uint64_t>(id) % parts]; }
    std::vector<std::unique_ptr<Part>> m_parts;
    std::size_t m_partBudget;
};

} // namespace yuesheng::service
