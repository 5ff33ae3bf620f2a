// The typed values layers attach to a request: one of each type, found by
// its type alone, replaced, removed, and carried along when the request is
// copied or moved.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "http/request.hpp"

namespace tallvane::http {
namespace {

// Two types of the same shape: each is its own extension.
struct First {
  int value = 0;
};
struct Second {
  int value = 0;
};
struct Large {
  std::string text;
  std::shared_ptr<int> held;
};

TEST(RequestExtensions, EachTypeIsFoundReplacedAndRemovedAlone) {
  Request request;
  EXPECT_EQ(request.extension<First>(), nullptr);
  request.set_extension(First{1});
  request.set_extension(Second{2});
  request.set_extension(Large{std::string(100, 'x'), nullptr});
  ASSERT_NE(request.extension<First>(), nullptr);
  ASSERT_NE(request.extension<Second>(), nullptr);
  EXPECT_EQ(request.extension<First>()->value, 1);
  EXPECT_EQ(request.extension<Second>()->value, 2);
  EXPECT_EQ(request.extension<Large>()->text, std::string(100, 'x'));

  request.set_extension(Second{20});
  EXPECT_EQ(request.extension<Second>()->value, 20);
  EXPECT_EQ(request.extension<First>()->value, 1);

  request.remove_extension<First>();
  EXPECT_EQ(request.extension<First>(), nullptr);
  EXPECT_EQ(request.extension<Second>()->value, 20);
  EXPECT_EQ(request.extension<Large>()->text, std::string(100, 'x'));
  // Removing one that is not there changes nothing.
  request.remove_extension<First>();
  EXPECT_EQ(request.extension<Second>()->value, 20);
  // Set again after its removal: found once more, and only once.
  request.set_extension(First{3});
  EXPECT_EQ(request.extension<First>()->value, 3);
  request.remove_extension<First>();
  EXPECT_EQ(request.extension<First>(), nullptr);
}

TEST(RequestExtensions, ACopyHasItsOwnAndAMoveTakesThemAlong) {
  auto held = std::make_shared<int>(7);
  Request request;
  request.set_extension(First{1});
  request.set_extension(Large{"kept", held});

  Request copy = request;
  copy.set_extension(First{2});
  copy.remove_extension<Large>();
  EXPECT_EQ(request.extension<First>()->value, 1);
  ASSERT_NE(request.extension<Large>(), nullptr);
  EXPECT_EQ(request.extension<Large>()->text, "kept");

  Request moved = std::move(request);
  EXPECT_EQ(moved.extension<First>()->value, 1);
  EXPECT_EQ(moved.extension<Large>()->held, held);
  // What an extension holds is let go with it.
  moved.remove_extension<Large>();
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace tallvane::http
