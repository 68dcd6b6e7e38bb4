#include "ui/secret_text.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>

#include "core/secret.hpp"

namespace brenlow {
namespace {

template <class T>
void wipe_from(ImVector<T>& vector, int first) {
    if (vector.Data == nullptr || first >= vector.Capacity) return;
    first = std::max(first, 0);
    secure_wipe(vector.Data + first, static_cast<std::size_t>(vector.Capacity - first) * sizeof(T));
}

template <class T>
void reserve_wiped_vector(ImVector<T>& vector, int capacity) {
    if (capacity <= vector.Capacity) return;
    T* larger = static_cast<T*>(ImGui::MemAlloc(static_cast<std::size_t>(capacity) * sizeof(T)));
    if (vector.Data != nullptr) {
        std::memcpy(larger, vector.Data, static_cast<std::size_t>(vector.Size) * sizeof(T));
        secure_wipe(vector.Data, static_cast<std::size_t>(vector.Capacity) * sizeof(T));
        ImGui::MemFree(vector.Data);
    }
    vector.Data = larger;
    vector.Capacity = capacity;
}

// The part of one of the toolkit's buffers past the text of the field `id` that the last scrub left
// zero-filled: from `from` to the end of the block. The toolkit writes no further than the text's end and
// its terminator, so while the field, the block and its size stay the same only what lies between the
// text's end now and `from` can hold anything: a long text's buffer is not wiped whole on every frame.
struct ScrubbedTail {
    ImGuiID id = 0;
    const void* data = nullptr;
    int capacity = 0;
    int from = 0;
};

template <class T>
void wipe_past_text(ImVector<T>& vector, int first, ImGuiID id, ScrubbedTail& tail) {
    first = std::max(first, 0);
    if (vector.Data == nullptr) return;
    if (tail.id == id && tail.data == vector.Data && tail.capacity == vector.Capacity) {
        const int end = std::min(tail.from, vector.Capacity);
        if (first < end) secure_wipe(vector.Data + first, static_cast<std::size_t>(end - first) * sizeof(T));
    } else {
        wipe_from(vector, first);
    }
    tail = ScrubbedTail{id, vector.Data, vector.Capacity, std::min(first, vector.Capacity)};
}

ScrubbedTail wide_tail;
ScrubbedTail narrow_tail;

void wipe_undo(ImGuiInputTextState& state) {
    ImStb::StbUndoState& undo = state.Stb.undostate;
    secure_wipe(undo.undo_rec, sizeof undo.undo_rec);
    secure_wipe(undo.undo_char, sizeof undo.undo_char);
    undo.undo_point = 0;
    undo.undo_char_point = 0;
    undo.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
    undo.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
}

}  // namespace

void scrub_idle_text_state() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) return;
    ImGuiInputTextState& state = context->InputTextState;
    if (state.ID == 0) return;
    if (context->ActiveId == state.ID) {
        // Still active but not drawn in this frame (its screen went): the toolkit would let it go on the
        // next frame; it goes now.
        if (context->ActiveIdIsAlive == state.ID) return;
        ImGui::ClearActiveID();
    }
    wipe_from(state.TextW, 0);
    wipe_from(state.TextA, 0);
    wipe_from(state.InitialTextA, 0);
    wipe_undo(state);
    state.CurLenW = 0;
    state.CurLenA = 0;
    state.TextAIsValid = false;
    state.CursorClamp();
    // A later activation of the same field then starts afresh instead of reusing the wiped history.
    state.ID = 0;
}

void scrub_active_secret_text(ImGuiID id) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) return;
    ImGuiInputTextState& state = context->InputTextState;
    if (state.ID != id || context->ActiveId != id) return;
    wipe_undo(state);
    wipe_past_text(state.TextW, state.CurLenW + 1, id, wide_tail);
    wipe_past_text(state.TextA, state.CurLenA + 1, id, narrow_tail);
    if (state.CurLenW == 0) {
        wipe_from(state.TextA, 0);
        narrow_tail.from = 0;
        wipe_from(state.InitialTextA, 0);
    }
}

int secret_string_resize(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag != ImGuiInputTextFlags_CallbackResize) return 0;
    auto* text = static_cast<std::string*>(data->UserData);
    const auto wanted = static_cast<std::size_t>(data->BufTextLen);
    if (wanted + 1 > text->capacity()) {
        std::string larger;
        larger.reserve(std::max(wanted + 1, text->capacity() * 2));
        larger.assign(*text);
        wipe_string(*text);
        text->swap(larger);
        wipe_string(larger);  // now the outgrown buffer
    }
    text->resize(wanted);
    data->Buf = text->data();
    return 0;
}

void replace_secret_text(std::string& text, std::string_view with) {
    if (with.size() > text.capacity()) {
        std::string larger;
        larger.reserve(std::max(with.size(), text.capacity() * 2));
        larger.assign(with);
        wipe_string(text);
        text.swap(larger);
        wipe_string(larger);  // now the buffer that was too small
        return;
    }
    const std::size_t old_size = text.size();
    text.assign(with);
    if (old_size > text.size()) secure_wipe(text.data() + text.size() + 1, old_size - text.size());
}

void reserve_wiped(ImVector<char>& buffer, int capacity) { reserve_wiped_vector(buffer, capacity); }
void reserve_wiped(ImVector<ImWchar>& buffer, int capacity) { reserve_wiped_vector(buffer, capacity); }

}  // namespace brenlow
