#pragma once
// The toolkit keeps its own copies of the field being edited (the text in two encodings, the text at the
// moment the field became active, an undo history). For fields that hold secrets these copies are wiped
// here, and a string buffer that a field outgrows is wiped before it is released.
#include <imgui.h>

#include <string>
#include <string_view>

namespace brenlow {

// Zero-fills the toolkit's copy of a field that is no longer being edited (any field: the copy is only
// used while a field is active, and the next activation loads the field's own buffer again) and forgets
// whose it was. A field still active but not drawn in this frame is let go first. Call once per frame
// after everything was drawn.
void scrub_idle_text_state();

// For the secret field `id` after its editor ran this frame, while it is active: zero-fills the undo
// history and whatever lies beyond the current text in the toolkit's buffers; when the text is empty, also
// the copy taken at activation. Does nothing for another field.
void scrub_active_secret_text(ImGuiID id);

// The resize step of an editor bound to a std::string holding a secret (ImGuiInputTextFlags_CallbackResize,
// with the string as `UserData`): a buffer that must grow is copied into a larger one and wiped before it
// goes. Returns 0.
int secret_string_resize(ImGuiInputTextCallbackData* data);

// Replaces the text of a string that holds a secret, in place: a buffer too small for `with` is wiped
// before it goes, and what the old text left beyond the new end is wiped.
void replace_secret_text(std::string& text, std::string_view with);

// Makes room for `capacity` elements in one of the toolkit's buffers of a field that holds a secret: the
// contents move to a larger block and the old block is wiped before it is released. Does nothing when
// the buffer is large enough.
void reserve_wiped(ImVector<char>& buffer, int capacity);
void reserve_wiped(ImVector<ImWchar>& buffer, int capacity);

}  // namespace brenlow
