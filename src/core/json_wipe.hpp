#pragma once
// Wiping the texts of a JSON tree that a token or a secret was copied into.
#include <string>

#include "core/secret.hpp"

namespace brenlow {

// Wipes every string the tree holds, before it goes (its keys are the record's own names).
template <class Json>
void wipe_json_strings(Json& value) noexcept {
    if (value.is_string()) {
        wipe_string(value.template get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& element : value) wipe_json_strings(element);
    }
}

}  // namespace brenlow
