#pragma once
// The import's blocks compressed on worker threads: each block is compressed against the
// dictionary and decompressed again to check that it gives back its entries, and the
// blocks come back in the order they were given, so that the store keeps that order.

#include "dump/zstd_codec.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace yuesheng::service {

/// Whether frame decompresses to content, into room (kept from a call to the next).
/// ZstdError when it does not decompress.
bool decompressesTo(ZstdDecompressor& d, std::string_view frame, std::string_view content,
                    std::string& room);

class BlockPipeline {
  public:
    struct Block {
        std::string frame;
        std::vector<std::int64_t> ids; ///< the tracks whose entries it holds
    };

    /// workers: threads that compress (0: submit() compresses itself).
    BlockPipeline(std::shared_ptr<const ZstdDictionary> dictionary, std::size_t workers);
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    /// Blocks queued for each worker at most (some 64 KiB each).
    static constexpr std::size_t queuedPerWorker = 32;

    /// Queues a block's entries; waits while queuedPerWorker blocks a worker are queued.
    void submit(std::string entries, std::vector<std::int64_t> ids);
    /// The compressed blocks that come next in order and are done; with all, every block
    /// submitted. Throws ZstdError when a block did not give back its entries.
    std::vector<Block> take(bool all);

  private:
    struct Job {
        std::uint64_t sequence;
        std::string entries;
        std::vector<std::int64_t> ids;
    };
    // Compressed and checked; error empty when it gave back its entries.
    struct Result {
        Block block;
        std::string error;
    };
    // A compressing thread's own.
    struct Check {
        explicit Check(const std::shared_ptr<const ZstdDictionary>& d)
            : compress(d), decompress(d) {}
        ZstdCompressor compress;
        ZstdDecompressor decompress;
        std::string back; // the last block decompressed
    };
    Result compress(Check& check, Job& job);
    void work();

    std::shared_ptr<const ZstdDictionary> m_dictionary;
    Check m_own;
    std::mutex m_mutex; // guards what follows
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;
    std::map<std::uint64_t, Result> m_done;
    std::uint64_t m_submitted = 0, m_taken = 0;
    bool m_stop = false;
    std::vector<std::thread> m_workers;
};

} // namespace yuesheng::service
