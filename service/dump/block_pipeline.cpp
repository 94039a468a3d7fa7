/*
 * Compresses blocks on worker threads and hands them back in the order of submission. submit()
 * numbers a block and queues it; a worker compresses and checks it outside the lock, then files
 * the result in m_done under that number. take() removes results from m_taken upward and stops at
 * the first gap, so a block finished early waits for those before it. One condition variable wakes
 * workers, submit() and take() alike, each testing its own condition.
 */
#include "dump/block_pipeline.h"

#include "dump/store_file.h"

namespace yuesheng::service {

bool decompressesTo(ZstdDecompressor& d, std::string_view frame, std::string_view content,
                    std::string& room) {
    // Into the room of the frames before: a string made for each was zeroed first.
    d.decompress(frame, room, maxBlockBytes);
    return room == content;
}

BlockPipeline::BlockPipeline(std::shared_ptr<const ZstdDictionary> dictionary, std::size_t workers)
    : m_dictionary(dictionary), m_own(dictionary) {
    for (std::size_t i = 0; i < workers; ++i)
        m_workers.emplace_back([this] { work(); });
}

BlockPipeline::~BlockPipeline() {
    {
        // Set under the lock, or a worker that has just found nothing to do could miss the notice
        // and sleep on, and join() would never return.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread& t : m_workers)
        t.join();
}

BlockPipeline::Result BlockPipeline::compress(Check& check, Job& job) {
    Result r;
    r.block.ids = std::move(job.ids);
    try {
        r.block.frame = check.compress.compress(job.entries);
        if (!decompressesTo(check.decompress, r.block.frame, job.entries, check.back))
            r.error = "a block did not decompress to what it was made of";
    } catch (const ZstdError& e) {
        // Kept as text, since an exception leaving a worker thread would end the process; take()
        // throws it when the block's turn comes.
        r.error = e.what();
    }
    return r;
}

void BlockPipeline::work() {
    Check check(m_dictionary);
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
        if (m_stop)
            return; // what is queued is dropped: a next import makes it again
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        Result r = compress(check, job);
        lock.lock();
        m_done.emplace(job.sequence, std::move(r));
        m_changed.notify_all();
    }
}

void BlockPipeline::submit(std::string entries, std::vector<std::int64_t> ids) {
    Job job{0, std::move(entries), std::move(ids)};
    std::unique_lock lock(m_mutex);
    job.sequence = m_submitted++;
    if (m_workers.empty()) {
        m_done.emplace(job.sequence, compress(m_own, job));
        return;
    }
    m_jobs.push_back(std::move(job));
    m_changed.notify_all();
    // Deep enough for the compressors to go on while the caller commits what it took.
    m_changed.wait(lock, [&] {
        // Blocks queued or being compressed: with 10 submitted, 4 taken and 3 done, 3 are left.
        // With two workers the caller waits above 64.
        return m_submitted - m_taken - m_done.size() <= queuedPerWorker * m_workers.size();
    });
}

std::vector<BlockPipeline::Block> BlockPipeline::take(bool all) {
    std::vector<Block> out;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (all)
            m_changed.wait(lock,
                           [&] { return m_taken == m_submitted || m_done.contains(m_taken); });
        const auto next = m_done.find(m_taken);
        if (next == m_done.end())
            break;
        if (!next->second.error.empty())
            throw ZstdError(next->second.error);
        out.push_back(std::move(next->second.block));
        m_done.erase(next);
        ++m_taken;
    }
    m_changed.notify_all();
    return out;
}

} // namespace yuesheng::service
