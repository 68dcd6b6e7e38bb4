/*
 * Tests the types that hold secrets: SecretBytes and Key32 across moves and resizes, and
 * WipedString, which must wipe every buffer before releasing it. The wipe test runs each scenario
 * under a ReleasedPiecesWatch, which counts freed heap blocks still holding a piece of either
 * secret. A calibration with plain std::string runs first to show the watch does catch leftovers.
 */
#include "core/secret.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/released_block.hpp"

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
    // A moved-from key is left with all 32 bytes zero, not merely marked empty.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(a.data()[i], 0);  // NOLINT(bugprone-use-after-move)
}

// A secret longer than a string keeps inside itself, and one short enough to stay inside the object.
constexpr std::string_view long_secret = "JBSWY3DPEHPK3PXP-otpauth-secret-of-forty";
constexpr std::string_view short_secret = "K7QW-ZL2M";

TEST(WipedString, EveryBufferItLetsGoOfIsWipedFirst) {
    // Pieces of both secrets are what the watch looks for in released blocks.
    const test::SecretPieces pieces({long_secret, short_secret});
    const std::string filler(300, '.');
    struct Row {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Row> rows = {
        {"grow", [&] {
             WipedString s(long_secret);
             s.append(filler);  // the first block goes
         }},
        {"shrink", [&] {
             WipedString s(long_secret);
             s.append(filler);
             s.resize(long_secret.size());
             // Shrinking back gives up the larger block, which must be wiped too.
             s.shrink_to_fit();
         }},
        {"shrink into the object", [&] {
             WipedString s(long_secret);
             // Cutting to 4 characters lets shrink_to_fit bring the text inside the object and
             // free the heap block.
             s.resize(4);
             s.shrink_to_fit();
         }},
        {"assign", [&] {
             WipedString s(long_secret);
             s = WipedString(filler);
             s = short_secret;
             s = "x";
         }},
        {"copy", [&] {
             const WipedString s(long_secret);
             WipedString copy(s);
             copy = s;
         }},
        {"move", [&] {
             WipedString a(long_secret);
             WipedString b(std::move(a));
             WipedString c(filler);
             c = std::move(b);
             std::vector<WipedString> held;  // a short text's characters in a heap block
             held.emplace_back(short_secret);
             // Moving out of a vector element must still wipe the short text left in the vector's
             // block.
             WipedString taken(std::move(held[0]));
         }},
        {"destroy inside a heap block", [&] {
             std::vector<WipedString> texts;
             // Forty texts make the vector replace its block as it grows, moving short and long
             // texts between blocks.
             for (int i = 0; i < 40; ++i) texts.emplace_back(i % 2 == 0 ? short_secret : long_secret);
         }},
    };
    {
        // The watch sees what a plain string leaves behind, so a clean result below means something.
        const test::ReleasedPiecesWatch watch(pieces);
        { const std::string plain(long_secret); }
        { const std::vector<std::string> held(1, std::string(short_secret)); }
        // Both plain strings leave their secret behind: the long one in its own block, the short
        // one in the vector's block.
        ASSERT_EQ(watch.blocks_holding(), 2u);
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const test::ReleasedPiecesWatch watch(pieces);
        row.run();
        // Once the scenario has ended and every WipedString is destroyed, no released block may
        // hold a piece.
        EXPECT_EQ(watch.blocks_holding(), 0u);
    }
}

TEST(WipedString, KeepsTheTextThroughCopiesMovesAndAssignments) {
    WipedString a(long_secret);
    WipedString b(a);
    EXPECT_EQ(b, long_secret);
    WipedString c(std::move(a));
    EXPECT_EQ(c.view(), long_secret);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
    c = short_secret;
    EXPECT_EQ(c, short_secret);
    b = std::move(c);
    EXPECT_EQ(b, short_secret);
    // Comparison works against both a string_view and a std::string.
    EXPECT_EQ(b, std::string(short_secret));
    b.wipe();
    EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace brenlow
