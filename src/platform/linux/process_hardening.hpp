#pragma once
// What the process sets about itself before anything else runs.

namespace brenlow {

// Makes the process non-dumpable (no core file of it is written, also not through a core collector
// named in core_pattern, and processes of the same user cannot trace it or read its memory), sets the
// soft limit of core files to 0, and gives SIGCHLD its default disposition (a launcher may pass it on
// ignored, and the kernel would then reap every child itself: no exit status could be read). Forked
// children keep all three. Call first thing in main, while the process has a single thread; the process
// stays so for its whole run (its portal calls go through the portal relay, portal_relay.hpp).
void harden_process() noexcept;

}  // namespace brenlow
