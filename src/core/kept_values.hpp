// core kept values — owns objects of any type that a record reader keeps for
// its fields (a field's own reader, a fallback value), so that the readers bind
// fields through plain function pointers instead of a std::function each: that
// keeps the code compiled per field type small in every file that reads records.
// Thread-safety: used by one thread, like the reader that holds it.
#pragma once

#include <utility>
#include <vector>

namespace tallvane::core {

class KeptValues {
 public:
  KeptValues() = default;
  KeptValues(const KeptValues&) = delete;
  KeptValues& operator=(const KeptValues&) = delete;
  ~KeptValues();

  // Keeps a copy of `value` until this object ends and returns where it is.
  template <class T>
  const T* keep(T value) {
    T* kept = new T(std::move(value));
    hold(kept, &destroy_kept<T>);
    return kept;
  }

 private:
  using Destroy = void (*)(void*);
  template <class T>
  static void destroy_kept(void* kept) {
    delete static_cast<T*>(kept);
  }
  // Takes ownership of `kept`; destroys it if it cannot be recorded.
  void hold(void* kept, Destroy destroy);

  struct Entry {
    void* kept;
    Destroy destroy;
  };
  std::vector<Entry> entries_;
};

}  // namespace tallvane::core
