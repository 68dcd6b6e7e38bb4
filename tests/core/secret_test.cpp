#include "core/secret.hpp"

#include <gtest/gtest.h>

namespace brenlow {
namespace {

TEST(SecretBytes, MovedFromIsEmptyAndMovedToKeepsBytes) {
    SecretBytes a(std::string_view("secret"));
    SecretBytes b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
    EXPECT_EQ(b.view(), "secret");
}

TEST(SecretBytes, ResizeKeepsPrefix) {
    SecretBytes a(std::string_view("abc"));
    a.resize(64);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.view().substr(0, 3), "abc");
    a.resize(2);
    EXPECT_EQ(a.view(), "ab");
}

TEST(Key32, MoveWipesSource) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(7);
    Key32 a{std::span<const std::uint8_t, 32>(raw)};
    Key32 b(std::move(a));
    EXPECT_EQ(b.data()[31], 7);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(a.data()[i], 0);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace brenlow
