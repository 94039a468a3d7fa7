/*
 * Lends readers to calls under one mutex, while opening, waking and closing them happen with it
 * released. lend takes the newest idle reader, opens one, or queues; the Loan's destructor leads
 * to giveBack, which passes the reader to the first waiter or back to m_idle. m_opened counts idle
 * and lent readers and those being opened. A call queues only when no reader is idle, and a reader
 * becomes idle only when nobody queues, so the two lists are not filled at once.
 */
#include "store/reader_pool.h"

#include <algorithm>
#include <exception>
#include <malloc.h>
#include <utility>

namespace yuesheng::service {

ReaderPoolBase::ReaderPoolBase(ReaderPoolOptions options, Open open)
    : m_options(options), m_open(std::move(open)) {
    if (m_options.idleTime.count() > 0)
        m_closer = std::thread([this] { closeIdle(); });
}

ReaderPoolBase::~ReaderPoolBase() {
    {
        // Set under the lock, so that closeIdle either sees the flag before it waits or is already
        // waiting when the notification comes.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    if (m_closer.joinable())
        m_closer.join();
}

void ReaderPoolBase::reset() {
    // Declared before the lock, so destroyed after it: the readers close with the mutex free.
    std::vector<Slot> closing;
    std::lock_guard lock(m_mutex);
    ++m_generation;
    m_opened -= m_idle.size();
    closing.swap(m_idle);
}

// The emptied m_pool keeps the moved-from loan from giving the reader back a second time.
ReaderPoolBase::Loan::Loan(Loan&& other) noexcept
    : m_pool(std::exchange(other.m_pool, nullptr)), m_slot(std::move(other.m_slot)) {}

ReaderPoolBase::Loan::~Loan() {
    if (m_pool)
        m_pool->giveBack(std::move(m_slot));
}

std::optional<ReaderPoolBase::Slot> ReaderPoolBase::waitInLine(std::unique_lock<std::mutex>& lock) {
    Waiter w;
    // The queue points into this stack frame. Whoever serves the waiter takes it off the queue and
    // notifies with the lock held, so the frame outlives both uses.
    m_waiting.push_back(&w);
    w.wake.wait(lock, [&] { return w.handed || w.mayOpen; });
    return std::move(w.handed);
}

ReaderPoolBase::Loan ReaderPoolBase::lend() {
    std::unique_lock lock(m_mutex);
    std::optional<Slot> slot;
    if (m_waiting.empty() && !m_idle.empty()) {
        slot = std::move(m_idle.back());
        m_idle.pop_back();
    } else if (!m_waiting.empty() || m_opened == m_options.maxReaders) {
        slot = waitInLine(lock);
    }
    while (!slot) {
        // Counted before the lock is let go, so that other calls see the place taken while m_open
        // runs.
        ++m_opened;
        // Read before opening: if reset comes meanwhile, the reader carries the old number and
        // giveBack closes it.
        const std::uint64_t generation = m_generation;
        lock.unlock();
        try {
            return Loan(*this, Slot{m_open(), generation, {}, false});
        } catch (const std::exception& e) {
            lock.lock();
            // The 1 is this call's own place. placeFreed hands it on to a waiter, which no
            // returning reader would wake.
            if (m_opened == 1) { // no other reader to wait for
                placeFreed();
                throw;
            }
            // No place freed: the next one to open would most likely fail alike.
            --m_opened;
            if (m_options.openFailed) {
                lock.unlock();
                m_options.openFailed(e);
                lock.lock();
            }
            if (!m_idle.empty()) { // given back meanwhile
                slot = std::move(m_idle.back());
                m_idle.pop_back();
            } else {
                slot = waitInLine(lock);
            }
        } catch (...) {
            lock.lock();
            placeFreed();
            throw;
        }
    }
    // The slot has left m_idle, so this call alone holds it and can wake it without the lock.
    if (slot->resting) {
        lock.unlock();
        try {
            slot->reader->wake();
        } catch (...) {
            slot.reset(); // closed before the lock is taken again
            lock.lock();
            placeFreed();
            throw;
        }
        slot->resting = false;
    }
    return Loan(*this, std::move(*slot));
}

void ReaderPoolBase::giveBack(Slot slot) {
    std::unique_ptr<PooledReader> closing; // closed once the lock is let go
    std::lock_guard lock(m_mutex);
    if (slot.generation != m_generation) {
        closing = std::move(slot.reader);
        placeFreed();
        return;
    }
    if (m_waiting.empty()) {
        slot.idleSince = std::chrono::steady_clock::now();
        m_idle.push_back(std::move(slot));
        return;
    }
    // Straight to the one waiting longest: a call that comes later does not pass it.
    Waiter* next = m_waiting.front();
    m_waiting.pop_front();
    // m_opened stays the same, as the reader just changes hands.
    next->handed = std::move(slot);
    next->wake.notify_one();
}

// Needs m_mutex held. The count drops even when a waiter is woken, because that waiter counts
// itself in again in lend.
void ReaderPoolBase::placeFreed() {
    --m_opened;
    if (m_waiting.empty())
        return;
    m_waiting.front()->mayOpen = true;
    m_waiting.front()->wake.notify_one();
    m_waiting.pop_front();
}

void ReaderPoolBase::closeIdle() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        m_stopped.wait_for(lock, m_options.idleTime / 4);
        const auto cutoff = std::chrono::steady_clock::now() - m_options.idleTime;
        // Lent from the back and given back at the end: the front has been idle longest.
        auto end = std::find_if(m_idle.begin(), m_idle.end(),
                                [&](const Slot& s) { return s.idleSince > cutoff; });
        bool rested = false;
        // With three idle, three opened and all past the cutoff, two close and the newest rests.
        // Were four opened, one would be lent and all three would close.
        if (end == m_idle.end() && end != m_idle.begin() && m_idle.size() == m_opened) {
            --end; // the newest stays
            if (!end->resting) {
                try {
                    end->reader->rest();
                    end->resting = true;
                    rested = true;
                } catch (const std::exception&) {
                    ++end; // closed with the others
                }
            }
        }
        std::vector<Slot> closing(std::make_move_iterator(m_idle.begin()),
                                  std::make_move_iterator(end));
        m_idle.erase(m_idle.begin(), end);
        m_opened -= closing.size();
        // rested is true just in the pass that put the reader to rest, so later passes over it do
        // not trim again.
        const bool quiet = rested && m_idle.size() == m_opened;
        lock.unlock();
        closing.clear();
        if (quiet && m_options.trimHeapAtRest)
            malloc_trim(0);
        lock.lock();
    }
}

} // namespace yuesheng::service
