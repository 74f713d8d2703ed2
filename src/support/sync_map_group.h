#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rtcmscope::support {

/// A map that many threads read and write at once, with snapshot-based walks.
/// Thread-safe. The map's reader/writer lock is a leaf lock: no visit, filter or "less" function
/// runs under it (only the copy constructors of K and V do), so those functions may take their
/// own locks and may call back into this map. Walks see a consistent entry per key but not a
/// consistent picture of the whole map: entries added or removed during a walk may or may not
/// appear. Iteration order is unspecified.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class GSyncMapGroup {
 public:
  using Filter = std::function<bool(const K&, const V&)>;
  using Less = std::function<bool(const V&, const V&)>;

  /// Stores `value` under `key`, replacing any previous value.
  void Set(const K& key, V value) {
    const std::unique_lock lock(mu_);
    storeMap.insert_or_assign(key, std::move(value));
  }

  /// Stores `value` only when `key` is absent. Returns the value now stored under the key and
  /// whether it was already there (in which case `value` is dropped).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    const std::unique_lock lock(mu_);
    const auto [it, inserted] = storeMap.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  /// A copy of the value stored under `key`, or none.
  std::optional<V> Load(const K& key) const {
    const std::shared_lock lock(mu_);
    const auto it = storeMap.find(key);
    if (it == storeMap.end()) return std::nullopt;
    return it->second;
  }

  bool Contain(const K& key) const {
    const std::shared_lock lock(mu_);
    return storeMap.find(key) != storeMap.end();
  }

  /// Deletes `key` if present.
  void Remove(const K& key) {
    const std::unique_lock lock(mu_);
    storeMap.erase(key);
  }

  /// Calls visit(key, value) for every entry of a snapshot until visit returns false.
  /// visit runs with no lock held and may change the map; the walk goes on over the snapshot.
  void Range(const std::function<bool(const K&, const V&)>& visit) const {
    for (const auto& [key, value] : Snapshot()) {
      if (!visit(key, value)) return;
    }
  }

  /// Number of entries.
  std::size_t Count() const {
    const std::shared_lock lock(mu_);
    return storeMap.size();
  }

  /// A snapshot of all values, ordered by `less` (the order of equal values is unspecified).
  std::vector<V> ListSorted(const Less& less) const { return ListEx(nullptr, less); }

  /// A snapshot of the values for which filter(key, value) holds (all when `filter` is empty),
  /// ordered by `less` when one is given, else in unspecified order.
  std::vector<V> ListEx(const Filter& filter, const Less& less) const {
    std::vector<V> values;
    for (auto& [key, value] : Snapshot()) {
      if (!filter || filter(key, value)) values.push_back(std::move(value));
    }
    // A stable sort never reads outside the range, even when `less` is not a strict weak
    // ordering (std::sort may, with a comparator such as <=).
    if (less) std::stable_sort(values.begin(), values.end(), less);
    return values;
  }

  /// The first value of ListEx(filter, less), or none when it is empty.
  std::optional<V> PickFirst(const Filter& filter, const Less& less) const {
    std::vector<V> values = ListEx(filter, less);
    if (values.empty()) return std::nullopt;
    return std::move(values.front());
  }

 private:
  std::vector<std::pair<K, V>> Snapshot() const {
    const std::shared_lock lock(mu_);
    return {storeMap.begin(), storeMap.end()};
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash, KeyEqual> storeMap;
};

/// Number of entries of `m`, for callers that name the count this way.
template <class K, class V, class Hash, class KeyEqual>
std::size_t SyncMapLength(const GSyncMapGroup<K, V, Hash, KeyEqual>& m) {
  return m.Count();
}

}  // namespace rtcmscope::support
