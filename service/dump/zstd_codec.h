#pragma once
// zstd with a dictionary, for the compact store's blocks: the dictionary is trained once
// at import on a sample of what the blocks hold, kept in the store, and every block is a
// frame compressed against it.
//
// A frame is made of zstd blocks of about subBlockBytes compressed each, so that a reader
// can decompress it no further than the entry it wants (ZstdDecompressor::start, next).
//
// Threads: a ZstdDictionary is shared by any number of threads; a ZstdCompressor or a
// ZstdDecompressor belongs to one thread at a time.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;
struct ZSTD_CDict_s;
struct ZSTD_DDict_s;

namespace yuesheng::service {

/// The content a frame's zstd blocks hold each (about 2 KB compressed): a reader then
/// decompresses a frame no further than the block that ends the entry it wants, where a
/// frame of one block would have to be decompressed whole for any entry.
inline constexpr std::size_t subBlockBytes = 8192;

/// Whole: frames as zstd makes them. Bare: without the magic number and the dictionary's
/// id, which frames of a store's own tables need not repeat (8 bytes of a frame of some
/// hundreds), read only as bare frames; and compressed against the dictionary's tables
/// where they are, not a copy of them made for each frame (a quarter less time for a frame
/// of some hundreds of bytes).
enum class ZstdFrames { Whole, Bare };

class ZstdError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// zstd's own dictionary builder over the samples; at most maxBytes. Throws ZstdError
/// when the samples are too few or too small to train on.
std::string trainDictionary(const std::vector<std::string>& samples, std::size_t maxBytes);

/// zstd's match search in place of what its level chooses, each 0 for the level's own
/// (zstd's names; strategy: 1 fast to 9 btultra2).
struct ZstdSearch {
    unsigned strategy = 0, hashLog = 0, chainLog = 0, searchLog = 0, minMatch = 0, targetLength = 0;
    /// The dictionary's tables searched where they are, beside the frame's own, rather than
    /// copied into the context for each frame: for frames of tens of KiB, whose copy of
    /// tables of 1 MiB zstd makes by default, a tenth of their time.
    bool attached = false;
    bool any() const {
        return strategy || hashLog || chainLog || searchLog || minMatch || targetLength;
    }
};

/// A trained dictionary, digested for compression at one level and for decompression.
class ZstdDictionary {
  public:
    /// sourceBytes: about how large what is compressed is, when it is small (0: unknown);
    /// without it, a frame of a few KiB at a high level costs the clearing of tables made
    /// for MiBs.
    ZstdDictionary(std::string bytes, int level, std::size_t sourceBytes = 0,
                   ZstdSearch search = {});
    ~ZstdDictionary();
    ZstdDictionary(const ZstdDictionary&) = delete;
    ZstdDictionary& operator=(const ZstdDictionary&) = delete;

    const std::string& bytes() const { return m_bytes; }

  private:
    friend class ZstdCompressor;
    friend class ZstdDecompressor;
    std::string m_bytes;
    bool m_attached;
    ZSTD_CDict_s* m_compress = nullptr;
    ZSTD_DDict_s* m_decompress = nullptr;
};

class ZstdCompressor {
  public:
    /// subBlock: the content of each of a frame's zstd blocks but the last, 1 KiB at least
    /// (0: as zstd chooses, up to 128 KB a block).
    explicit ZstdCompressor(std::shared_ptr<const ZstdDictionary> dictionary,
                            std::size_t subBlock = subBlockBytes,
                            ZstdFrames frames = ZstdFrames::Whole);
    ~ZstdCompressor();
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;

    std::string compress(std::string_view data);

  private:
    std::shared_ptr<const ZstdDictionary> m_dictionary;
    ZSTD_CCtx_s* m_ctx;
    std::string m_room; // compress()'s output before it is copied out
};

class ZstdDecompressor {
  public:
    explicit ZstdDecompressor(std::shared_ptr<const ZstdDictionary> dictionary,
                              ZstdFrames frames = ZstdFrames::Whole);
    ~ZstdDecompressor();
    ZstdDecompressor(const ZstdDecompressor&) = delete;
    ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;

    /// The frame's content into out (cleared first); ZstdError when it is damaged or
    /// larger than maxBytes.
    void decompress(std::string_view frame, std::string& out, std::size_t maxBytes);

    /// Begins to read the frame a piece at a time (frame must outlive the reading; a
    /// decompress() between ends it); ZstdError when its size is unknown or past maxBytes.
    void start(std::string_view frame, std::size_t maxBytes);
    /// Appends about step more bytes of the started frame's content to out; false once the
    /// content is all out. ZstdError when the frame is damaged.
    bool next(std::string& out, std::size_t step);

    /// The content size a frame's first bytes declare (ZSTD_FRAMEHEADERSIZE_MAX of them are
    /// enough, or the whole frame when shorter); ZstdError when unknown or past maxBytes.
    std::size_t declaredSize(std::string_view head, std::size_t maxBytes) const;
    /// Begins to read a frame a piece at a time, each of its zstd blocks decoded straight
    /// into its place in room of the caller's that holds the whole declared content: the
    /// frame's bytes are asked no further than the blocks decoded need (wanted, give).
    void startInPlace(char* room, std::size_t roomBytes);
    /// The bytes of the frame give() needs next: 0 once the frame has ended.
    std::size_t wanted() const;
    /// The next wanted() bytes of the frame; answers the bytes of content they added at the
    /// room's end so far. ZstdError when the frame is damaged.
    std::size_t give(std::string_view bytes);

  private:
    std::shared_ptr<const ZstdDictionary> m_dictionary;
    ZSTD_DCtx_s* m_ctx;
    ZstdFrames m_frames;
    std::string_view m_frame;  // the one started
    std::size_t m_frameAt = 0; // of it read so far
    std::size_t m_size = 0;    // its content's
    std::size_t m_written = 0; // of its content given out so far
    char* m_room = nullptr;    // startInPlace's
    std::size_t m_roomBytes = 0;
};

} // namespace yuesheng::service
