#pragma once
// The e-mail code's editor: its text is kept to the first six ASCII digits inside the toolkit's own copy
// (a buffer changed from outside while the field is active would be put back by the toolkit), and a
// complete code is taken out of the field in the same step.
#include <imgui.h>

#include <optional>
#include <string>

namespace brenlow {

// One frame of the code field, shared with its editor callback.
struct CodeFieldFrame {
    std::string* buffer = nullptr;          // the field's buffer (the App's code_input)
    bool busy = false;                      // in: the worker is carrying out a command
    bool edited = false;                    // out: the field took a keystroke or a paste this frame
    std::optional<std::string> submitted;   // out: the complete code, taken out of the field
};

// The editor's flags beyond the caller's: no undo history, edit and per-frame callbacks, a growing buffer.
inline constexpr ImGuiInputTextFlags code_field_flags = ImGuiInputTextFlags_NoUndoRedo | ImGuiInputTextFlags_CallbackEdit |
                                                        ImGuiInputTextFlags_CallbackAlways |
                                                        ImGuiInputTextFlags_CallbackResize;

// The editor callback (UserData: a CodeFieldFrame). On every active frame it cuts the text to what a
// 12-character field takes, keeps its first six ASCII digits, and, when those are complete, the worker is
// idle and the field took a keystroke or Enter was pressed, moves them into `submitted` and leaves the
// field empty.
int code_field_callback(ImGuiInputTextCallbackData* data);

// After the editor: the filter for a field that is not active (text set by an assistive technology or
// by the program), applied to the buffer directly.
void filter_inactive_code(std::string& buffer);

}  // namespace brenlow
