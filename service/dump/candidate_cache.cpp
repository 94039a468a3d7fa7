/*
 * Packs a track's texts into one string and keeps such records in separately locked parts, chosen
 * by id. Each part remembers the write count its records belong to, which find() and put() compare
 * with the caller's. A part moves to a newer count only when a put() for one of its own ids brings
 * it, so parts may differ for a while.
 */
#include "dump/candidate_cache.h"

#include "dump/track_table.h"

namespace yuesheng::service {

namespace {

// Beside the forms themselves: the cache's list and hash nodes, the shared pointer's block
// and the heap's bookkeeping.
constexpr std::size_t keptBytes = 112;

} // namespace

CandidateForms::CandidateForms(std::int64_t id, const TrackForms& forms, std::string_view album,
                               std::string_view foldedAlbum, double duration, std::int64_t bits)
    : m_id(id), m_duration(duration), m_bits(bits) {
    // In the order of the numbers that title() to foldedAlbum() pass to part().
    const std::array<std::string_view, 6> parts = {forms.title(),        forms.singer(),
                                                   forms.foldedTitle(),  forms.foldedSinger(),
                                                   album,                foldedAlbum};
    std::size_t size = 0;
    for (const std::string_view p : parts)
        size += p.size();
    m_text.reserve(size);
    std::size_t i = 0;
    for (const std::string_view p : parts) {
        m_text += p;
        // Texts "ab" and "c" end at 2 and 3, so part(1) is the one byte from 2.
        m_end[i++] = static_cast<std::uint32_t>(m_text.size());
    }
}

CandidateCache::CandidateCache(std::size_t budgetBytes) : m_partBudget(budgetBytes / parts) {
    for (std::size_t i = 0; i < parts; ++i)
        m_parts.push_back(std::make_unique<Part>());
}

std::shared_ptr<const CandidateForms> CandidateCache::find(std::int64_t written, std::int64_t id) {
    Part& p = partOf(id);
    std::lock_guard lock(p.mutex);
    if (written != p.written)
        return nullptr;
    const auto* hit = p.cache->find(id);
    return hit ? *hit : nullptr;
}

void CandidateCache::put(std::int64_t written, std::shared_ptr<const CandidateForms> forms) {
    const std::int64_t id = forms->id();
    const std::size_t cost = keptBytes + forms->bytes();
    Part& p = partOf(id);
    std::lock_guard lock(p.mutex);
    if (written < p.written)
        return; // read before a write the cache has seen
    if (written > p.written) {
        // Drops all the part held; a first put() at count 0 comes here too, as written starts at
        // -1.
        p.cache.emplace(m_partBudget);
        p.written = written;
    }
    p.cache->put(id, std::move(forms), cost);
}

} // namespace yuesheng::service
