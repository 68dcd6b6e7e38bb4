#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// The command line of the program.
namespace brenlow {

struct StartArgs {
  bool hidden = false;                   // "--hidden" anywhere: start with the window hidden
  std::optional<std::string> deep_link;  // the first argument in the brenlow:// scheme, as typed
};

// Reads the arguments after the program name. The scheme is compared without regard to ASCII case;
// other arguments are ignored.
[[nodiscard]] StartArgs parse_start_args(std::span<const std::string_view> args);

}  // namespace brenlow
