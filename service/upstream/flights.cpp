/*
 * Lets concurrent callers for the same key share one request, and bounds how many ask, how many
 * wait and when an unreachable upstream is tried again. A caller joins first, which gives it a
 * role and reserves its place, then calls complete, which asks or waits and gives the place back.
 * Both use the same map and counters, so join belongs under the mutex that complete locks for
 * itself.
 */
#include "upstream/flights.h"

#include "upstream/upstream_answer.h"

#include <string>
#include <vector>

namespace yuesheng::service {

RequestBounds::RequestBounds(std::size_t maxInFlight, std::size_t maxWaiting,
                             std::chrono::milliseconds unreachablePause)
    : m_maxInFlight(maxInFlight), m_maxWaiting(maxWaiting), m_pause(unreachablePause) {}

bool RequestBounds::mayAsk(bool& probe) {
    if (m_inFlight >= m_maxInFlight)
        return false;
    if (m_pausedUntil) {
        // After the pause one caller goes through as the probe, and the others are refused until
        // it lands.
        if (m_probing || Clock::now() < *m_pausedUntil)
            return false;
        m_probing = probe = true;
    }
    ++m_inFlight;
    return true;
}

void RequestBounds::landed(bool probe, bool unreachable) {
    --m_inFlight;
    if (probe)
        m_probing = false;
    // Counted from the landing, so a failed probe starts a full new pause. An ordinary request
    // that succeeds late does not end one.
    if (unreachable)
        m_pausedUntil = Clock::now() + m_pause;
    else if (probe)
        m_pausedUntil.reset(); // it answered: reachable again
}

bool RequestBounds::mayWait() {
    if (m_waiting >= m_maxWaiting)
        return false;
    ++m_waiting;
    return true;
}

void RequestBounds::waited() {
    --m_waiting;
}

template <class Key, class Value>
typename Flights<Key, Value>::Part Flights<Key, Value>::join(RequestBounds& bounds,
                                                             const Key& key) {
    Part part;
    if (const auto it = m_answers.find(key); it != m_answers.end()) {
        if (bounds.mayWait()) {
            part.role = Part::Role::Waits;
            part.answer = it->second;
        }
        return part;
    }
    if (!bounds.mayAsk(part.probe))
        return part;
    part.role = Part::Role::Asks;
    // The key stays taken until complete erases it, so a part with this role must be completed.
    m_answers.emplace(key, part.promise.get_future().share());
    return part;
}

template <class Key, class Value>
std::optional<Value> Flights<Key, Value>::complete(std::mutex& mutex, RequestBounds& bounds,
                                                   const Key& key, Part& part, const Ask& ask,
                                                   const Keep& keep) {
    std::unique_lock lock(mutex, std::defer_lock);
    switch (part.role) {
    case Part::Role::TurnedAway:
        return std::nullopt;
    case Part::Role::Waits: {
        std::optional<Value> value;
        try {
            // Waits without the mutex: the asker needs it to publish the answer, and holding it
            // here would deadlock.
            value = part.answer.get(); // within the asker's time limits
        } catch (...) {
            lock.lock();
            bounds.waited();
            throw;
        }
        lock.lock();
        bounds.waited();
        return value;
    }
    case Part::Role::Asks:
        break;
    }
    bool unreachable = false;
    try {
        std::optional<Value> value = ask(unreachable);
        lock.lock();
        // Kept before the flight lands, so that a caller after it finds the cache.
        if (value)
            keep(*value);
        m_answers.erase(key);
        bounds.landed(part.probe, unreachable);
        part.promise.set_value(value);
        return value;
    } catch (...) {
        if (!lock.owns_lock())
            lock.lock();
        // Nothing is erased if the flight had already landed, so its place is not given back
        // twice.
        if (m_answers.erase(key))
            bounds.landed(part.probe, unreachable);
        part.promise.set_exception(std::current_exception());
        throw;
    }
}

// The template bodies live here, so another key and value pair needs its own line to link.
template class Flights<std::string, std::vector<UpstreamRecord>>;
template class Flights<std::int64_t, UpstreamRecord>;

} // namespace yuesheng::service
