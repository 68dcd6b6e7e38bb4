/*
 * Runs parse_start_args over a table of argument lists and compares the hidden flag and deep link
 * it returns with each row's expectation.
 */
#include "app/args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenlow {
namespace {

TEST(StartArgs, DecisionTable) {
  struct Row {
    const char* name;
    std::vector<std::string_view> args;
    bool hidden;
    std::optional<std::string> link;
  };
  const Row rows[] = {
      {"nothing", {}, false, std::nullopt},
      {"hidden anywhere", {"x", "--hidden"}, true, std::nullopt},
      {"hidden must match exactly", {"--HIDDEN", "--hidden=1"}, false, std::nullopt},
      {"link as typed", {"brenlow://auth-callback?code=Ab"}, false, "brenlow://auth-callback?code=Ab"},
      {"scheme in capitals keeps its case", {"BRENLOW://Auth-Callback#x"}, false, "BRENLOW://Auth-Callback#x"},
      {"only the first link", {"brenlow://one", "brenlow://two"}, false, "brenlow://one"},
      {"hidden with a link", {"--hidden", "Brenlow://x"}, true, "Brenlow://x"},
      {"scheme alone counts", {"brenlow://"}, false, "brenlow://"},
      {"too short to be a link", {"brenlow:/"}, false, std::nullopt},
      {"other scheme", {"https://brenlow://x"}, false, std::nullopt},
  };
  for (const Row& row : rows) {
    // Every row shares this loop, so the trace names the row in any failure.
    SCOPED_TRACE(row.name);
    const StartArgs a = parse_start_args(row.args);
    EXPECT_EQ(a.hidden, row.hidden);
    EXPECT_EQ(a.deep_link, row.link);
  }
}

}  // namespace
}  // namespace brenlow
