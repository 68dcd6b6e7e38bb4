/*
 * Drives the code field and the secret-text helpers through real toolkit frames in a bare context.
 * The fixture's SetUp builds the context, the key map, the clipboard hooks and the font atlas.
 * Each test feeds characters or key states into the IO before a frame, runs the frame, and reads
 * the buffer, the returned CodeFieldFrame's edited and submitted values and the toolkit's internal
 * edit state. The field must first be activated over two frames, because a focus request only
 * takes effect on the frame after it is made.
 */
#include "ui/code_field.hpp"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "ui/secret_text.hpp"

namespace brenlow {
namespace {

// SDL scancodes, as the window's backend fills the toolkit's key array.
constexpr int key_enter = 40;
constexpr int key_v = 25;
constexpr int key_backspace = 42;
constexpr int key_a = 4;

// The clipboard hooks are captureless lambdas turned into function pointers, so the text they read
// and write lives at namespace scope rather than in the fixture.
std::string clipboard_text;

// A bare GUI context whose frames hold one code field (or one secret field) and a button.
class EditorFrames : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // No settings file is read or written by the test context.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(460, 700);
        io.DeltaTime = 1.0f / 30.0f;
        io.KeyMap[ImGuiKey_Enter] = key_enter;
        io.KeyMap[ImGuiKey_V] = key_v;
        io.KeyMap[ImGuiKey_Backspace] = key_backspace;
        io.KeyMap[ImGuiKey_A] = key_a;
        io.GetClipboardTextFn = [](void*) { return clipboard_text.c_str(); };
        io.SetClipboardTextFn = [](void*, const char* text) { clipboard_text = text; };
        unsigned char* pixels;
        int w, h;
        io.Fonts->AddFontDefault();
        // Reading the texture builds the font atlas, which must be built before the first
        // NewFrame.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    // One frame of the code field; `focus` makes it the keyboard target first.
    CodeFieldFrame code_frame(bool focus = false, bool busy = false) {
        CodeFieldFrame frame{.buffer = &code_, .busy = busy};
        ImGui::NewFrame();
        ImGui::Begin("w");
        if (focus) ImGui::SetKeyboardFocusHere();
        // The size passed is capacity()+1 because a std::string's data holds capacity() characters
        // plus the terminator.
        ImGui::InputText("##code", code_.data(), code_.capacity() + 1, code_field_flags, code_field_callback, &frame);
        // The buffer is passed through filter_inactive_code only on frames when the field is not
        // being edited, so the check runs after InputText has reported whether the item is active.
        if (!ImGui::IsItemActive()) filter_inactive_code(code_);
        ImGui::End();
        ImGui::Render();
        return frame;
    }

    // The field becomes the keyboard target (the request takes effect on the next frame).
    void activate() {
        code_frame(true);
        // The second frame is the one where the focus request lands and the field becomes active.
        code_frame();
        ASSERT_NE(ImGui::GetActiveID(), 0u);
    }

    void type(const char* text) { ImGui::GetIO().AddInputCharactersUTF8(text); }

    void press(int key, bool ctrl = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        // KeysDown is indexed by scancode, which the KeyMap in SetUp ties to the toolkit's keys.
        // Each test releases the key after one frame, so a press counts only once.
        io.KeysDown[key] = true;
    }
    void release(int key) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[key] = false;
        io.KeyCtrl = false;
    }

    ImGuiContext* context_ = nullptr;
    std::string code_;
};

TEST_F(EditorFrames, PastedCodeIsFilteredSubmittedOnceAndTheNextDigitStartsAfresh) {
    activate();
    clipboard_text = "12-34 56";
    press(key_v, true);
    CodeFieldFrame pasted = code_frame();
    release(key_v);
    EXPECT_TRUE(pasted.edited);
    EXPECT_EQ(pasted.submitted, std::optional<std::string>("123456"));
    // Submitting empties the buffer.
    EXPECT_EQ(code_, "");

    type("7");
    CodeFieldFrame next = code_frame();
    EXPECT_FALSE(next.submitted.has_value()) << "the old code is not sent again";
    EXPECT_EQ(code_, "7");
    // The toolkit's own edit state also holds a single character, so the earlier pasted text did
    // not survive inside it.
    EXPECT_EQ(GImGui->InputTextState.CurLenA, 1);
    code_frame();
    EXPECT_EQ(code_, "7") << "the toolkit's copy agrees with the buffer";
}

TEST_F(EditorFrames, LettersAreDroppedAndAKeystrokeSubmitsACodeCompletedWhileBusy) {
    activate();
    type("12a345");
    code_frame();
    EXPECT_EQ(code_, "12345");
    type("6");
    // This digit completes six digits, but a busy frame does not submit.
    CodeFieldFrame busy = code_frame(false, /*busy=*/true);
    EXPECT_FALSE(busy.submitted.has_value());
    EXPECT_EQ(code_, "123456");
    CodeFieldFrame idle = code_frame();
    EXPECT_FALSE(idle.submitted.has_value()) << "nothing new typed";
    type("x");
    // The letter is dropped, yet the keystroke still counts as an edit and submits the code
    // completed earlier.
    CodeFieldFrame keystroke = code_frame();
    EXPECT_TRUE(keystroke.edited);
    EXPECT_EQ(keystroke.submitted, std::optional<std::string>("123456"));
}

TEST_F(EditorFrames, EnterSubmitsACompleteCode) {
    activate();
    type("654321");
    // The code is complete, but this frame is busy, so nothing is sent until Enter on an idle
    // frame.
    CodeFieldFrame busy = code_frame(false, true);
    EXPECT_FALSE(busy.submitted.has_value());
    press(key_enter);
    CodeFieldFrame entered = code_frame();
    release(key_enter);
    EXPECT_EQ(entered.submitted, std::optional<std::string>("654321"));
    EXPECT_EQ(code_, "");
}

TEST_F(EditorFrames, PasteKeepsTwelveCharactersThenSixDigits) {
    activate();
    clipboard_text = "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6" "987654321";
    press(key_v, true);
    CodeFieldFrame pasted = code_frame(false, true);
    release(key_v);
    // Only the first six of the trailing ASCII digits "987654321" stay in the buffer.
    EXPECT_EQ(code_, "987654");
}

TEST_F(EditorFrames, SecretCopiesAreZeroFilledWhenEmptiedAndWhenLeft) {
    std::string password;
    auto frame = [&](bool focus) {
        ImGui::NewFrame();
        ImGui::Begin("w");
        if (focus) ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##pw", password.data(), password.capacity() + 1,
                         ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo | ImGuiInputTextFlags_CallbackResize,
                         secret_string_resize, &password);
        // The active field is scrubbed right after its InputText, while GetItemID still names it.
        // The idle state is scrubbed after End.
        scrub_active_secret_text(ImGui::GetItemID());
        ImGui::End();
        scrub_idle_text_state();
        ImGui::Render();
    };
    auto holds = [](const auto& vector, auto value) {
        return std::find(vector.begin(), vector.end(), value) != vector.end();
    };
    frame(true);
    frame(false);
    type("segredo-forte-9");
    frame(false);
    EXPECT_EQ(password, "segredo-forte-9");
    ImGuiInputTextState& state = GImGui->InputTextState;
    // The wide copy does hold the text here, so its later absence comes from scrubbing.
    EXPECT_TRUE(holds(state.TextW, ImWchar('9')));

    // The whole text replaced by one character (in a frame after the first of the field's editing): the
    // toolkit leaves the old text past the new end, which is wiped at once in every copy.
    const auto clean_past_text = [](const auto& vector, int length) {
        // Skips the text and its terminator (length+1, capped at the vector's size), then requires
        // every element after them to be zero.
        return std::all_of(vector.begin() + std::min(length + 1, vector.Size), vector.end(), [](auto c) { return c == 0; });
    };
    // Ctrl+A selects the whole text on this frame, so the next typed character replaces it.
    press(key_a, true);
    frame(false);
    release(key_a);
    type("x");
    frame(false);
    EXPECT_EQ(password, "x");
    EXPECT_TRUE(clean_past_text(state.TextW, state.CurLenW)) << "a shortened field leaves nothing past its text";
    EXPECT_TRUE(clean_past_text(state.TextA, state.CurLenA));
    EXPECT_FALSE(holds(state.TextW, ImWchar('9')));

    // Each backspace is pressed for one frame and released for the next. Fifteen presses are more
    // than enough to empty the one-character field.
    for (int i = 0; i < 15; ++i) {
        press(key_backspace);
        frame(false);
        release(key_backspace);
        frame(false);
    }
    EXPECT_EQ(password, "");
    EXPECT_FALSE(holds(state.TextW, ImWchar('9'))) << "an emptied field leaves nothing behind";
    EXPECT_FALSE(holds(state.TextA, '9'));
    // The undo store holds no characters.
    EXPECT_EQ(state.Stb.undostate.undo_char_point, 0);

    type("outra-senha-7");
    frame(false);
    // Deactivating the field makes the next frame's scrub_idle_text_state wipe every copy and
    // reset the state's ID to 0.
    ImGui::ClearActiveID();
    frame(false);
    EXPECT_EQ(password, "outra-senha-7");
    EXPECT_FALSE(holds(state.TextW, ImWchar('7'))) << "a field that is left leaves nothing behind";
    EXPECT_FALSE(holds(state.TextA, '7'));
    EXPECT_FALSE(holds(state.InitialTextA, '7'));
    EXPECT_EQ(state.ID, 0u);
}

}  // namespace
}  // namespace brenlow
