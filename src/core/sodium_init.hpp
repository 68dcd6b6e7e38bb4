#pragma once
// One-time initialisation of libsodium before its random source or primitives are used.

namespace brenlow {

// Initialises libsodium once per process; safe to call from any thread, any number of times.
// A library that cannot initialise leaves no random source: the process ends with a message on stderr.
void ensure_sodium() noexcept;

}  // namespace brenlow
