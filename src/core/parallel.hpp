#pragma once

#include <cstddef>
#include <functional>

// Work split over a few threads for a moment.
namespace brenlow {

// Runs `part(k)` for every k in [0, parts): part 0 on this thread, each other on a thread of its own (one
// whose thread cannot start runs here), and returns once all have ended. What a part throws is thrown here
// then (the first part's first).
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part);

}  // namespace brenlow
