#pragma once
// The project-wide result type: a value or an error enumeration of the module that failed.
#include <expected>

namespace brenlow {

template <class T, class E>
using Result = std::expected<T, E>;

// Builds the error side of a Result: `return fail(EditError::Locked);`.
template <class E>
[[nodiscard]] constexpr std::unexpected<E> fail(E error) {
    return std::unexpected<E>(std::move(error));
}

}  // namespace brenlow
