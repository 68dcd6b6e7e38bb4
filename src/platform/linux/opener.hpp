#pragma once
// Starting other programs without a shell: the desktop's opener for files and links, and detached
// processes that this program does not wait for.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace brenlow {

// Starts args[0] (looked up on PATH when `search` is set) with the fixed argument vector `args` and this
// process's environment; no shell. It gets this process's standard streams and nothing else of it
// (spawn_process). The child is reaped in the background, never waited for. Fails with the errno of the
// start.
[[nodiscard]] Result<void, int> spawn_detached(const std::vector<std::string>& args, bool search);

// The launchers the desktop opener tries, in order; each gets the file as its one last argument.
[[nodiscard]] const std::vector<std::vector<std::string>>& desktop_openers();

// Opens a file with the desktop's default application: starts the first launcher of `openers` that
// exists (looked up on PATH) with the fixed argument vector launcher..., absolute file path; no shell.
// Not waited for. Fails with the operating system's text when none could be started.
[[nodiscard]] Result<void, std::string> open_with_desktop(const std::filesystem::path& file,
                                                          const std::vector<std::vector<std::string>>& openers =
                                                              desktop_openers());

// Whether `url` may be handed to the desktop's opener as a web link: "http://" or "https://" (scheme in
// any letter case) followed by a host, and no white space or control character anywhere.
[[nodiscard]] bool is_web_url(std::string_view url);

// Opens a web link with the desktop's default browser: the first launcher of `openers` that exists gets
// the fixed argument vector launcher..., url; no shell. Not waited for. Anything but an http or https URL
// is refused without starting anything ("link recusado"); otherwise fails with the operating system's text
// when no launcher could be started.
[[nodiscard]] Result<void, std::string> open_url_with_desktop(std::string_view url,
                                                              const std::vector<std::vector<std::string>>& openers =
                                                                  desktop_openers());

}  // namespace brenlow
