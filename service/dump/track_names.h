#pragma once
// The names a compact store keeps once, apart from its blocks of tracks (track_pack.h): its
// artists and its albums, each told in a block by its number.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

/// A store's artists (or albums) kept once, numbered from 1 in the order they were added,
/// each artist with the lyrics block of one of its tracks (none, and for an album: -1).
/// Found by name only when numbered: a reader needs no more than the names by number.
class TrackNames {
  public:
    explicit TrackNames(bool numbered = true) : m_numbered(numbered) {}
    std::size_t size() const { return m_size; }
    std::string_view name(std::size_t k) const {
        const Entry& e = m_entryAt[k - 1];
        return {m_textAt + e.start, e.length};
    }
    std::int64_t block(std::size_t k) const { return m_entryAt[k - 1].block; }
    /// The number of name, or 0; std::logic_error unless numbered.
    std::size_t find(std::string_view name) const;
    /// Room for n names in all, without growing on the way there.
    void reserve(std::size_t n);
    /// Adds name (not yet kept) as the next number, which it answers; not once settled.
    std::size_t add(std::string_view name, std::int64_t block);
    /// Sets the block of name k, which has none yet; not once settled.
    void setBlock(std::size_t k, std::int64_t block);
    /// The same names, numbered.
    TrackNames numbered() const;
    /// Moves what it holds onto huge pages where the system gives them: every search reads
    /// the names at random, and on pages of 4 KiB each read would miss the TLB too.
    void settle();

  private:
    // One piece a name: a track's read reaches its block and its name's place at once.
    struct Entry {
        std::int64_t block;
        std::uint32_t start, length;
    };
    struct Unmap {
        std::size_t bytes;
        void operator()(void* p) const;
    };
    bool m_numbered;
    // What the names are read from: m_entries and m_text (which keep their data when
    // moved), or m_settled.
    const Entry* m_entryAt = nullptr;
    const char* m_textAt = nullptr;
    std::size_t m_size = 0;
    std::vector<char> m_text; // the names, one after the other
    std::vector<Entry> m_entries;
    std::unique_ptr<void, Unmap> m_settled{nullptr, Unmap{0}};
    // When numbered: open addressing over the names kept, each slot the high half of its
    // name's hash and its number (0: empty), a power of two of them, at most half full. A
    // look reads the name itself only where the halves agree, and makes no string.
    std::vector<std::uint64_t> m_slots;
    void index(std::size_t k, std::uint64_t hash);
    void grow(std::size_t slots);
};

/// A piece of names (from from to to, not including it) as a store keeps it: varint count,
/// then for each its block (zigzag) and its length, varints, then the names.
std::string packNames(const TrackNames& names, std::size_t from, std::size_t to);
/// Adds the names of a piece packNames made; std::runtime_error when it is damaged.
void unpackNames(std::string_view content, TrackNames& names);

} // namespace yuesheng::service
