// The onboarding screens in frames without a window: typed keys and pasted text in, commands, toasts and
// files out.
#include <gtest/gtest.h>

#include <SDL_scancode.h>
#include <unistd.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/lock_copy.hpp"
#include "core/files.hpp"
#include "core/base32.hpp"
#include "core/kit_mark.hpp"
#include "core/secret.hpp"
#include "core/temp_dir.hpp"
#include "support/released_block.hpp"
#include "ui/headless_gui.hpp"
#include "ui/recovery_kit.hpp"
#include "ui/recovery_kit_screen.hpp"


namespace brenlow {
namespace {

// Drives the onboarding screens through the Onboarding fixture, with no worker and no window. Each
// test sets a Screen in the shared state and draws frames with typed characters, key presses or
// accessibility actions. It then checks the commands the screens queued on the captured receiver,
// the toast, the App's fields and any files written. The toolkit's own Ctrl+V reads the file-level
// pasted_text, while the app's clipboard goes through FakeClipboard into clipboard_. KitScreen
// adds a pending recovery key on the Codes screen and covers copying it, saving the kit, the
// pending-kit mark and whether copies of the key stay in memory.
std::string pasted_text;

// A clipboard service that keeps what it is given, or refuses everything.
class FakeClipboard final : public ClipboardBackend {
public:
    // The store is borrowed, not owned, and must outlive the clipboard. The fixture passes its own
    // clipboard_, and a null store makes every call fail.
    explicit FakeClipboard(std::optional<std::string>* store) : store_(store) {}
    bool set_text(std::string_view text) override {
        if (store_ == nullptr) return false;
        *store_ = std::string(text);
        return true;
    }
    // The size limit and deadline are ignored. An empty optional reads as Absent, so nothing can
    // be pasted until something was copied.
    Result<std::string, ClipboardError> get_text(std::size_t, ClipboardDeadline) override {
        if (store_ == nullptr || !*store_) return fail(ClipboardError::Absent);
        return **store_;
    }
    // Images are never offered, so any image paste sees Absent.
    Result<std::vector<std::uint8_t>, ClipboardError> get_image(std::size_t, ClipboardDeadline) override {
        return fail(ClipboardError::Absent);
    }
    // Empties the store but reports success only when a store exists, like set_text.
    bool clear() override {
        if (store_ != nullptr) store_->reset();
        return store_ != nullptr;
    }

private:
    std::optional<std::string>* store_;
};

// Each test gets a fresh App, a temporary data directory, a captured command receiver and fake
// clipboard and kit openers.
class Onboarding : public ::testing::Test {
protected:
    // BRENLOW_DATA_DIR is set before build_app so the app's files, such as kit marks, land in the
    // temporary directory. The openers are installed through free functions after the app exists.
    void SetUp() override {
        ::setenv("BRENLOW_DATA_DIR", (data_.path() / "data").c_str(), 1);
        ImGuiIO& io = ImGui::GetIO();
        // The toolkit takes plain function pointers, so these lambdas cannot capture and share the
        // global pasted_text instead.
        io.GetClipboardTextFn = [](void*) { return pasted_text.c_str(); };
        io.SetClipboardTextFn = [](void*, const char* text) { pasted_text = text; };
        AppStart start;
        // The worker never runs. The hook only keeps the receiver so sent() can read what the UI
        // queued, and it reports a successful start.
        start.start_worker = [this](SharedStateHandle, CommandReceiver receiver, WakeUi, CommandSender) {
            receiver_.emplace(std::move(receiver));
            return true;
        };
        // The command queued while the app starts is drained by the next line, so each test starts
        // with an empty queue.
        app_.emplace(build_app(std::move(start), [] {}));
        (void)sent();  // OpenVault
        set_clipboard_opener([this] { return std::make_unique<FakeClipboard>(&clipboard_); });
        set_kit_opener([this](const std::filesystem::path& path) { opened_.push_back(path); });
    }
    // The openers capture this fixture, so they are cleared before the app goes and no later test
    // can reach them.
    void TearDown() override {
        set_clipboard_opener(nullptr);
        set_kit_opener(nullptr);
        app_.reset();
    }

    // Written under the shared-state lock. The UI sees the new screen on the next frame().
    void set_screen(Screen screen) { app_->shared->lock()->screen = std::move(screen); }
    template <class F>
    auto with_state(F&& f) {
        // f runs while the lock guard is alive; its result is returned by value after the lock is
        // released.
        auto state = app_->shared->lock();
        return f(*state);
    }

    // The commands the screens sent since the last call.
    std::vector<Command> sent() {
        // Drains the receiver with try_receive until it is empty, so each call returns only
        // commands queued since the previous one.
        std::vector<Command> out;
        while (std::optional<Command> command = receiver_->try_receive()) out.push_back(std::move(*command));
        return out;
    }

    // Draws one frame with the given accessibility actions and no key presses, with
    // window_focused_ as the window's focus. It keeps that frame's accessibility records in nodes_
    // for node(), click() and the assertions.
    void frame(std::vector<AccessibleAction> actions = {}) {
        nodes_ = test::draw_window_frame(*app_, {.actions = std::move(actions), .presses = {}, .focused = window_focused_});
    }
    void type(const char* text) {
        // The characters go to whichever widget has the keyboard in the next frame.
        ImGui::GetIO().AddInputCharactersUTF8(text);
        frame();
    }
    // One frame with the key down (Ctrl held when asked), one with it up.
    void press(SDL_Scancode key, bool ctrl = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeysDown[key] = true;
        frame();
        // The release frame makes the next press a new key-down. Clearing Ctrl along with the key
        // keeps it from applying to later typing.
        io.KeysDown[key] = false;
        io.KeyCtrl = false;
        frame();
    }
    // The id of the record with this name, as drawn in the last frame.
    std::uint32_t node(std::string_view name) const {
        // Searches the records of the previous frame only, so a widget must have been drawn before
        // it can be named.
        for (const AccessibleNode& n : nodes_) {
            if (n.name == name) return n.id;
        }
        // A missing name records a failure but returns 0, so the test goes on with an action aimed
        // at no widget.
        ADD_FAILURE() << "no widget named " << name;
        return 0;
    }
    void click(std::string_view name) {
        // The click is an accessibility action on the node's id, not a mouse event.
        frame({AccessibleAction{.id = node(name), .kind = AccessibleAction::Kind::Click, .text = {}}});
    }
    void focus(std::string_view name) {
        frame({AccessibleAction{.id = node(name), .kind = AccessibleAction::Kind::Focus, .text = {}}});
    }
    std::optional<std::string> toast() {
        // Copies the text out, so the result stays valid after the lock is released.
        return with_state([](SharedState& s) { return s.toast ? std::optional(s.toast->text) : std::nullopt; });
    }

    // Declared before gui_ and app_, so it is destroyed after both.
    test::TempDir data_;
    test::HeadlessGui gui_;
    std::optional<CommandReceiver> receiver_;
    std::optional<App> app_;
    std::vector<AccessibleNode> nodes_;
    // Holds what FakeClipboard last stored; empty means nothing was copied or it was cleared.
    std::optional<std::string> clipboard_;
    std::vector<std::filesystem::path> opened_;
    // Passed to every frame(); NoCaretBlinksWhileTheWindowHasNoFocus switches it off.
    bool window_focused_ = true;
};

template <class T>
const T* as(const Command& command) {
    // Null when the command holds another alternative, so ASSERT_TRUE(as<T>(c)) checks the
    // command's kind.
    return std::get_if<T>(&command.value);
}

TEST_F(Onboarding, EnterOnSignInSendsOneSendCodeWithTheAddressAsTyped) {
    set_screen(Screen::SignIn);
    frame();
    // The blanks and capitals must reach SendCode unchanged: no trimming or lowercasing happens on
    // the way.
    type("  Ana@Example.com ");
    press(SDL_SCANCODE_RETURN);
    frame();
    const std::vector<Command> commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_TRUE(as<Command::SendCode>(commands[0]));
    EXPECT_EQ(as<Command::SendCode>(commands[0])->email, "  Ana@Example.com ");
    EXPECT_EQ(app_->email_input, "  Ana@Example.com ") << "the field keeps the address";

    // With busy set, Enter in the refocused field must send nothing.
    with_state([](SharedState& s) { return s.busy = true; });
    app_->focus_first_field = true;
    frame();
    press(SDL_SCANCODE_RETURN);
    EXPECT_TRUE(sent().empty()) << "nothing while the worker is busy";

    with_state([](SharedState& s) { return s.busy = false; });
    // The field kept the keyboard with its text selected: typing replaces the address.
    type("ana.example.com");
    ASSERT_EQ(app_->email_input, "ana.example.com");
    // The worker is free now, but an address without @ is not sent.
    press(SDL_SCANCODE_RETURN);
    EXPECT_TRUE(sent().empty()) << "nothing without an at sign";
}

TEST_F(Onboarding, PastedCodeIsSentOnceAndTheNextDigitDoesNotSendItAgain) {
    set_screen(Screen::email_code("ana@example.com"));
    frame();
    // Ctrl+V reads this through the toolkit hook. The dash and space are dropped, leaving six
    // digits, which sends VerifyCode at once and empties the field.
    pasted_text = "12-34 56";
    press(SDL_SCANCODE_V, /*ctrl=*/true);
    std::vector<Command> commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_TRUE(as<Command::VerifyCode>(commands[0]));
    EXPECT_EQ(as<Command::VerifyCode>(commands[0])->code, "123456");
    EXPECT_EQ(app_->code_input, "");

    // A seventh digit starts a new code rather than completing the old one again.
    type("7");
    frame();
    EXPECT_TRUE(sent().empty()) << "the old code is not sent again";
    EXPECT_EQ(app_->code_input, "7");
    type("a8");
    EXPECT_EQ(app_->code_input, "78") << "letters are dropped";
}

TEST_F(Onboarding, CodeCompletedWhileBusyWaitsForAKeystrokeEnterOrTheButton) {
    set_screen(Screen::email_code("ana@example.com"));
    with_state([](SharedState& s) { return s.busy = true; });
    frame();
    // Six digits typed while busy stay in the field unsent.
    type("123456");
    press(SDL_SCANCODE_RETURN);
    EXPECT_TRUE(sent().empty()) << "neither the sixth digit nor Enter sends while busy";
    EXPECT_EQ(app_->code_input, "123456");

    with_state([](SharedState& s) { return s.busy = false; });
    // Busy clearing is not a trigger by itself; only a keystroke, Enter or the button sends the
    // waiting code.
    frame();
    EXPECT_TRUE(sent().empty()) << "six digits and nothing new";
    click("Entrar");
    std::vector<Command> commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(as<Command::VerifyCode>(commands[0])->code, "123456");
    EXPECT_EQ(app_->code_input, "");
    // Two more frames show the emptied field is not refilled from the toolkit's copy of the text.
    frame();
    frame();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(app_->code_input, "") << "the field does not bring the old code back";

    // With resign_in set, the submit button is drawn under another name.
    with_state([](SharedState& s) { return s.resign_in = true; });
    frame();
    EXPECT_NE(std::find_if(nodes_.begin(), nodes_.end(), [](const AccessibleNode& n) { return n.name == "Entrar novamente"; }),
              nodes_.end());
}

TEST_F(Onboarding, UsingAnotherEmailEmptiesTheCodeAndGoesBackWhileResendSendsTheSameAddress) {
    set_screen(Screen::email_code("ana@example.com"));
    frame();
    type("123");
    // Resend sends SendCode again for the screen's address, with no toast until the backend
    // answers.
    click("Reenviar código");
    std::vector<Command> commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(as<Command::SendCode>(commands[0])->email, "ana@example.com");
    EXPECT_FALSE(toast().has_value()) << "the resend is announced once the backend accepted it";
    EXPECT_EQ(app_->code_input, "123") << "a partial code survives a resend";

    // Going back sends BackToSignIn and drops the partial code.
    click("Usar outro e-mail");
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(as<Command::BackToSignIn>(commands[0]));
    EXPECT_EQ(app_->code_input, "");
}

TEST_F(Onboarding, AClickOnTheCodeBoxesKeepsTheDigitsAndTheNextOneFollowsThem) {
    set_screen(Screen::email_code("ana@example.com"));
    frame();
    const auto field = [&] {
        return std::find_if(nodes_.begin(), nodes_.end(), [](const AccessibleNode& n) { return n.name == "Código de 6 dígitos"; });
    };
    ASSERT_NE(field(), nodes_.end());
    // The boxes' row: 340 x 52, the invisible field across its middle.
    const ImVec2 row(field()->x, field()->y + field()->height * 0.5f - 26.0f);
    // held_frames is how long the button stays down: a short click, a few frames, or 30 frames for
    // the long hold.
    struct Case {
        const char* name;
        ImVec2 at;  // in the row
        bool field_has_keyboard;
        int held_frames;
    };
    const Case cases[] = {
        {"first box, on the field", {10, 26}, true, 1},
        {"first box, above the field", {10, 6}, true, 4},
        {"fifth box, the field without the keyboard", {257, 46}, false, 4},
        {"last box, held a second", {320, 26}, true, 30},
    };
    ImGuiIO& io = ImGui::GetIO();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops any widget held from the previous case, so each case starts with nothing active.
        ImGui::ClearActiveID();
        app_->code_input = "123";
        app_->focus_first_field = c.field_has_keyboard;
        frame();
        frame();
        // The mouse hovers in a frame of its own before the button goes down, so the press lands
        // on a hovered widget.
        io.MousePos = ImVec2(row.x + c.at.x, row.y + c.at.y);
        frame();
        io.MouseDown[0] = true;
        for (int i = 0; i < c.held_frames; ++i) frame();
        io.MouseDown[0] = false;
        frame();
        frame();
        EXPECT_NE(field()->states & accessible_state::focused, 0u) << "the click gave the field the keyboard";
        type("4");
        // 1234 shows the click neither cleared nor replaced the three digits and the new digit
        // went after them.
        EXPECT_EQ(app_->code_input, "1234");
        // -FLT_MAX is the toolkit's value for no mouse position, so the next case starts without a
        // hover.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(Onboarding, EnterInTheFirstPasswordFieldSendsNothingEnterInTheConfirmationCreates) {
    set_screen(Screen::CreatePassword);
    // Starts true so the test can see a successful CreateVault turn it off.
    app_->kit_saved = true;
    frame();
    type("cavalo correto bateria");
    press(SDL_SCANCODE_RETURN);
    EXPECT_TRUE(sent().empty()) << "Enter in the first field";
    // Moves the keyboard to the confirmation through an accessibility focus action.
    focus("Confirme a senha");
    type("cavalo correto");
    press(SDL_SCANCODE_RETURN);
    EXPECT_TRUE(sent().empty()) << "the confirmation differs";
    EXPECT_NE(std::find_if(nodes_.begin(), nodes_.end(), [](const AccessibleNode& n) { return n.name == "As senhas não conferem."; }),
              nodes_.end());
    // Emptied so that what is typed next is the whole confirmation.
    app_->confirm_input.clear();
    focus("Confirme a senha");
    type("cavalo correto bateria");
    press(SDL_SCANCODE_RETURN);
    std::vector<Command> commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_TRUE(as<Command::CreateVault>(commands[0]));
    // The password is sent exactly as typed, spaces included.
    EXPECT_EQ(as<Command::CreateVault>(commands[0])->password.str(), "cavalo correto bateria");
    EXPECT_FALSE(app_->kit_saved);
}

TEST_F(Onboarding, FieldsAreEmptyAfterTheTransitions) {
    set_screen(Screen::CreatePassword);
    frame();
    type("cavalo correto bateria");
    focus("Confirme a senha");
    type("cavalo correto bateria");
    // Leaving CreatePassword empties both password fields.
    set_screen(Screen::Codes);
    frame();
    EXPECT_EQ(app_->password_input, "");
    EXPECT_EQ(app_->confirm_input, "");

    set_screen(Screen::Unlock);
    frame();
    type("senha errada");
    // Switching to the recovery-key form keeps the password text, as checked below.
    click("Esqueci a senha: usar a chave de recuperação");
    frame();
    type("abcd-efgh");
    EXPECT_EQ(app_->recovery_input, "abcd-efgh");
    EXPECT_EQ(app_->password_input, "senha errada") << "switching forms keeps both texts";
    // Leaving Unlock empties both fields and returns to the password form.
    set_screen(Screen::Codes);
    frame();
    EXPECT_EQ(app_->password_input, "");
    EXPECT_EQ(app_->recovery_input, "");
    EXPECT_FALSE(app_->recovery_mode);
    // Nothing of the typed secrets stays in the toolkit's own copy.
    const ImGuiInputTextState& state = GImGui->InputTextState;
    // The letter h occurs in both typed secrets, so zero counts in the toolkit's wide and narrow
    // buffers show neither text stayed there.
    EXPECT_EQ(std::count(state.TextW.begin(), state.TextW.end(), ImWchar('h')), 0);
    EXPECT_EQ(std::count(state.TextA.begin(), state.TextA.end(), 'h'), 0);
}

TEST_F(Onboarding, UnlockSendsThePasswordOrTheKeyAsTyped) {
    set_screen(Screen::Unlock);
    // A message from the password form, which switching forms must remove.
    with_state([](SharedState& s) { return s.message = "Senha mestra incorreta."; });
    frame();
    type("minha senha");
    press(SDL_SCANCODE_RETURN);
    std::vector<Command> commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(as<Command::UnlockWithPassword>(commands[0])->password.str(), "minha senha");

    click("Esqueci a senha: usar a chave de recuperação");
    EXPECT_FALSE(with_state([](SharedState& s) { return s.message.has_value(); })) << "the other form's message goes";
    frame();
    // A key made only of blanks is not sent.
    type("   ");
    press(SDL_SCANCODE_RETURN);
    EXPECT_TRUE(sent().empty()) << "blanks only";
    app_->recovery_input.clear();
    // The field is emptied and refocused so the next typing is the whole key.
    app_->focus_first_field = true;
    frame();
    type(" abcd-efgh ");
    press(SDL_SCANCODE_RETURN);
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    // The key is sent untrimmed, as typed.
    EXPECT_EQ(as<Command::UnlockWithRecoveryKey>(commands[0])->recovery_key.str(), " abcd-efgh ");
}

TEST_F(Onboarding, AFieldSubmittedWithEnterKeepsTheKeyboardAfterTheWorkerRefused) {
    struct Case {
        const char* name;
        Screen screen;
        bool recovery_mode;
        const char* typed;
        // Points at the App member this case's field edits, so one loop checks four different
        // fields through the same steps.
        std::string App::*field;
        const char* message;
    };
    const Case cases[] = {
        {"password", Screen::Unlock, false, "senha errada", &App::password_input, "Senha mestra incorreta."},
        {"recovery key", Screen::Unlock, true, "abcd-efgh", &App::recovery_input, "Chave de recuperação incorreta."},
        {"e-mail", Screen::SignIn, false, "ana@example.com", &App::email_input, "Sem conexão. Verifique sua internet."},
        {"e-mail code", Screen::email_code("ana@example.com"), false, "12345", &App::code_input,
         "Código incorreto ou expirado."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing through Busy makes the case's screen a fresh arrival, so the previous case's
        // screen state does not carry over.
        set_screen(Screen::Busy);
        frame();
        app_->recovery_mode = c.recovery_mode;
        set_screen(c.screen);
        frame();
        type(c.typed);
        // The code field sends on its sixth digit. The sixth is typed while busy so that it waits,
        // and Enter does the sending, like in the other cases.
        if (c.field == &App::code_input) {
            // A code completed while the worker was busy goes with Enter.
            with_state([](SharedState& s) { return s.busy = true; });
            type("6");
            with_state([](SharedState& s) { return s.busy = false; });
            frame();
        }
        press(SDL_SCANCODE_RETURN);
        ASSERT_EQ(sent().size(), 1u) << "Enter submitted the field";
        // The worker works and refuses.
        with_state([](SharedState& s) { return s.busy = true; });
        frame();
        with_state([&](SharedState& s) {
            s.busy = false;
            s.message = c.message;
            return 0;
        });
        frame();
        type("7");
        EXPECT_EQ((*app_).*c.field, "7")
            << "the field has the keyboard back with the refused text selected: typing again replaces it";
        // The field is wiped and emptied so the next case starts from an empty field.
        wipe_string((*app_).*c.field);
        ((*app_).*c.field).clear();
        // The comma operator resets the message and still returns 0 from the lambda.
        with_state([](SharedState& s) { return s.message.reset(), 0; });
    }
}

TEST_F(Onboarding, EnterInEitherNewPasswordFieldKeepsItsKeyboard) {
    set_screen(Screen::CreatePassword);
    frame();
    type("cavalo correto bateria");
    // Enter in the first field sends nothing but keeps the keyboard there with the text selected.
    press(SDL_SCANCODE_RETURN);
    type("7");
    EXPECT_EQ(app_->password_input, "7") << "the first field kept the keyboard (its text selected)";
    focus("Confirme a senha");
    type("outra coisa");
    press(SDL_SCANCODE_RETURN);
    EXPECT_TRUE(sent().empty()) << "the confirmation differs";
    type("7");
    EXPECT_EQ(app_->confirm_input, "7") << "the refused confirmation is retyped at once";
    // The first field still holds the 7 typed earlier, so the mismatched confirmation did not
    // touch it.
    EXPECT_EQ(app_->password_input, "7");
}

// A fingerprint of everything the last frame drew.
std::uint64_t drawn_fingerprint() {
    // FNV-1a over the raw vertex and index bytes of every draw list. Any change in position,
    // colour or shape changes the bytes, so equal hashes mean the same picture here.
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](const void* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ull;
    };
    // Reads the draw data of the frame rendered last, so it reflects the latest frame() call.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        mix(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.size_in_bytes()));
        mix(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.size_in_bytes()));
    }
    return h;
}

TEST_F(Onboarding, NoCaretBlinksWhileTheWindowHasNoFocus) {
    // A large time step lets 16 frames cover enough time for a caret blink to show up.
    ImGui::GetIO().DeltaTime = 0.1f;
    // How many different pictures 16 idle frames (1.6 s) drew.
    const auto distinct_pictures = [&](bool focused) {
        window_focused_ = focused;
        std::set<std::uint64_t> seen;
        for (int i = 0; i < 16; ++i) {
            frame();
            seen.insert(drawn_fingerprint());
        }
        return seen.size();
    };
    for (const Screen& screen : {Screen(Screen::Unlock), Screen::email_code("ana@example.com")}) {
        SCOPED_TRACE(screen.kind == Screen::Unlock ? "password field" : "code boxes");
        window_focused_ = true;
        // Busy first, so each screen starts as a fresh arrival with the field taking the keyboard.
        set_screen(Screen::Busy);
        frame();
        set_screen(screen);
        frame();
        // Gives the field text and a caret that can blink.
        type("12");
        EXPECT_EQ(distinct_pictures(false), 1u) << "an unfocused window draws the same picture while idle";
        EXPECT_GT(distinct_pictures(true), 1u) << "with the focus the caret blinks";
    }
}

// Each test starts on the Codes screen with an account e-mail and a pending key of fixed bytes
// i*7+1 (1, 8, 15, ...). SetUp draws one frame so the widgets are already in nodes_.
class KitScreen : public Onboarding {
protected:
    void SetUp() override {
        Onboarding::SetUp();
        with_state([](SharedState& s) {
            s.screen = Screen::Codes;
            std::array<std::uint8_t, 32> bytes{};
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
            s.fresh_recovery_key.emplace(std::span<const std::uint8_t, 32>(bytes));
            s.account_email = "ana@example.com";
            return 0;
        });
        frame();
    }
    std::string grouped() {
        // Needs a pending key; it groups the key the same way the screen does.
        return with_state([](SharedState& s) { return grouped_recovery_key(s.fresh_recovery_key->span()); });
    }
};

TEST_F(KitScreen, CopyPutsTheGroupedKeyOnTheClipboardWhereNothingClearsItOrSaysItCouldNot) {
    const std::string key = grouped();
    click(std::string(icon::copy) + "  Copiar");
    EXPECT_EQ(clipboard_, std::optional<std::string>(key));
    EXPECT_EQ(toast(), std::optional<std::string>("Chave copiada. Cole num lugar seguro."));

    // The key waits on the clipboard for the password manager it is pasted into: going on, a lock and
    // closing the window leave it there (they clear only a copied code).
    click("Guardei minha chave num lugar seguro");
    // Continuar drops the pending key and turns the switch off, but leaves the clipboard alone.
    click("Continuar");
    EXPECT_EQ(clipboard_, std::optional<std::string>(key)) << "after Continuar";
    EXPECT_FALSE(with_state([](SharedState& s) { return s.fresh_recovery_key.has_value(); }));
    EXPECT_FALSE(app_->kit_saved);
    // lock_vault runs under the shared-state lock, as it reads and changes the shared state.
    with_state([&](SharedState& s) { return lock_vault(*app_, s), 0; });
    frame();
    EXPECT_EQ(clipboard_, std::optional<std::string>(key)) << "after a lock";
    app_on_exit(*app_);
    EXPECT_EQ(clipboard_, std::optional<std::string>(key)) << "after the window closed";

    with_state([](SharedState& s) {
        // A new pending key brings the kit screen back so the copy button can be used with a
        // refusing clipboard.
        s.fresh_recovery_key.emplace();
        return 0;
    });
    frame();
    // A null store makes set_text fail, which must produce the failure toast.
    set_clipboard_opener([] { return std::make_unique<FakeClipboard>(nullptr); });
    click(std::string(icon::copy) + "  Copiar");
    EXPECT_EQ(toast(), std::optional<std::string>("Não foi possível copiar."));
}

TEST_F(KitScreen, TabGoesFromWidgetToWidgetAndSpaceActs) {
    const std::string copy = std::string(icon::copy) + "  Copiar";
    const std::string save = "\xEE\x88\x8C  Salvar kit…";  // the download icon U+E20C
    const std::string confirm = "Guardei minha chave num lugar seguro";
    std::vector<std::uint32_t> focused;
    for (int i = 0; i < 4; ++i) {
        press(SDL_SCANCODE_TAB);
        // NavId is the toolkit's keyboard-navigation target, compared with the accessibility ids.
        focused.push_back(GImGui->NavId);
    }
    // "Continuar" is disabled, so the fourth Tab wraps around.
    EXPECT_EQ(focused, (std::vector<std::uint32_t>{node(copy), node(save), node(confirm), node(copy)}));
    // From the wrapped Copiar, two Tabs reach the switch, and Space turns it on.
    press(SDL_SCANCODE_TAB);
    press(SDL_SCANCODE_TAB);
    press(SDL_SCANCODE_SPACE);
    EXPECT_TRUE(app_->kit_saved);
    // With the switch on, Continuar is enabled and becomes the next stop after the switch.
    press(SDL_SCANCODE_TAB);
    EXPECT_EQ(GImGui->NavId, node("Continuar"));
}

TEST_F(KitScreen, ContinuarWaitsForTheSwitchAndANewKitStartsWithItOff) {
    // Continuar is disabled while the switch is off, so the key stays pending.
    click("Continuar");
    EXPECT_TRUE(with_state([](SharedState& s) { return s.fresh_recovery_key.has_value(); })) << "disabled";
    click("Guardei minha chave num lugar seguro");
    EXPECT_TRUE(app_->kit_saved);
    // A new key arriving (the worker replaces a pending one) is caught when the screen goes and comes back.
    with_state([](SharedState& s) {
        // The key disappearing for one frame stands for the screen going away.
        s.fresh_recovery_key.reset();
        return 0;
    });
    frame();
    with_state([](SharedState& s) {
        // When a key comes back on the next frame, the screen treats it as a new kit.
        s.fresh_recovery_key.emplace();
        return 0;
    });
    frame();
    EXPECT_FALSE(app_->kit_saved) << "a new kit never opens with the switch on";
}

TEST_F(KitScreen, ALockWithAPendingKeySaysSoRightAfterTheNextUnlock) {
    with_state([&](SharedState& s) {
        lock_vault(*app_, s);
        return 0;
    });
    frame();
    EXPECT_EQ(with_state([](SharedState& s) { return s.screen.kind; }), Screen::Unlock);
    // The reminder is not shown at the lock itself.
    EXPECT_FALSE(toast().has_value());
    set_screen(Screen::Codes);
    frame();
    // Reaching Codes after Unlock stands for the next unlock, and it brings the reminder.
    EXPECT_EQ(toast(), std::optional<std::string>("O kit de recuperação não foi salvo. Gere um novo em Ajustes."));
    with_state([](SharedState& s) { return s.toast.reset(), 0; });
    set_screen(Screen::Unlock);
    frame();
    // A second unlock in the same run must not remind again.
    set_screen(Screen::Codes);
    frame();
    EXPECT_FALSE(toast().has_value()) << "said once";
}

TEST_F(KitScreen, TheDialogsAnswerWritesTheKitOnlyWhileTheKeyIsPending) {
    const std::filesystem::path path = data_.path() / "Meu kit.html";
    // begin opens the dialog and deliver supplies the user's answer; the answer is handled in the
    // next frame.
    ASSERT_TRUE(app_->kit.save_dialog->begin());
    app_->kit.save_dialog->deliver(FileChosen{path.string()});
    frame();
    EXPECT_EQ(toast(), std::optional<std::string>("Kit salvo. Imprima ou guarde fora deste computador."));
    // The kit opener got the written path once.
    EXPECT_EQ(opened_, std::vector<std::filesystem::path>{path});
    const auto page = read_file(path);
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find(grouped()), std::string::npos);
    EXPECT_NE(page->find("<dd>ana@example.com</dd>"), std::string::npos);

    ASSERT_TRUE(app_->kit.save_dialog->begin());
    // A dialog that cannot open gives its own toast and writes nothing.
    app_->kit.save_dialog->deliver(FileDialogUnavailable{});
    frame();
    EXPECT_EQ(toast(), std::optional<std::string>("Não foi possível abrir a janela de arquivos."));

    // The key went (a lock) while the dialog was open: the answer writes nothing.
    const std::filesystem::path late = data_.path() / "tarde.html";
    // The key is locked away between the dialog's opening and its answer.
    ASSERT_TRUE(app_->kit.save_dialog->begin());
    with_state([&](SharedState& s) {
        lock_vault(*app_, s);
        return 0;
    });
    frame();
    app_->kit.save_dialog->deliver(FileChosen{late.string()});
    frame();
    EXPECT_FALSE(std::filesystem::exists(late));
    // Only the first save opened a file; the late answer did not.
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_EQ(toast(), std::optional<std::string>(kit_not_saved_toast)) << "the chosen path is not dropped in silence";
}

TEST_F(KitScreen, WhileTheSaveDialogIsOpenTheSwitchAndContinuarWait) {
    const std::string confirm = "Guardei minha chave num lugar seguro";
    // Reads the enabled state from the last frame's records and fails the test when the name is
    // missing.
    const auto enabled = [this](std::string_view name) {
        for (const AccessibleNode& n : nodes_)
            if (n.name == name) return (n.states & accessible_state::enabled) != 0;
        ADD_FAILURE() << "no widget named " << name;
        return false;
    };
    click(confirm);
    ASSERT_TRUE(app_->kit_saved);
    ASSERT_TRUE(app_->kit.save_dialog->begin());  // "Salvar kit…" opened the dialog
    frame();
    EXPECT_FALSE(enabled(confirm));
    EXPECT_FALSE(enabled("Continuar"));
    // Clicks on disabled widgets change nothing while the dialog is open.
    click("Continuar");
    click(confirm);
    EXPECT_TRUE(with_state([](SharedState& s) { return s.fresh_recovery_key.has_value(); })) << "the key stays";
    EXPECT_TRUE(app_->kit_saved) << "the switch does not move";

    const std::filesystem::path path = data_.path() / "kit.html";
    // The answer re-enables both widgets, and Continuar then finishes.
    app_->kit.save_dialog->deliver(FileChosen{path.string()});
    frame();
    EXPECT_EQ(toast(), std::optional<std::string>(kit_saved_toast));
    EXPECT_TRUE(enabled(confirm));
    EXPECT_TRUE(enabled("Continuar"));
    click("Continuar");
    EXPECT_FALSE(with_state([](SharedState& s) { return s.fresh_recovery_key.has_value(); }));
}

// A kit left pending by an earlier run (quit, a signal, a crash) is said right after the next unlock of
// that account, once a run, until a kit is saved or confirmed.
TEST_F(KitScreen, AKitLeftPendingByAnEarlierRunIsSaidAfterTheNextUnlockUntilOneIsSavedOrConfirmed) {
    // Two different account ids, so one mark can belong to another account.
    const Uuid ana = *parse_uuid("0b7c1d2e-3f40-4a51-8b62-7c83d94ea5f6");
    const Uuid other = *parse_uuid("1b7c1d2e-3f40-4a51-8b62-7c83d94ea5f6");
    const std::filesystem::path dir = data_dir();
    // A run of the program for `ana`: no key in memory, as after a restart; true when the unlock reminded.
    const auto run_unlocks = [&](int unlocks) {
        // Each call builds a new App, standing for a new run. The toast is cleared after each
        // unlock so every entry reflects that unlock alone.
        app_.emplace(build_app(AppStart{}, [] {}));
        with_state([&](SharedState& s) {
            s.store_user_id = ana;
            s.fresh_recovery_key.reset();
            return 0;
        });
        std::vector<bool> reminded;
        for (int i = 0; i < unlocks; ++i) {
            // Unlock followed by Codes stands for one unlock.
            set_screen(Screen::Unlock);
            frame();
            set_screen(Screen::Codes);
            frame();
            reminded.push_back(toast() == std::optional<std::string>(kit_not_saved_toast));
            with_state([](SharedState& s) { return s.toast.reset(), 0; });
        }
        return reminded;
    };
    ASSERT_TRUE(write_kit_mark(dir, other));
    EXPECT_EQ(run_unlocks(1), std::vector<bool>{false}) << "another account's mark";
    ASSERT_TRUE(write_kit_mark(dir, ana));
    EXPECT_EQ(run_unlocks(2), (std::vector<bool>{true, false})) << "once a run";
    EXPECT_EQ(run_unlocks(1), std::vector<bool>{true}) << "and again in the next run";

    // A new kit made and confirmed takes the mark away; so does a saved one.
    const auto new_kit = [&] {
        // Writes the mark first, so the confirmation or save below must be what removes it.
        ASSERT_TRUE(write_kit_mark(dir, ana));  // as the worker writes it with the new key
        with_state([](SharedState& s) { return s.fresh_recovery_key.emplace(), 0; });
        frame();
    };
    new_kit();
    click("Guardei minha chave num lugar seguro");
    click("Continuar");
    EXPECT_FALSE(kit_mark_names(dir, ana));
    new_kit();
    ASSERT_TRUE(app_->kit.save_dialog->begin());
    app_->kit.save_dialog->deliver(FileChosen{(data_.path() / "kit.html").string()});
    frame();
    EXPECT_FALSE(kit_mark_names(dir, ana));
    // With the mark gone, a new run brings no reminder.
    EXPECT_EQ(run_unlocks(1), std::vector<bool>{false});
}

// A save that is refused (here through another account's link) leaves the mark, so the reminder still
// comes, and opens nothing.
TEST_F(KitScreen, ARefusedSaveKeepsTheMarkAndOpensNothing) {
    const Uuid ana = *parse_uuid("0b7c1d2e-3f40-4a51-8b62-7c83d94ea5f6");
    const std::filesystem::path own = data_.path() / "notas.txt";
    const std::filesystem::path link = data_.path() / "kit.html";
    std::ofstream(own) << "ana's file";
    // kit.html is a link to the test's own file.
    std::filesystem::create_symlink(own, link);
    // The uid and gid given to the link need root. Without root the call fails and the test is
    // skipped.
    if (::lchown(link.c_str(), 64123, 64123) != 0) {
        GTEST_SKIP() << "giving a link to another user needs root (CI runs the tests as root)";
    }
    ASSERT_TRUE(write_kit_mark(data_dir(), ana));
    ASSERT_TRUE(app_->kit.save_dialog->begin());
    // The chosen path is the link owned by another user, and the save must refuse it.
    app_->kit.save_dialog->deliver(FileChosen{link.string()});
    frame();
    EXPECT_EQ(toast(), std::optional<std::string>(kit_save_failed_toast));
    EXPECT_TRUE(kit_mark_names(data_dir(), ana)) << "the kit is still not saved";
    EXPECT_TRUE(opened_.empty());
    // The target of the link keeps its content.
    EXPECT_EQ(*read_file(own), "ana's file");
}

// The key box's text is in the accessibility records of every frame, reader or not: none of those copies,
// nor the lines and the spoken text they are made of, is left behind once the screen goes.
TEST_F(KitScreen, NoCopyOfTheKeyIsLeftInMemoryAfterContinuar) {
    // A key of this test's own, so that no earlier test's copy of the fixture's key is met.
    std::array<std::uint8_t, 32> bytes{};
    // A random key, so this test's pieces are not already in memory from earlier tests.
    std::random_device random;
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    with_state([&](SharedState& s) {
        s.fresh_recovery_key.emplace(std::span<const std::uint8_t, 32>(bytes));
        return 0;
    });
    std::string grouped = grouped_recovery_key(bytes);
    std::string plain = base32_encode(bytes);
    // The key's bytes are wiped right after the key and its texts are made, leaving only the
    // pieces watched below.
    secure_wipe(bytes.data(), bytes.size());
    std::vector<WipedString> lines = kit_key_lines(grouped);
    // The key splits into four lines, the last being the short one left out of pieces.
    ASSERT_EQ(lines.size(), 4u);
    WipedString spoken;
    // The spoken text is the lines joined by single spaces, matching a record's name as checked
    // below.
    for (const WipedString& line : lines) spoken.append(spoken.empty() ? "" : " ").append(line);
    // The last line is one group of 4 characters, which chance would meet in memory; it is in the others.
    const test::SecretPieces pieces({grouped, plain, spoken, lines[0], lines[1], lines[2]});
    // The test's own grouped and plain strings are wiped so they cannot be found in the search.
    wipe_string(grouped);
    wipe_string(plain);

    std::size_t released_holding = 0;
    std::vector<std::string> left;
    {
        // Watches heap blocks released while it is alive, over the frames, the clicks and the
        // screen leaving.
        const test::ReleasedPiecesWatch watch(pieces);
        for (int i = 0; i < 4; ++i) frame();
        // The records do hold the key while the screen shows it.
        EXPECT_TRUE(std::ranges::any_of(nodes_, [&](const AccessibleNode& n) { return n.name == spoken; }));
        click("Guardei minha chave num lugar seguro");
        click("Continuar");
        frame();
        frame();
        EXPECT_FALSE(with_state([](SharedState& s) { return s.fresh_recovery_key.has_value(); }));
        // Counts released blocks that still held a piece, read before the watch goes.
        released_holding = watch.blocks_holding();
    }
    // The test's own copies go before memory is searched.
    spoken.wipe();
    lines.clear();
    // Searched only after the test's last copies are wiped and dropped, so any hit is left behind
    // by the app.
    left = test::pieces_in_memory(pieces);
    EXPECT_EQ(released_holding, 0u) << "blocks went back to the heap holding the key";
    EXPECT_TRUE(left.empty()) << "the key is still in memory at " << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace brenlow
