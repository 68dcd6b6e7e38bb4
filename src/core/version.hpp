#pragma once
// The program's version: what the settings sheet shows and what published updates are compared with.
#include <string_view>

namespace brenlow {

inline constexpr std::string_view program_version = "1.0.0";

}  // namespace brenlow
