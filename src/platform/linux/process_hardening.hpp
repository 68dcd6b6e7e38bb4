#pragma once
// What the process sets about itself before anything else runs.

namespace brenlow {

// Makes the process non-dumpable (no core file of it is written, also not through a core collector
// named in core_pattern, and processes of the same user cannot trace it or read its memory), sets the
// soft limit of core files to 0, and gives SIGCHLD its default disposition (a launcher may pass it on
// ignored, and the kernel would then reap every child itself: no exit status could be read). Forked
// children keep all three. Call first thing in main, while the process has a single thread.
void harden_process() noexcept;

// While one lives, a hardened process is dumpable again: the desktop portal identifies a caller by
// opening its /proc/PID/root, which no other process of the user can do in a non-dumpable one, and
// refuses it then. Held around the few calls that need it, until their reply. Concurrent holders share
// the window; the last to go closes it. Nothing changes in a process that was not hardened.
class DumpableWindow {
public:
    DumpableWindow();
    ~DumpableWindow();
    DumpableWindow(const DumpableWindow&) = delete;
    DumpableWindow& operator=(const DumpableWindow&) = delete;

private:
    bool counted_ = false;
};

}  // namespace brenlow
