// A concurrent hash map split by key hash into stripes, each stripe an unordered map under its
// own read-write lock. Lookups take one stripe shared, changes take one stripe exclusively,
// and a sweep takes the stripes one after another, never two at once.
//
//   kovrin::ShardedMap<std::string, int> counts;
//   counts.insert_or_assign("a", 1);
//   if (auto e = counts.lock("a")) { ++**e; }        // the stripe is held while `e` lives
//   counts.erase_if([](const std::string&, const int& v) { return v > 1; });
//
// Holding an entry (`lock`) holds its whole stripe exclusively: every other use of that stripe
// (a lookup, an insert, a sweep, another entry) waits until the holder lets go. Keep such holds
// short, or accept that keys sharing the stripe wait with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace kovrin {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>,
          std::size_t Stripes = 16>
class ShardedMap {
  static_assert(Stripes > 0);
  using Map = std::unordered_map<K, V, Hash, Eq>;
  struct Stripe {
    mutable std::shared_mutex mu;
    Map map;
  };

 public:
  static constexpr std::size_t kStripes = Stripes;

  // One entry held exclusively together with its stripe; released when destroyed.
  class Entry {
   public:
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    V& operator*() const { return it_->second; }
    V* operator->() const { return &it_->second; }
    const K& key() const { return it_->first; }
    // Removes the entry from the map; the stripe stays held until the handle goes.
    void erase() {
      if (erased_) return;
      map_->erase(it_);
      erased_ = true;
    }
    bool erased() const { return erased_; }

   private:
    friend class ShardedMap;
    Entry(std::unique_lock<std::shared_mutex> lock, Map* map, typename Map::iterator it)
        : lock_(std::move(lock)), map_(map), it_(it) {}
    std::unique_lock<std::shared_mutex> lock_;
    Map* map_;
    typename Map::iterator it_;
    bool erased_ = false;
  };

  bool contains(const K& key) const {
    const Stripe& s = stripe_of(key);
    std::shared_lock lock(s.mu);
    return s.map.find(key) != s.map.end();
  }

  // A copy of the value under shared access; none when the key is absent.
  std::optional<V> get(const K& key) const {
    const Stripe& s = stripe_of(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Calls f(const V&) under shared access when the key is present; tells whether it was.
  template <class F>
  bool read(const K& key, F&& f) const {
    const Stripe& s = stripe_of(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  // Stores `value` under `key`; a value already there is dropped (inside the stripe's lock).
  void insert_or_assign(K key, V value) {
    Stripe& s = stripe_of(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(std::move(key), std::move(value));
  }

  // The key's entry held exclusively, or none (and nothing held) when the key is absent.
  std::optional<Entry> lock(const K& key) {
    Stripe& s = stripe_of(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return Entry(std::move(lock), &s.map, it);
  }

  // The key's entry held exclusively, made with make() first when absent.
  template <class Make>
  Entry lock_or_insert(const K& key, Make&& make) {
    Stripe& s = stripe_of(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, std::forward<Make>(make)()).first;
    return Entry(std::move(lock), &s.map, it);
  }

  bool erase(const K& key) {
    Stripe& s = stripe_of(key);
    std::unique_lock lock(s.mu);
    return s.map.erase(key) > 0;
  }

  // Removes every entry for which pred(const K&, const V&) holds, one stripe at a time, each
  // under its exclusive lock. Gives the number removed.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t removed = 0;
    for (Stripe& s : stripes_) {
      std::unique_lock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (pred(std::as_const(it->first), std::as_const(it->second))) {
          it = s.map.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
    }
    return removed;
  }

  // The number of entries, counted stripe by stripe (not a snapshot under concurrent change).
  std::size_t size() const {
    std::size_t n = 0;
    for (const Stripe& s : stripes_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  // Which stripe holds `key`: the hash's bits mixed, so that the stripe does not follow the
  // bucket the stripe's own map picks from the same hash.
  static std::size_t stripe_index(const K& key) {
    std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h % Stripes);
  }

 private:
  Stripe& stripe_of(const K& key) { return stripes_[stripe_index(key)]; }
  const Stripe& stripe_of(const K& key) const { return stripes_[stripe_index(key)]; }

  std::array<Stripe, Stripes> stripes_;
};

}  // namespace kovrin
