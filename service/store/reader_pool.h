#pragma once
// The reading connections of a SQLite store, each with its prepared statements, lent to
// one call at a time. At most maxReaders are open; a call beyond them waits, and the
// one waiting longest is served first (a reader given back goes straight to it). With an
// idle time, readers that have not been lent for that long are closed, all but the newest
// when none is in use: that one is put to rest (PooledReader::rest) and woken when it is
// lent again, so that a search still finds a reader when no file descriptor is left.
// A reader that cannot be opened while others are open (no descriptor left, a file gone
// for a while) makes the call wait for one of those instead: only a call that finds no
// reader at all gets the failure.
//
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace yuesheng::service {

/// A store's reading connection as the pool holds it.
class PooledReader {
  public:
    virtual ~PooledReader() = default;
    /// Lets go of what an idle connection holds (a mapping, caches). May throw: the
    /// reader is then closed.
    virtual void rest() {}
    /// Takes back what rest() let go, before the reader is lent again. May throw: the
    /// reader is then closed and the call that wanted it gets the exception.
    virtual void wake() {}
};

struct ReaderPoolOptions {
    std::size_t maxReaders = 16;
    /// Zero: readers stay open. Else the idle rule above, checked four times a period.
    std::chrono::milliseconds idleTime{0};
    /// Gives the heap's free pages back to the system (malloc_trim) once the last reader
    /// is put to rest: what a busy while of searches left there. Not while calls run, as
    /// a trim holds each heap's lock while it works.
    bool trimHeapAtRest = false;
    /// Told each failure to open a reader that a wait for another reader answers (on the
    /// calling thread, no lock held): the store may look into why.
    std::function<void(const std::exception&)> openFailed{};
};

/// The pool itself, of PooledReader; ReaderPool<Reader> is what a store holds.
class ReaderPoolBase {
  public:
    using Open = std::function<std::unique_ptr<PooledReader>()>;

    ReaderPoolBase(ReaderPoolOptions options, Open open);
    ~ReaderPoolBase();
    ReaderPoolBase(const ReaderPoolBase&) = delete;
    ReaderPoolBase& operator=(const ReaderPoolBase&) = delete;

    /// Readers open now are not lent again: the idle ones are closed at once, the others
    /// when they are given back. For a store whose file was replaced.
    void reset();

  protected:
    struct Slot {
        std::unique_ptr<PooledReader> reader;
        std::uint64_t generation = 0;
        std::chrono::steady_clock::time_point idleSince;
        bool resting = false;
    };
    /// A reader for the time of one call; given back when destroyed.
    class Loan {
      public:
        Loan(ReaderPoolBase& pool, Slot slot) : m_pool(&pool), m_slot(std::move(slot)) {}
        Loan(Loan&& other) noexcept;
        Loan& operator=(Loan&&) = delete;
        ~Loan();
        PooledReader& reader() const { return *m_slot.reader; }

      private:
        ReaderPoolBase* m_pool;
        Slot m_slot;
    };
    /// Throws what opening or waking a reader throws.
    Loan lend();

  private:
    struct Waiter {
        std::condition_variable wake;
        std::optional<Slot> handed;
        bool mayOpen = false; // a place came free
    };
    /// Waits in line for a reader handed over (or a place to open one: nullopt).
    std::optional<Slot> waitInLine(std::unique_lock<std::mutex>& lock);
    void giveBack(Slot slot);
    /// A reader was closed or could not be opened: the one waiting longest may open one.
    void placeFreed();
    void closeIdle();

    const ReaderPoolOptions m_options;
    const Open m_open;
    std::mutex m_mutex;            // guards all below
    std::vector<Slot> m_idle;      // the longest idle first; lent from the back
    std::deque<Waiter*> m_waiting; // oldest first
    std::size_t m_opened = 0;
    std::uint64_t m_generation = 0;
    bool m_stopping = false;
    std::condition_variable m_stopped;
    std::thread m_closer; // with an idle time
};

template <class Reader> class ReaderPool : public ReaderPoolBase {
  public:
    class Lease {
      public:
        explicit Lease(Loan loan) : m_loan(std::move(loan)) {}
        Reader* operator->() const { return &get(); }
        Reader& get() const { return static_cast<Reader&>(m_loan.reader()); }

      private:
        Loan m_loan;
    };

    ReaderPool(ReaderPoolOptions options, std::function<std::unique_ptr<Reader>()> open)
        : ReaderPoolBase(options, [open = std::move(open)]() -> std::unique_ptr<PooledReader> {
              return open();
          }) {}

    Lease take() { return Lease(lend()); }
};

} // namespace yuesheng::service
