// Reading a compact store's lyrics out of its blocks: every entry comes back whatever the
// order it is asked in, from a frame of many zstd blocks (read no further than the entry)
// or of one (the stores made before), through a cache that readers share or none; and
// from frames made with a search of the import's own in place of the level's.

#include "dump/block_reader.h"
#include "dump/store_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace yuesheng::service {
namespace {

struct Block {
    std::string entries;
    std::vector<std::pair<std::int64_t, TrackLyrics>> tracks;
};

// Lyrics of several shapes and sizes, a few of them longer than a step of the reading.
Block sampleBlock(std::size_t tracks) {
    std::mt19937 rng(23);
    Block b;
    for (std::size_t i = 0; i < tracks; ++i) {
        std::string plain, synced;
        const std::size_t lines = 5 + rng() % (i % 17 == 0 ? 400 : 40);
        for (std::size_t l = 0; l < lines; ++l) {
            const std::string line = "line " + std::to_string(rng() % 1000) + " of song " +
                                     std::to_string(i) + (l % 5 == 4 ? "" : " la la");
            char tag[16];
            std::snprintf(tag, sizeof tag, "[%02zu:%02zu.%02zu] ", l / 20, l * 3 % 60, l % 100);
            plain += (l ? "\n" : "") + line;
            synced += (l ? "\n" : "") + std::string(tag) + line;
        }
        TrackLyrics lyrics;
        if (i % 7 != 3)
            lyrics.plain = plain;
        if (i % 5 != 1)
            lyrics.synced = i % 11 == 0 ? synced + " (edited)" : synced;
        const auto id = static_cast<std::int64_t>(1000 + i * 3);
        appendEntry(b.entries, id, lyrics, LyricsForms::Ours);
        b.tracks.emplace_back(id, std::move(lyrics));
    }
    return b;
}

std::shared_ptr<const ZstdDictionary> sampleDictionary() {
    std::vector<std::string> samples;
    const Block b = sampleBlock(400);
    for (std::size_t at = 0; at + 2000 <= b.entries.size(); at += 2000)
        samples.push_back(b.entries.substr(at, 2000));
    return std::make_shared<ZstdDictionary>(trainDictionary(samples, 16 * 1024), 6);
}

TEST(BlockReader, EveryEntryComesBackInAnyOrderFromEitherKindOfFrame) {
    const auto dictionary = sampleDictionary();
    const Block block = sampleBlock(250);
    ASSERT_GT(block.entries.size(), 60u * 1024);
    struct Frame {
        std::string name;
        std::size_t subBlock;
    };
    for (const Frame& f : {Frame{"zstd blocks of about 2 KB", subBlockBytes},
                           Frame{"one zstd block, as stores made before", 0}}) {
        const std::string frame = ZstdCompressor(dictionary, f.subBlock).compress(block.entries);
        std::vector<std::int64_t> inOrder;
        for (const auto& [id, lyrics] : block.tracks)
            inOrder.push_back(id);
        std::vector<std::int64_t> backwards(inOrder.rbegin(), inOrder.rend()), shuffled = inOrder;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
        struct Order {
            std::string name;
            const std::vector<std::int64_t>& ids;
        };
        for (const Order& o : {Order{"in order", inOrder}, Order{"backwards", backwards},
                               Order{"shuffled", shuffled}}) {
            for (const bool cached : {false, true}) {
                SCOPED_TRACE(f.name + ", " + o.name + (cached ? ", two readers, one cache" : ""));
                const auto cache = cached ? std::make_shared<BlockCache>(1 << 20) : nullptr;
                BlockReader one(dictionary, cache), other(dictionary, cache);
                int asked = 0;
                const auto data = [&] {
                    ++asked;
                    return std::string_view(frame);
                };
                for (std::size_t i = 0; i < o.ids.size(); ++i) {
                    const std::int64_t id = o.ids[i];
                    const auto expected =
                        std::find_if(block.tracks.begin(), block.tracks.end(),
                                     [&](const auto& t) { return t.first == id; });
                    ASSERT_EQ((i % 3 ? one : other).lyrics(4, data, id), expected->second) << id;
                    // Between the entries, ids the block does not hold.
                    ASSERT_EQ(one.lyrics(4, data, id + 1), std::nullopt);
                }
                // Each reader starts on the frame at most once.
                EXPECT_LE(asked, 2);
                // The second read of the block was kept, and read to its end: a third reader
                // finds every entry in the cache.
                if (cached) {
                    BlockReader third(dictionary, cache);
                    for (const auto& [id, lyrics] : block.tracks)
                        ASSERT_EQ(third.lyrics(4, data, id), lyrics) << id;
                    EXPECT_LE(asked, 2);
                }
            }
        }
    }
}

// The frame of a block as a store's blob is read: a piece at a time, each piece counted.
struct CountedPieces final : FramePieces {
    explicit CountedPieces(const std::string& f) : frame(f) {}
    std::size_t size() override { return frame.size(); }
    void read(std::size_t at, std::size_t n, char* to) override {
        ASSERT_LE(at + n, frame.size());
        EXPECT_EQ(at, upTo) << "read in order, each byte once";
        frame.copy(to, n, at);
        upTo = at + n;
    }
    const std::string& frame;
    std::size_t upTo = 0;
};

TEST(BlockReader, AnEntryNearTheStartIsReadWithoutTheRestOfTheBlock) {
    const auto dictionary = sampleDictionary();
    const Block block = sampleBlock(250);
    const std::string frame = ZstdCompressor(dictionary).compress(block.entries);
    const auto cache = std::make_shared<BlockCache>(1 << 20);
    // The first read of a block is not kept: most blocks are read once.
    CountedPieces first(frame);
    EXPECT_EQ(BlockReader(dictionary, cache).lyrics(9, first, block.tracks[2].first),
              block.tracks[2].second);
    EXPECT_FALSE(cache->find(9));
    EXPECT_LT(first.upTo, frame.size() / 4);

    // The second is, as far as it went; and it read no more of the frame than the first.
    BlockReader reader(dictionary, cache);
    CountedPieces second(frame);
    EXPECT_EQ(reader.lyrics(9, second, block.tracks[2].first), block.tracks[2].second);
    EXPECT_EQ(second.upTo, first.upTo);
    const auto data = [&] { return std::string_view(frame); };
    const std::shared_ptr<const BlockPrefix> read = cache->find(9);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->whole);
    EXPECT_LT(read->content.size(), block.entries.size() / 4);
    EXPECT_EQ(read->content, block.entries.substr(0, read->content.size()));

    // An id past every entry reads the block to its end, and the cache keeps it whole.
    EXPECT_EQ(reader.lyrics(9, data, 1), std::nullopt);
    ASSERT_TRUE(cache->find(9));
    EXPECT_TRUE(cache->find(9)->whole);
    EXPECT_EQ(cache->find(9)->content, block.entries);
}

TEST(BlockReader, ADamagedFrameIsAnErrorAndTheNextBlockIsReadWell) {
    const auto dictionary = sampleDictionary();
    const Block block = sampleBlock(250);
    const std::string frame = ZstdCompressor(dictionary).compress(block.entries);
    struct Row {
        std::string name;
        std::string frame;
    };
    for (const Row& r :
         {Row{"cut short", frame.substr(0, frame.size() * 2 / 3)}, Row{"no frame", "not zstd"}}) {
        SCOPED_TRACE(r.name);
        BlockReader reader(dictionary, std::make_shared<BlockCache>(1 << 20));
        const std::int64_t last = block.tracks.back().first;
        EXPECT_THROW(reader.lyrics(
                         1, [&] { return std::string_view(r.frame); }, last),
                     std::runtime_error);
        EXPECT_EQ(reader.lyrics(
                      2, [&] { return std::string_view(frame); }, last),
                  block.tracks.back().second);
    }
}

TEST(BlockReader, AFrameMadeWithASearchOfItsOwnIsReadAsAnyOther) {
    std::vector<std::string> samples;
    const Block block = sampleBlock(250);
    for (std::size_t at = 0; at + 2000 <= block.entries.size(); at += 2000)
        samples.push_back(block.entries.substr(at, 2000));
    const std::string trained = trainDictionary(samples, 16 * 1024);
    const auto frameOf = [&](const ZstdSearch& search) {
        return ZstdCompressor(std::make_shared<ZstdDictionary>(trained, 6, 0, search))
            .compress(block.entries);
    };
    const std::string levels = frameOf({});
    struct Row {
        std::string name;
        ZstdSearch search;
    };
    for (const Row& r : {Row{"greedy over 5 bytes, one step deep", {3, 0, 0, 1, 5, 0}},
                         Row{"the level's strategy over 6 bytes", {0, 0, 0, 0, 6, 0}},
                         Row{"smaller tables", {0, 14, 14, 0, 0, 0}}}) {
        SCOPED_TRACE(r.name);
        const std::string frame = frameOf(r.search);
        EXPECT_NE(frame, levels); // the search given is the one used
        BlockReader reader(std::make_shared<ZstdDictionary>(trained, 6), nullptr);
        for (const auto& [id, lyrics] : block.tracks)
            ASSERT_EQ(reader.lyrics(
                          1, [&] { return std::string_view(frame); }, id),
                      lyrics);
    }
    EXPECT_THROW(frameOf({10, 0, 0, 0, 0, 0}), ZstdError); // no such strategy
}

} // namespace
} // namespace yuesheng::service
