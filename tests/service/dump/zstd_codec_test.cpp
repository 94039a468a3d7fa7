// The blocks' codec: any content comes back from its frame, whole or read a piece at a time,
// through one compressor and one decompressor used for frame after frame (they keep room
// from one to the next), whatever the search that made it, and the import's check refuses a
// frame of other content.

#include "dump/block_pipeline.h"
#include "dump/store_import.h"
#include "dump/zstd_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace yuesheng::service {
namespace {

std::string lyricsLike(std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < bytes)
        s += "[0" + std::to_string(rng() % 10) + ":" + std::to_string(10 + rng() % 50) +
             ".00] la la line " + std::to_string(rng() % 300) + " of the song\n";
    s.resize(bytes);
    return s;
}

std::string noise(std::size_t bytes) {
    std::mt19937 rng(7);
    std::string s(bytes, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::shared_ptr<const ZstdDictionary>
dictionary(ZstdSearch search = {.strategy = 3, .searchLog = 1, .minMatch = 5}) {
    std::vector<std::string> samples;
    for (unsigned i = 0; i < 200; ++i)
        samples.push_back(lyricsLike(1500, i));
    return std::make_shared<ZstdDictionary>(trainDictionary(samples, 8 * 1024), 6, 0, search);
}

// The searches frames are made with: the import's, with its dictionary attached, and others.
struct Search {
    std::string name;
    ZstdSearch search;
};
std::vector<Search> searches() {
    return {{"the import's", ImportOptions{}.search},
            {"greedy, the dictionary copied", {.strategy = 3, .searchLog = 1, .minMatch = 5}},
            {"the level's own", {}}};
}

struct Shape {
    std::string name;
    std::string content;
};

// Largest first: a frame after it must not keep anything of the room it left.
std::vector<Shape> shapes() {
    return {{"a block at 64 KiB and a little more", lyricsLike((64 << 10) + 300, 1)},
            {"incompressible bytes", noise(40000)},
            {"one entry", lyricsLike(700, 2)},
            {"empty", ""}};
}

TEST(ZstdCodec, EveryShapeComesBackThroughContextsUsedFrameAfterFrame) {
    for (const Search& search : searches()) {
        const auto dict = dictionary(search.search);
        for (const ZstdFrames frames : {ZstdFrames::Whole, ZstdFrames::Bare})
            for (const std::size_t subBlock : {subBlockBytes, std::size_t{0}}) {
                ZstdCompressor compress(dict, subBlock, frames);
                ZstdDecompressor whole(dict, frames), pieces(dict, frames), inPlace(dict, frames);
                for (int round = 0; round < 2; ++round)
                    for (const Shape& s : shapes()) {
                        SCOPED_TRACE(search.name + ", " + s.name +
                                     (frames == ZstdFrames::Bare ? ", bare" : ", whole") +
                                     (subBlock ? ", zstd blocks of 8 KiB" : ", one zstd block"));
                        const std::string frame = compress.compress(s.content);
                        EXPECT_LE(frame.size(), s.content.size() + 64);
                        std::string back = "what a frame before left";
                        whole.decompress(frame, back, 1 << 20);
                        EXPECT_EQ(back, s.content);
                        std::string read;
                        pieces.start(frame, 1 << 20);
                        while (pieces.next(read, 3000)) {
                        }
                        EXPECT_EQ(read, s.content);
                        // Its zstd blocks one at a time straight into their place, the frame
                        // given no further than each asks.
                        ASSERT_EQ(inPlace.declaredSize(frame.substr(0, 18), 1 << 20),
                                  s.content.size());
                        std::string room(s.content.size(), '\0');
                        inPlace.startInPlace(room.data(), room.size());
                        std::size_t at = 0, written = 0;
                        while (const std::size_t n = inPlace.wanted()) {
                            ASSERT_LE(at + n, frame.size());
                            written = inPlace.give(std::string_view(frame).substr(at, n));
                            at += n;
                        }
                        EXPECT_EQ(at, frame.size());
                        EXPECT_EQ(written, s.content.size());
                        EXPECT_EQ(room, s.content);
                    }
            }
    }
}

TEST(ZstdCodec, TheImportsCheckRefusesAFrameOfOtherContent) {
    const auto dict = dictionary(ImportOptions{}.search);
    ZstdCompressor compress(dict);
    ZstdDecompressor d(dict);
    const std::string content = lyricsLike((64 << 10) + 300, 1);
    const std::string frame = compress.compress(content);
    std::string room;
    ASSERT_TRUE(decompressesTo(d, frame, content, room));
    // The room holds the content now: what a frame gives back must still be all compared.
    struct Row {
        std::string name;
        std::string frame;
    };
    std::string changed = content;
    changed[40000] ^= 1;
    for (const Row& r : {Row{"the first half of it", compress.compress(content.substr(0, 32768))},
                         Row{"one byte changed", compress.compress(changed)},
                         Row{"empty", compress.compress("")}}) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(decompressesTo(d, r.frame, content, room));
        ASSERT_TRUE(decompressesTo(d, frame, content, room));
    }
    EXPECT_THROW(decompressesTo(d, frame.substr(0, frame.size() / 2), content, room), ZstdError);
}

} // namespace
} // namespace yuesheng::service
