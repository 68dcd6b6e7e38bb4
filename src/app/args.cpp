#include "app/args.hpp"

namespace brenlow {

namespace {

bool starts_with_scheme(std::string_view arg) {
  static constexpr std::string_view scheme = "brenlow://";
  if (arg.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

StartArgs parse_start_args(std::span<const std::string_view> args) {
  StartArgs out;
  for (std::string_view arg : args) {
    if (arg == "--hidden") out.hidden = true;
    if (!out.deep_link && starts_with_scheme(arg)) out.deep_link = std::string(arg);
  }
  return out;
}

}  // namespace brenlow
