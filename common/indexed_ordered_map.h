// The object type of our JSON: members stay in the order they were written
// (records serialise in their documented member order, stored files keep
// theirs), and finding a member costs the same whatever the object's width,
// so reading an object of n members from a peer takes time linear in n.
//
// It offers what the JSON library asks of an object type, as the library's
// own insertion-ordered map does; a small object is searched in place, a
// wider one through a hash index of member positions.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_key_hash.h"

namespace qm {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedOrderedMap : std::vector<std::pair<const Key, T>, Allocator> {
  static_assert(std::is_same_v<Key, std::string>, "member names are texts");

  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  IndexedOrderedMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedOrderedMap(const Allocator& alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(first, last);
  }
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : Container{alloc} {
    insert(init.begin(), init.end());
  }

  // An existing member is kept (and given back) unchanged.
  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    const std::string_view name(key);
    const uint64_t hash = hash_of(name);
    if (const size_type at = lookup(name, hash); at != npos()) return {this->begin() + at, false};
    Container::emplace_back(std::forward<K>(key), std::forward<T>(t));
    indexed_append(hash);
    return {std::prev(this->end()), true};
  }

  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  const T& operator[](K&& key) const {
    return at(key);
  }

  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  size_type count(const K& key) const {
    return find(key) == this->end() ? 0 : 1;
  }

  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  iterator find(const K& key) {
    const std::string_view name(key);
    const size_type at = lookup(name, hash_of(name));
    return at == npos() ? this->end() : this->begin() + at;
  }
  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  const_iterator find(const K& key) const {
    const std::string_view name(key);
    const size_type at = lookup(name, hash_of(name));
    return at == npos() ? this->end() : this->begin() + at;
  }

  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  // Removing members moves the later ones up: the index is built again.
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto removed = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    // Names are const: the later members are rebuilt in place, as the
    // library's own ordered map does.
    for (auto it = first; std::next(it, removed) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    Container::resize(this->size() - static_cast<size_type>(removed));
    rebuild_index();
    return this->begin() + offset;
  }

  // Makes room for `n` members, so that adding up to that many moves no
  // member and rebuilds no index.
  void reserve(size_type n) {
    Container::reserve(n);
    if (n <= kIndexFrom) return;
    // Room for exactly `n`: the index may be half full before it is rebuilt.
    const size_type capacity = index_capacity((n + 1) / 2);
    if (capacity <= slots_.size()) return;
    slots_.assign(capacity, 0);
    for (size_type i = 0; i < this->size(); ++i) place(json_key_hash(name_at(i)), i + 1);
  }

  // Appends the members of [first, last) (pairs of a name and a value, both
  // moved from) in order; a name already present, or repeated in the range,
  // keeps its first place and takes its last value. Each name is hashed
  // once, and a wide range is indexed with the next names' slots fetched
  // ahead: what would be one cache miss per member costs little.
  template <class RandomIt>
  void append_members(RandomIt first, RandomIt last) {
    const size_type n = static_cast<size_type>(last - first);
    reserve(this->size() + n);
    if (slots_.empty()) {
      for (; first != last; ++first) append_member(std::move(first->first), std::move(first->second), 0);
      return;
    }
    std::vector<uint64_t> hashes(n);
    for (size_type i = 0; i < n; ++i) hashes[i] = json_key_hash(first[i].first);
    constexpr size_type kAhead = 8;
    const size_type mask = slots_.size() - 1;
    for (size_type i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(&slots_[hashes[i + kAhead] & mask]);
      append_member(std::move(first[i].first), std::move(first[i].second), hashes[i]);
    }
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) {
    const std::string_view name(value.first);
    const uint64_t hash = hash_of(name);
    if (const size_type at = lookup(name, hash); at != npos()) return {this->begin() + at, false};
    Container::push_back(value);
    indexed_append(hash);
    return {std::prev(this->end()), true};
  }
  template <class InputIt,
            class = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

 private:
  // Objects up to this many members are searched in place, without an index.
  static constexpr size_type kIndexFrom = 16;

  static constexpr size_type npos() { return static_cast<size_type>(-1); }

  const Key& name_at(size_type i) const { return Container::operator[](i).first; }

  // 0 (no hash needed) while the object is searched in place.
  uint64_t hash_of(std::string_view name) const {
    return slots_.empty() && this->size() < kIndexFrom ? 0 : json_key_hash(name);
  }

  size_type lookup(std::string_view name, uint64_t hash) const {
    if (slots_.empty()) {
      for (size_type i = 0; i < this->size(); ++i) {
        if (name_at(i) == name) return i;
      }
      return npos();
    }
    const size_type mask = slots_.size() - 1;
    const uint64_t tag = hash & kTagBits;
    for (size_type s = hash & mask;; s = (s + 1) & mask) {
      const uint64_t slot = slots_[s];
      if (slot == 0) return npos();
      // Only a member whose hash has the same tag can have the name: the
      // others are passed without reading their names.
      if ((slot & kTagBits) != tag) continue;
      const size_type at = static_cast<size_type>(slot & ~kTagBits) - 1;
      if (name_at(at) == name) return at;
    }
  }

  // Appends a member, or gives an existing one of that name `value`.
  // `hash` is the name's (0 while the object is searched in place).
  void append_member(Key&& name, T&& value, uint64_t hash) {
    if (const size_type at = lookup(name, hash); at != npos()) {
      Container::operator[](at).second = std::move(value);
      return;
    }
    Container::emplace_back(std::move(name), std::move(value));
    indexed_append(hash);
  }

  // Records the member just appended, whose name hashes to `hash` (0 when it
  // was not computed because the object was still small).
  void indexed_append(uint64_t hash) {
    if (slots_.empty()) {
      if (this->size() > kIndexFrom) rebuild_index();
      return;
    }
    if (2 * this->size() > slots_.size()) {
      rebuild_index();
      return;
    }
    place(hash, this->size());
  }

  // Records that the member at `position` - 1 has a name hashing to `hash`.
  void place(uint64_t hash, size_type position) {
    const size_type mask = slots_.size() - 1;
    size_type s = hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = (hash & kTagBits) | position;
  }

  // Index slots for `n` members: at most a quarter full when built, so it
  // holds twice as many before it is rebuilt.
  static size_type index_capacity(size_type n) {
    size_type capacity = 64;
    while (capacity < 4 * n) capacity *= 2;
    return capacity;
  }

  void rebuild_index() {
    slots_.clear();
    if (this->size() <= kIndexFrom) return;
    slots_.assign(index_capacity(this->size()), 0);
    for (size_type i = 0; i < this->size(); ++i) place(json_key_hash(name_at(i)), i + 1);
  }

  // The high half of a name's hash, kept in its slot: a search reads the
  // names of other members only when their tags match.
  static constexpr uint64_t kTagBits = 0xFFFFFFFF00000000ull;

  // Open addressing: each slot holds a member's position + 1 in its low half
  // (no object comes near 2^32 members) and its name's tag in its high half,
  // 0 when free. Empty while the object is small (unless room was reserved
  // for a wider one); otherwise at most half full.
  std::vector<uint64_t> slots_;
};

}  // namespace qm
