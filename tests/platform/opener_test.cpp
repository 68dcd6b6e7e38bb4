// The desktop's opener for web links: only http and https links reach a launcher, each as one argument
// of a fixed argument vector, never through a shell.
#include "platform/linux/opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each row pairs a link with whether it counts as a web link. The scheme matches without regard to
// case, and an empty host is refused. Other schemes, bare paths and option-like text are refused
// too, as is any space, control character or leading blank.
TEST(WebUrl, OnlyHttpAndHttpsLinksWithAHostAndNoBlanks) {
  struct Row {
    const char* url;
    bool web;
  };
  const Row rows[] = {
      {"https://brenlow.app", true},
      {"http://127.0.0.1:8080/ajuda?x=1#y", true},
      {"HTTPS://Brenlow.App/", true},
      {"https://", false},
      {"https:///path", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"brenlow://auth-callback", false},
      {"--help", false},
      {"/tmp/kit.html", false},
      {"https://a.example/x y", false},
      {"https://a.example/\n--x", false},
      {"https://a.example/\x7f", false},
      {" https://a.example", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(is_web_url(row.url), row.web);
  }
}

class UrlOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher writes each argument on its own line to a temporary file and then renames it to
    // args, so recorded() never reads a half-written list.
    std::ofstream(launcher_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir_.path() / "args").string()
                             << ".tmp\"\nmv \"" << (dir_.path() / "args").string() << ".tmp\" \""
                             << (dir_.path() / "args").string() << "\"\n";
    fs::permissions(launcher_, fs::perms::owner_all);
  }

  // The launcher's arguments, one per line, once it has run.
  std::string recorded() {
    const fs::path args = dir_.path() / "args";
    // Polls up to 200 times at 10 ms apart, about two seconds, because the opener may return
    // before the launcher has run. After that it reads whatever is there, possibly nothing.
    for (int i = 0; i < 200 && !fs::exists(args); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(args);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir dir_;
  fs::path launcher_ = dir_.path() / "launcher";
};

TEST_F(UrlOpener, TheLinkIsOneArgumentOfTheFirstLauncherThatExistsAndNoShellReadsIt) {
  // The link carries shell syntax: if any shell read it, the command substitution would create the
  // file ran, which the last check forbids.
  const std::string url = "https://brenlow.app/a;b$(touch${IFS}" + (dir_.path() / "ran").string() + ")&c=`x`";
  ASSERT_TRUE(is_web_url(url));
  // The first candidate does not exist, so passing shows the opener moves on to the next one and
  // places that one's extra argument before the link.
  const auto opened = open_url_with_desktop(url, {{(dir_.path() / "missing").string()}, {launcher_.string(), "--new"}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(recorded(), "--new\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "ran"));
}

TEST_F(UrlOpener, ARefusedLinkStartsNothing) {
  for (const char* url : {"file:///etc/passwd", "--version", "https://a.example/x y"}) {
    SCOPED_TRACE(url);
    const auto opened = open_url_with_desktop(url, {{launcher_.string()}});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "link recusado");
  }
  // With no args file, the launcher never ran for any of the refused links.
  EXPECT_FALSE(fs::exists(dir_.path() / "args"));
}

TEST_F(UrlOpener, WithoutAnyLauncherTheSystemsTextIsReturned) {
  const auto opened = open_url_with_desktop("https://brenlow.app", {{(dir_.path() / "missing").string()}});
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());
}

}  // namespace
}  // namespace brenlow
