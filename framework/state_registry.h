// Managed state: one value per type for the life of the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace qm {

class StateRegistry {
 public:
  // Registers `value` as the state of type T. Returns false (and keeps the
  // first) when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The state of type T, or nullptr when none is registered.
  template <class T>
  T* try_get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The state of type T; registering every state before the application is
  // built makes a miss a programming error, so it aborts.
  template <class T>
  T& get() const {
    T* v = try_get<T>();
    if (!v) {
      std::fprintf(stderr, "state %s is not managed\n", typeid(T).name());
      std::abort();
    }
    return *v;
  }

 private:
  // Written only while the application is built; read-only afterwards.
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qm
