// The Wayland clipboard through the wl-clipboard tools, started with fixed argument vectors; the text
// goes through a pipe, never on a command line.
#include <algorithm>
#include <sstream>

#include "core/secret.hpp"
#include "platform/linux/clipboard.hpp"
#include "platform/linux/tool_runner.hpp"

namespace brenlow {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto tool_time = seconds(2);

// The time a tool may run: `limit`, or less when the read's deadline comes first.
milliseconds time_until(ClipboardDeadline deadline, milliseconds limit) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, milliseconds(0), limit);
}

ClipboardError read_error(ToolStatus status, ClipboardError failed) {
  switch (status) {
    case ToolStatus::TooLarge:
      return ClipboardError::TooLarge;
    case ToolStatus::TimedOut:
      return ClipboardError::TimedOut;
    case ToolStatus::Ok:
    case ToolStatus::Failed:
      break;
  }
  return failed;
}

class WaylandClipboard final : public ClipboardBackend {
 public:
  bool set_text(std::string_view text) override {
    // wl-copy forks a server that keeps offering the text and exits in the foreground at once.
    return run_tool({"wl-copy", "--type", "text/plain;charset=utf-8"}, text, tool_time, 0).status == ToolStatus::Ok;
  }

  Result<std::string, ClipboardError> get_text(std::size_t max_bytes, ClipboardDeadline deadline) override {
    // wl-paste fails when the clipboard holds no text.
    ToolResult r = run_tool({"wl-paste", "--no-newline", "--type", "text"}, std::nullopt,
                            time_until(deadline, tool_time), max_bytes);
    if (r.status != ToolStatus::Ok) return fail(read_error(r.status, ClipboardError::Absent));
    return std::move(r.output);
  }

  Result<std::vector<std::uint8_t>, ClipboardError> get_image(std::size_t max_bytes, ClipboardDeadline deadline) override {
    // wl-paste fails when the clipboard is empty: no image then either.
    ToolResult types = run_tool({"wl-paste", "--list-types"}, std::nullopt, time_until(deadline, tool_time), 64 * 1024);
    if (types.status == ToolStatus::TimedOut) return fail(ClipboardError::TimedOut);
    if (types.status != ToolStatus::Ok || !offers_png(types.output)) return fail(ClipboardError::Absent);
    // A large image may take its owner a while to encode: it gets what is left of the read's time.
    ToolResult image = run_tool({"wl-paste", "--no-newline", "--type", "image/png"}, std::nullopt,
                                time_until(deadline, clipboard_read_time), max_bytes);
    if (image.status != ToolStatus::Ok) return fail(read_error(image.status, ClipboardError::Unreadable));
    std::vector<std::uint8_t> bytes(image.output.begin(), image.output.end());
    wipe_string(image.output);
    return bytes;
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
