/*
 * Destroys the kept objects newest first, and frees a new one at once if recording it fails.
 */
#include "core/kept_values.hpp"

namespace tallvane::core {

KeptValues::~KeptValues() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) it->destroy(it->kept);
}

void KeptValues::hold(void* kept, Destroy destroy) {
  try {
    entries_.push_back(Entry{kept, destroy});
  } catch (...) {
    destroy(kept);
    throw;
  }
}

}  // namespace tallvane::core
