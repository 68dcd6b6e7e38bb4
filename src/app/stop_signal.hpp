#pragma once

// SIGTERM and SIGINT end the program the same way at any moment of its run: from the first lines of
// start-up on, a handler only notes the request; start-up and the frame loop look at it and end the
// program with success.
namespace brenlow {

// Installs the handler of SIGTERM and SIGINT where they have their default action (a signal the process
// was started ignoring stays ignored); the window's toolkit then keeps it instead of its own. Call first
// thing in main, while the process has one thread.
void catch_stop_signals();

// SIGTERM or SIGINT arrived since catch_stop_signals.
[[nodiscard]] bool stop_requested();

}  // namespace brenlow
