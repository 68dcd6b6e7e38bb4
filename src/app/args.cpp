#include "app/args.hpp"

#include "core/text.hpp"

namespace brenlow {

StartArgs parse_start_args(std::span<const std::string_view> args) {
  StartArgs out;
  for (std::string_view arg : args) {
    if (arg == "--hidden") out.hidden = true;
    // Once a link is found, later links are ignored; "--hidden" must match exactly.
    if (!out.deep_link && starts_with_ascii_nocase(arg, "brenlow://")) out.deep_link = std::string(arg);
  }
  return out;
}

}  // namespace brenlow
