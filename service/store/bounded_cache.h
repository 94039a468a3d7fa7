#pragma once
// A map that keeps its most recently used entries within a budget: each entry has a cost
// (its bytes, or 1 to bound a count), and the least recently used go first. Not
// thread-safe: its owner holds a lock around it.

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace yuesheng::service {

template <class Key, class Value> class BoundedCache {
  public:
    explicit BoundedCache(std::size_t budget) : m_budget(budget) {}

    /// The value, now the most recently used; nullptr when absent. Valid until the next put.
    const Value* find(const Key& key) {
        const auto it = m_index.find(key);
        if (it == m_index.end())
            return nullptr;
        m_items.splice(m_items.begin(), m_items, it->second);
        return &it->second->value;
    }

    /// Keeps the value in place of any other under its key, and lets the least recently
    /// used go until the costs fit the budget. A value that alone exceeds it is not kept.
    void put(const Key& key, Value value, std::size_t cost) {
        erase(key);
        if (cost > m_budget)
            return;
        m_items.push_front({key, std::move(value), cost});
        m_index.emplace(key, m_items.begin());
        m_cost += cost;
        while (m_cost > m_budget)
            erase(m_items.back().key);
    }

    void erase(const Key& key) {
        const auto it = m_index.find(key);
        if (it == m_index.end())
            return;
        m_cost -= it->second->cost;
        m_items.erase(it->second);
        m_index.erase(it);
    }

    std::size_t size() const { return m_items.size(); }
    std::size_t cost() const { return m_cost; }

  private:
    struct Item {
        Key key;
        Value value;
        std::size_t cost;
    };
    std::list<Item> m_items; // most recently used first
    std::unordered_map<Key, typename std::list<Item>::iterator> m_index;
    const std::size_t m_budget;
    std::size_t m_cost = 0;
};

} // namespace yuesheng::service
