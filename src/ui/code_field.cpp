/*
 * Keeps the code field's text to its first six ASCII digits from inside the toolkit's edit
 * callback, and hands a complete code out through CodeFieldFrame. filter_inactive_code applies the
 * same cut when the field is not being edited.
 */
#include "ui/code_field.hpp"

#include <string_view>

#include "core/secret.hpp"
#include "ui/keyboard.hpp"
#include "ui/onboarding_rules.hpp"
#include "ui/secret_text.hpp"

namespace brenlow {

int code_field_callback(ImGuiInputTextCallbackData* data) {
    auto* frame = static_cast<CodeFieldFrame*>(data->UserData);
    // On resize, secret_string_resize expects UserData to be the string buffer, so the frame is
    // swapped out and then put back.
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        data->UserData = frame->buffer;
        secret_string_resize(data);
        data->UserData = frame;
        return 0;
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) frame->edited = true;

    const std::string_view text(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    std::string kept = first_characters(text, code_field_capacity);
    std::string digits = filter_code_input(kept);
    wipe_string(kept);
    // A submitted code empties `digits`, so the field is cleared below in the same step.
    if (code_submits(code_complete(digits), frame->busy, frame->edited, true, enter_pressed())) {
        frame->submitted = digits;
        wipe_string(digits);
        digits.clear();
    }
    // The buffer is rewritten only when filtering or a submission changed it.
    if (digits != text) {
        data->DeleteChars(0, data->BufTextLen);
        data->InsertChars(0, digits.data(), digits.data() + digits.size());
    }
    wipe_string(digits);
    return 0;
}

void filter_inactive_code(std::string& buffer) {
    std::string digits = filter_code_input(first_characters(buffer, code_field_capacity));
    if (digits == buffer) return;
    wipe_string(buffer);
    buffer = std::move(digits);
}

}  // namespace brenlow
