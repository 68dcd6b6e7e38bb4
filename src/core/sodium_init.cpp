#include "core/sodium_init.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace brenlow {

void ensure_sodium() noexcept {
    // A function-local static is initialised exactly once even with concurrent callers.
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("Error: libsodium\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace brenlow
