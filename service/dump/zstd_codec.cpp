/*
 * Compresses and decompresses the compact store's frames with zstd against one shared,
 * pre-digested dictionary. A dictionary is trained from samples, digested once for each direction,
 * and then referenced by compressor and decompressor contexts, which hold it through a shared
 * pointer so that it outlives them. A decompressor reads a frame in one of three ways: whole, in
 * steps appended to a string, or block by block into the caller's room. All three use the same
 * context, so beginning one ends whichever was under way. Failures of zstd surface as ZstdError.
 */
#include "dump/zstd_codec.h"

#include <zdict.h>
// ZSTD_createCDict_advanced: parameters for small frames.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace yuesheng::service {

namespace {

// zstd returns sizes and error codes in the same std::size_t, so a result must pass through here
// before it is used as a length.
std::size_t checked(std::size_t rc, const char* what) {
    if (ZSTD_isError(rc))
        throw ZstdError(std::string(what) + ": " + ZSTD_getErrorName(rc));
    return rc;
}

// The content size the frame declares, within maxBytes.
std::size_t contentSize(std::string_view frame, std::size_t maxBytes, ZstdFrames frames) {
    // A nonzero answer covers both an error and a header cut short, where zstd returns the bytes
    // it would need. Skippable frames are refused too, as they carry no content.
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader_advanced(&header, frame.data(), frame.size(),
                                     frames == ZstdFrames::Bare ? ZSTD_f_zstd1_magicless
                                                                : ZSTD_f_zstd1) != 0 ||
        header.frameType != ZSTD_frame || header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
        header.frameContentSize > maxBytes)
        throw ZstdError("a damaged block");
    return static_cast<std::size_t>(header.frameContentSize);
}

} // namespace

std::string trainDictionary(const std::vector<std::string>& samples, std::size_t maxBytes) {
    // ZDICT takes the samples as one run of bytes plus a list of lengths, so both must stay in the
    // same order. Too few samples, or none, come back as an error and throw below.
    std::string all;
    std::vector<std::size_t> sizes;
    for (const std::string& s : samples) {
        all += s;
        sizes.push_back(s.size());
    }
    std::string dict(maxBytes, '\0');
    const std::size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), all.data(), sizes.data(),
                                                static_cast<unsigned>(sizes.size()));
    if (ZDICT_isError(n))
        throw ZstdError(std::string("cannot train a dictionary: ") + ZDICT_getErrorName(n));
    dict.resize(n);
    return dict;
}

ZstdDictionary::ZstdDictionary(std::string bytes, int level, std::size_t sourceBytes,
                               ZstdSearch search)
    : m_bytes(std::move(bytes)), m_attached(search.attached) {
    // any() does not look at attached, so a search that sets only that takes the plain branch, and
    // the flag acts later in the compressor. With only hashLog given and sourceBytes 0, the
    // parameters are the level's for 513 bytes with that one field replaced.
    if (sourceBytes || search.any()) {
        // 513: the source size ZSTD_createCDict assumes when none is given.
        ZSTD_compressionParameters p =
            ZSTD_getCParams(level, sourceBytes ? sourceBytes : 513, m_bytes.size());
        const auto keep = [](unsigned& field, unsigned given) {
            if (given)
                field = given;
        };
        // Set apart from the others because the field is an enum, to which keep's unsigned
        // reference cannot bind.
        if (search.strategy)
            p.strategy = static_cast<ZSTD_strategy>(search.strategy);
        keep(p.hashLog, search.hashLog);
        keep(p.chainLog, search.chainLog);
        keep(p.searchLog, search.searchLog);
        keep(p.minMatch, search.minMatch);
        keep(p.targetLength, search.targetLength);
        // Checked before anything is allocated, so the throw has nothing to free.
        if (ZSTD_isError(ZSTD_checkCParams(p)))
            throw ZstdError("zstd's search parameters out of range");
        m_compress = ZSTD_createCDict_advanced(m_bytes.data(), m_bytes.size(), ZSTD_dlm_byCopy,
                                               ZSTD_dct_auto, p, ZSTD_defaultCMem);
    } else {
        m_compress = ZSTD_createCDict(m_bytes.data(), m_bytes.size(), level);
    }
    m_decompress = ZSTD_createDDict(m_bytes.data(), m_bytes.size());
    if (!m_compress || !m_decompress) {
        // The destructor does not run when a constructor throws, so whichever half was made is
        // freed here; zstd's free functions accept null.
        ZSTD_freeCDict(m_compress);
        ZSTD_freeDDict(m_decompress);
        throw ZstdError("cannot load the dictionary");
    }
}

ZstdDictionary::~ZstdDictionary() {
    ZSTD_freeCDict(m_compress);
    ZSTD_freeDDict(m_decompress);
}

ZstdCompressor::ZstdCompressor(std::shared_ptr<const ZstdDictionary> dictionary,
                               std::size_t subBlock, ZstdFrames frames)
    : m_dictionary(std::move(dictionary)), m_ctx(ZSTD_createCCtx()) {
    if (!m_ctx)
        throw ZstdError("out of memory for a zstd context");
    const auto set = [&](ZSTD_cParameter p, int v) {
        return !ZSTD_isError(ZSTD_CCtx_setParameter(m_ctx, p, v));
    };
    // The zstd blocks' content bounded by zstd itself, in one call over the whole frame,
    // where a stream flushed every subBlock bytes copied the content into its window first.
    const bool bare = frames == ZstdFrames::Bare;
    // These settings stay with the context and hold for every later frame. The dictionary is
    // referenced, not copied. Bare frames carry no dictionary id, so zstd cannot notice by it that
    // a reader uses another dictionary.
    if (ZSTD_isError(ZSTD_CCtx_refCDict(m_ctx, m_dictionary->m_compress)) ||
        (subBlock && !set(ZSTD_c_maxBlockSize, static_cast<int>(subBlock))) ||
        (bare && (!set(ZSTD_c_format, ZSTD_f_zstd1_magicless) || !set(ZSTD_c_dictIDFlag, 0))) ||
        ((bare || m_dictionary->m_attached) &&
         !set(ZSTD_c_forceAttachDict, ZSTD_dictForceAttach))) {
        ZSTD_freeCCtx(m_ctx);
        throw ZstdError("cannot set up a zstd context");
    }
}

ZstdCompressor::~ZstdCompressor() {
    ZSTD_freeCCtx(m_ctx);
}

std::string ZstdCompressor::compress(std::string_view data) {
    // Into room kept from frame to frame, then copied at its size: a string of the bound's
    // size, zeroed for each frame, cost more than the copy (a frame is a third of it).
    const std::size_t bound = ZSTD_compressBound(data.size());
    // The room only grows, to the largest bound met so far; at that size zstd cannot run out of
    // output space.
    if (m_room.size() < bound)
        m_room.resize(bound);
    const std::size_t n =
        checked(ZSTD_compress2(m_ctx, m_room.data(), m_room.size(), data.data(), data.size()),
                "cannot compress");
    return m_room.substr(0, n);
}

ZstdDecompressor::ZstdDecompressor(std::shared_ptr<const ZstdDictionary> dictionary,
                                   ZstdFrames frames)
    : m_dictionary(std::move(dictionary)), m_ctx(ZSTD_createDCtx()), m_frames(frames) {
    if (!m_ctx)
        throw ZstdError("out of memory for a zstd context");
    // The format must match the one the frames were written in, as a magicless frame does not say
    // what it is.
    if (frames == ZstdFrames::Bare &&
        ZSTD_isError(ZSTD_DCtx_setParameter(m_ctx, ZSTD_d_format, ZSTD_f_zstd1_magicless))) {
        ZSTD_freeDCtx(m_ctx);
        throw ZstdError("cannot set up a zstd context");
    }
}

ZstdDecompressor::~ZstdDecompressor() {
    ZSTD_freeDCtx(m_ctx);
}

void ZstdDecompressor::decompress(std::string_view frame, std::string& out, std::size_t maxBytes) {
    m_frame = {};
    // The declared size is checked against maxBytes before the allocation, so a damaged header
    // cannot ask for more than that.
    out.resize(contentSize(frame, maxBytes, m_frames));
    const std::size_t n =
        checked(ZSTD_decompress_usingDDict(m_ctx, out.data(), out.size(), frame.data(),
                                           frame.size(), m_dictionary->m_decompress),
                "cannot decompress a block");
    out.resize(n);
}

void ZstdDecompressor::start(std::string_view frame, std::size_t maxBytes) {
    m_frame = {};
    m_size = contentSize(frame, maxBytes, m_frames);
    // Resets only the session, which keeps the format set in the constructor; zstd refuses a new
    // dictionary in the middle of a frame, so this comes first.
    checked(ZSTD_DCtx_reset(m_ctx, ZSTD_reset_session_only), "cannot decompress a block");
    checked(ZSTD_DCtx_refDDict(m_ctx, m_dictionary->m_decompress), "cannot use the dictionary");
    // Only a view is kept, and it is set after the steps that can throw.
    m_frame = frame;
    m_frameAt = 0;
    m_written = 0;
}

bool ZstdDecompressor::next(std::string& out, std::size_t step) {
    // With 20000 bytes of content and a step of 8192, the calls append 8192, 8192 and 3616 bytes,
    // and the third already answers false. So out may have grown even when the answer is false;
    // empty content answers false at once.
    if (m_written == m_size)
        return false;
    // Less room than the whole content: zstd then decodes only the blocks it needs for
    // the room given, into its own window, rather than the whole frame at once.
    const std::size_t want = std::min(step, m_size - m_written);
    const std::size_t from = out.size();
    out.resize(from + want);
    ZSTD_outBuffer o{out.data() + from, want, 0};
    ZSTD_inBuffer in{m_frame.data(), m_frame.size(), m_frameAt};
    // One call may fill only part of the room, so it repeats until the piece is complete.
    while (o.pos < o.size) {
        const std::size_t before = o.pos + in.pos;
        const std::size_t rc =
            checked(ZSTD_decompressStream(m_ctx, &o, &in), "cannot decompress a block");
        // Either the frame ended before its declared size, or neither input nor output moved, as
        // with a truncated frame, which would otherwise loop forever. Out keeps just the bytes
        // really decoded.
        if ((rc == 0 && o.pos < o.size) || o.pos + in.pos == before) {
            out.resize(from + o.pos);
            m_frame = {};
            throw ZstdError("a damaged block");
        }
    }
    m_frameAt = in.pos;
    m_written += o.pos;
    return m_written < m_size;
}

std::size_t ZstdDecompressor::declaredSize(std::string_view head, std::size_t maxBytes) const {
    return contentSize(head, maxBytes, m_frames);
}

void ZstdDecompressor::startInPlace(char* room, std::size_t roomBytes) {
    m_frame = {};
    // Starts zstd's bufferless mode, in which later blocks copy matches straight from content
    // already in the room: it must not move or change until the frame ends.
    checked(ZSTD_decompressBegin_usingDDict(m_ctx, m_dictionary->m_decompress),
            "cannot use the dictionary");
    m_room = room;
    m_roomBytes = roomBytes;
    m_written = 0;
}

std::size_t ZstdDecompressor::wanted() const {
    return ZSTD_nextSrcSizeToDecompress(m_ctx);
}

std::size_t ZstdDecompressor::give(std::string_view bytes) {
    // The bytes must be as many as wanted() just said. Headers add no content, so the total can
    // stay the same over several calls, for example 0, 0, then 8192 after a first full block. A
    // failed call leaves the total unchanged.
    m_written += checked(ZSTD_decompressContinue(m_ctx, m_room + m_written, m_roomBytes - m_written,
                                                 bytes.data(), bytes.size()),
                         "cannot decompress a block");
    return m_written;
}

} // namespace yuesheng::service
