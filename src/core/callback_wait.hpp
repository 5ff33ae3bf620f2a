// core::wait_for_callback — blocks the calling thread until an asynchronous
// operation has called its callback (on any thread, or at once inside
// `start`), and returns what the callback was given: the blocking form of an
// operation that waits in the same line as those that do not block.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tallvane::core {

template <class T, class Start>
T wait_for_callback(Start&& start) {
  struct Answer {
    std::mutex mu;
    std::condition_variable came;
    std::optional<T> value;
  };
  auto answer = std::make_shared<Answer>();
  std::forward<Start>(start)([answer](T value) {
    {
      std::lock_guard lock(answer->mu);
      answer->value.emplace(std::move(value));
    }
    answer->came.notify_one();
  });
  std::unique_lock lock(answer->mu);
  answer->came.wait(lock, [&] { return answer->value.has_value(); });
  return std::move(*answer->value);
}

}  // namespace tallvane::core
