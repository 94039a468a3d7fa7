#pragma once
// What bounds the requests to the database, its searches and its record fetches alike:
// - one request per key in flight: a second caller waits for its answer;
// - at most maxInFlight requests, and maxWaiting callers waiting, at once: one more is
//   turned away at once (each waits on a request thread that other routes need);
// - after an unreachable database, a pause; then one request tries it, and the others are
//   turned away until it has answered.
// Not thread-safe by itself: the calls that say so run under the owner's mutex, which
// guards the bounds and every Flights of theirs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace yuesheng::service {

class RequestBounds {
  public:
    RequestBounds(std::size_t maxInFlight, std::size_t maxWaiting,
                  std::chrono::milliseconds unreachablePause);

    /// Under the lock: true, and the request counted in flight, when one may be made now;
    /// probe is set when it is the one that tries the database after a pause.
    bool mayAsk(bool& probe);
    /// Under the lock: a request has ended.
    void landed(bool probe, bool unreachable);
    /// Under the lock: true, and the caller counted, when one more may wait.
    bool mayWait();
    /// Under the lock: a caller has its answer.
    void waited();

  private:
    using Clock = std::chrono::steady_clock;
    const std::size_t m_maxInFlight, m_maxWaiting;
    const std::chrono::milliseconds m_pause;
    std::size_t m_inFlight = 0;
    std::size_t m_waiting = 0;
    std::optional<Clock::time_point> m_pausedUntil; // set from a failure until an answer
    bool m_probing = false;                         // the one request after a pause runs
};

/// The requests in flight for one kind of key (instantiated in flights.cpp).
template <class Key, class Value> class Flights {
  public:
    using Ask = std::function<std::optional<Value>(bool& unreachable)>;
    using Keep = std::function<void(Value&)>;

    /// One caller's part in the request for a key.
    struct Part {
        enum class Role { TurnedAway, Waits, Asks } role = Role::TurnedAway;
        std::shared_future<std::optional<Value>> answer; ///< Waits: the asker's
        std::promise<std::optional<Value>> promise;      ///< Asks: what the others get
        bool probe = false;
    };

    /// Under the lock: the caller's part. A part that asks must be completed: the flight
    /// of its key ends only so.
    Part join(RequestBounds& bounds, const Key& key);
    /// Without the lock (mutex): the part's answer. Asks: ask(unreachable) now, then,
    /// under the lock and before the flight lands, keep(value) when there is one. Waits:
    /// the asker's answer. nullopt when turned away or the request failed.
    std::optional<Value> complete(std::mutex& mutex, RequestBounds& bounds, const Key& key,
                                  Part& part, const Ask& ask, const Keep& keep);

  private:
    std::unordered_map<Key, std::shared_future<std::optional<Value>>> m_answers;
};

} // namespace yuesheng::service
