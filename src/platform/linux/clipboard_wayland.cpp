// The Wayland clipboard through the wl-clipboard tools, started with fixed argument vectors; the text
// goes through a pipe, never on a command line.
#include <sstream>

#include "platform/linux/clipboard.hpp"
#include "platform/linux/tool_runner.hpp"

namespace brenlow {

namespace {

using std::chrono::seconds;

constexpr auto tool_time = seconds(2);
// A large image may take a while to be encoded by its owner.
constexpr auto image_time = seconds(10);

class WaylandClipboard final : public ClipboardBackend {
 public:
  bool set_text(std::string_view text) override {
    // wl-copy forks a server that keeps offering the text and exits in the foreground at once.
    return run_tool({"wl-copy", "--type", "text/plain;charset=utf-8"}, text, tool_time, 0).status == ToolStatus::Ok;
  }

  std::optional<std::string> get_text() override {
    ToolResult r = run_tool({"wl-paste", "--no-newline", "--type", "text"}, std::nullopt, tool_time,
                            max_clipboard_text_bytes);
    if (r.status != ToolStatus::Ok) return std::nullopt;
    return std::move(r.output);
  }

  Result<std::vector<std::uint8_t>, ClipboardImageError> get_image(std::size_t max_bytes) override {
    // wl-paste fails when the clipboard is empty: no image then either.
    ToolResult types = run_tool({"wl-paste", "--list-types"}, std::nullopt, tool_time, 64 * 1024);
    if (types.status != ToolStatus::Ok) return fail(ClipboardImageError::NoImage);
    if (!offers_png(types.output)) return fail(ClipboardImageError::NoImage);
    ToolResult image = run_tool({"wl-paste", "--no-newline", "--type", "image/png"}, std::nullopt, image_time, max_bytes);
    switch (image.status) {
      case ToolStatus::Ok:
        return std::vector<std::uint8_t>(image.output.begin(), image.output.end());
      case ToolStatus::TooLarge:
        return fail(ClipboardImageError::TooLarge);
      case ToolStatus::Failed:
      case ToolStatus::TimedOut:
        break;
    }
    return fail(ClipboardImageError::Unreadable);
  }

  bool clear() override { return run_tool({"wl-copy", "--clear"}, std::nullopt, tool_time, 0).status == ToolStatus::Ok; }

 private:
  // One MIME type per line.
  static bool offers_png(const std::string& types) {
    std::istringstream lines(types);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "image/png") return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<ClipboardBackend> open_wayland_clipboard() {
  // wl-paste --version answers only when the tools are installed.
  if (run_tool({"wl-paste", "--version"}, std::nullopt, tool_time, 64 * 1024).status != ToolStatus::Ok) return nullptr;
  return std::make_unique<WaylandClipboard>();
}

}  // namespace brenlow
