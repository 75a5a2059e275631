// SmallMap: a table of the few entries one connection has: a flat scan while small, a hash table
// once it has many (a peer may describe any number of types).
//
// Example:
//   SmallMap<TypeId, ReaderSlot*> readers;
//   if (ReaderSlot* const* found = readers.Find(id)) ...
//   readers.Insert(id, slot);
#ifndef STREAM_SMALL_MAP_H_
#define STREAM_SMALL_MAP_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace stream {

template <class K, class V, class Hash = std::hash<K>>
class SmallMap {
 public:
  V* Find(const K& k) {
    if (big_) {
      auto it = big_->find(k);
      return it == big_->end() ? nullptr : &it->second;
    }
    for (auto& [key, v] : flat_) {
      if (key == k) return &v;
    }
    return nullptr;
  }
  const V* Find(const K& k) const { return const_cast<SmallMap*>(this)->Find(k); }

  // REQUIRES: `k` is absent.
  void Insert(const K& k, V v) {
    if (big_) {
      big_->emplace(k, std::move(v));
      return;
    }
    if (flat_.size() < kFlatMax) {
      if (flat_.empty()) flat_.reserve(4);
      flat_.emplace_back(k, std::move(v));
      return;
    }
    big_ = std::make_unique<std::unordered_map<K, V, Hash>>();
    for (auto& [key, value] : flat_) big_->emplace(key, std::move(value));
    std::vector<std::pair<K, V>>().swap(flat_);
    big_->emplace(k, std::move(v));
  }

  void Erase(const K& k) {
    if (big_) {
      big_->erase(k);
      return;
    }
    for (auto it = flat_.begin(); it != flat_.end(); ++it) {
      if (it->first == k) {
        *it = std::move(flat_.back());
        flat_.pop_back();
        return;
      }
    }
  }

  size_t size() const { return big_ ? big_->size() : flat_.size(); }

  template <class F>
  void ForEach(F&& f) const {
    if (big_) {
      for (const auto& [k, v] : *big_) f(k, v);
    } else {
      for (const auto& [k, v] : flat_) f(k, v);
    }
  }

 private:
  static constexpr size_t kFlatMax = 16;
  std::vector<std::pair<K, V>> flat_;
  std::unique_ptr<std::unordered_map<K, V, Hash>> big_;
};

}  // namespace stream

#endif  // STREAM_SMALL_MAP_H_
