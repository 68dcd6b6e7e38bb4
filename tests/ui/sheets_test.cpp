// The code sheets drawn in a GUI context without a window: clicks and keys as a person gives them
// (pointer, keyboard, or an assistive technology's request), on an unlocked vault in memory.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "app/lock_copy.hpp"
#include "core/import/proto_builder.hpp"  // tests/core
#include "core/vault.hpp"
#include "core/vault_store.hpp"
#include "support/test_time.hpp"
#include "ui/accessibility.hpp"
#include "ui/add_sheet.hpp"
#include "ui/add_sheet_rules.hpp"
#include "ui/edit_sheet.hpp"
#include "ui/fonts.hpp"
#include "ui/headless_gui.hpp"
#include "support/released_block.hpp"
#include "ui/root_draw.hpp"
#include "ui/sheet_fixtures.hpp"
#include "ui/still_editor.hpp"
#include "ui/theme.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// Secrets "foobar" and "fooba" (RFC 4648 section 10).
const std::string link_a = "otpauth://totp/Acme:alice?secret=MZXW6YTBOI";
const std::string link_b = "otpauth://totp/Beta:bob?secret=MZXW6YTB";

// The colour of the screen at `p` as the frame's draw data paints it: every solid triangle over the point,
// in drawing order, blended over black (the sampled points hold no text).
ImVec4 painted_at(ImVec2 p) {
  ImVec4 out(0, 0, 0, 1);
  const ImDrawData* data = ImGui::GetDrawData();
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      if (p.x < cmd.ClipRect.x || p.y < cmd.ClipRect.y || p.x >= cmd.ClipRect.z || p.y >= cmd.ClipRect.w) continue;
      for (unsigned k = 0; k + 2 < cmd.ElemCount; k += 3) {
        const ImDrawVert* v[3];
        for (int j = 0; j < 3; ++j) v[j] = &list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + k + j)])];
        const float d = (v[1]->pos.y - v[2]->pos.y) * (v[0]->pos.x - v[2]->pos.x) +
                        (v[2]->pos.x - v[1]->pos.x) * (v[0]->pos.y - v[2]->pos.y);
        if (d == 0.0f) continue;
        const float a = ((v[1]->pos.y - v[2]->pos.y) * (p.x - v[2]->pos.x) + (v[2]->pos.x - v[1]->pos.x) * (p.y - v[2]->pos.y)) / d;
        const float b = ((v[2]->pos.y - v[0]->pos.y) * (p.x - v[2]->pos.x) + (v[0]->pos.x - v[2]->pos.x) * (p.y - v[2]->pos.y)) / d;
        const float c = 1.0f - a - b;
        if (a < 0 || b < 0 || c < 0) continue;
        const ImVec4 c0 = ImGui::ColorConvertU32ToFloat4(v[0]->col);
        const ImVec4 c1 = ImGui::ColorConvertU32ToFloat4(v[1]->col);
        const ImVec4 c2 = ImGui::ColorConvertU32ToFloat4(v[2]->col);
        const ImVec4 src(a * c0.x + b * c1.x + c * c2.x, a * c0.y + b * c1.y + c * c2.y, a * c0.z + b * c1.z + c * c2.z,
                         a * c0.w + b * c1.w + c * c2.w);
        out = ImVec4(src.x * src.w + out.x * (1 - src.w), src.y * src.w + out.y * (1 - src.w),
                     src.z * src.w + out.z * (1 - src.w), 1);
      }
    }
  }
  return out;
}

// Whether the toolkit's own copies of the edited field (its text in both encodings, the text at
// activation, the undo history) hold `text` anywhere in their buffers, also where a wrapped field's
// copy holds a line break inside it.
bool toolkit_holds(std::string_view text) {
  const ImGuiInputTextState& state = GImGui->InputTextState;
  const auto bytes_hold = [&](const char* data, std::size_t size) {
    if (data == nullptr) return false;
    std::string unbroken(data, size);
    std::erase(unbroken, '\n');
    return unbroken.find(text) != std::string::npos;
  };
  std::vector<ImWchar> wide(text.begin(), text.end());  // ASCII texts only
  const auto wide_hold = [&](const ImWchar* data, std::size_t count) {
    if (data == nullptr) return false;
    std::vector<ImWchar> unbroken(data, data + count);
    std::erase(unbroken, static_cast<ImWchar>('\n'));
    return std::search(unbroken.begin(), unbroken.end(), wide.begin(), wide.end()) != unbroken.end();
  };
  return bytes_hold(state.TextA.Data, static_cast<std::size_t>(state.TextA.Capacity)) ||
         bytes_hold(state.InitialTextA.Data, static_cast<std::size_t>(state.InitialTextA.Capacity)) ||
         wide_hold(state.TextW.Data, static_cast<std::size_t>(state.TextW.Capacity)) ||
         wide_hold(state.Stb.undostate.undo_char, STB_TEXTEDIT_UNDOCHARCOUNT);
}

class Sheets : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRENLOW_DATA_DIR", dir_.path().c_str(), 1);
    app_.emplace(build_app(AppStart{}, [] {}));
    auto [sender, receiver] = make_command_channel();
    app_->commands = std::move(sender);
    commands_.emplace(std::move(receiver));
    auto state = app_->shared->lock();
    state->screen = Screen(Screen::Codes);
    state->store = std::make_shared<VaultStore>(Data{}, std::nullopt);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    state->vault = std::make_shared<Vault>(state->store, new_uuid_v4(), Key32(std::span<const std::uint8_t, 32>(key)));
  }

  // One frame with the given requests and key presses; the records it drew.
  std::vector<AccessibleNode> frame(std::vector<AccessibleAction> actions = {}, std::vector<KeyPress> presses = {}) {
    return test::draw_window_frame(*app_, {.actions = std::move(actions), .presses = std::move(presses)});
  }

  static const AccessibleNode* find(const std::vector<AccessibleNode>& nodes, std::string_view name) {
    for (const AccessibleNode& n : nodes) {
      if (n.name == name) return &n;
    }
    return nullptr;
  }

  // Activates the widget named `name` as a screen reader would; false when no such widget was drawn.
  bool activate(std::string_view name) {
    const std::vector<AccessibleNode> nodes = frame();
    const AccessibleNode* node = find(nodes, name);
    if (node == nullptr) return false;
    frame({AccessibleAction{.id = node->id, .kind = AccessibleAction::Kind::Click, .text = {}}});
    return true;
  }

  // A press and release of the primary button at the middle of the widget named `name`.
  bool mouse_click(std::string_view name) {
    const std::vector<AccessibleNode> nodes = frame();
    const AccessibleNode* node = find(nodes, name);
    if (node == nullptr) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(node->x + node->width / 2, node->y + node->height / 2);
    frame();  // the pointer arrives
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    return true;
  }

  // Ctrl+V as the event pump hands it over: the key held and one press of the symbol 'v'.
  void press_ctrl_v() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    io.KeysDown[SDL_SCANCODE_V] = true;
    frame({}, {KeyPress{.symbol = 'v', .scancode = SDL_SCANCODE_V, .ctrl = true}});
    io.KeysDown[SDL_SCANCODE_V] = false;
    io.KeyCtrl = false;
    frame();
  }

  // One key pressed and released with Ctrl held, as the toolkit's editor sees it.
  void press_with_ctrl(int key) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    press_key(key);
    io.KeyCtrl = false;
  }

  // One key pressed and released.
  void press_key(int key) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[key] = true;
    frame();
    io.KeysDown[key] = false;
    frame();
  }
  static int io_enter() { return ImGui::GetIO().KeyMap[ImGuiKey_Enter]; }

  // Characters typed into the active field.
  void type_text(const std::string& text) {
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    frame();
  }

  // Enter pressed and released while a field is active.
  void press_enter() {
    ImGuiIO& io = ImGui::GetIO();
    const int enter = io.KeyMap[ImGuiKey_Enter];
    io.KeysDown[enter] = true;
    frame();
    io.KeysDown[enter] = false;
    frame();
  }

  void open(Sheet sheet) { app_->sheet = std::move(sheet); }

  // Opens the add sheet's link mode holding `links` and gives its field the keyboard as a screen reader
  // would; false when the mode or the field was not drawn.
  bool edit_link_field_holding(const std::string& links) {
    open(Sheet(new_add_sheet()));
    add_sheet().link_text = links;
    frame();
    if (!activate("Colar link")) return false;
    const std::vector<AccessibleNode> nodes = frame();
    const AccessibleNode* field = find(nodes, "Link otpauth:// ou de exportação do Google Authenticator");
    if (field == nullptr) return false;
    frame({AccessibleAction{.id = field->id, .kind = AccessibleAction::Kind::Focus, .text = {}}});
    frame();
    return true;
  }

  // Draws frames until the add sheet's reading (of an image or the clipboard, on a thread of its own) has
  // delivered and was taken; false when it still reads after 20 s (scaled).
  bool read_to_end() {
    return test::eventually([&] {
      if (!app_->sheet || !std::holds_alternative<AddSheet>(*app_->sheet) || !add_sheet().reading) return true;
      frame();
      return false;
    }, std::chrono::seconds(20), std::chrono::milliseconds(5));
  }

  static std::string focused_name(const std::vector<AccessibleNode>& nodes) {
    for (const AccessibleNode& n : nodes) {
      if (n.states & accessible_state::focused) return std::string(n.name.view());
    }
    return {};
  }

  // Presses Tab `count` times; the name of the focused widget after each press.
  std::vector<std::string> tab_through(std::size_t count) {
    ImGuiIO& io = ImGui::GetIO();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      io.KeysDown[SDL_SCANCODE_TAB] = true;
      frame();
      io.KeysDown[SDL_SCANCODE_TAB] = false;
      frame();
      names.push_back(focused_name(frame()));
    }
    return names;
  }
  AddSheet& add_sheet() { return std::get<AddSheet>(*app_->sheet); }
  std::optional<std::string> toast() {
    auto state = app_->shared->lock();
    return state->toast ? std::optional<std::string>(state->toast->text) : std::nullopt;
  }
  Vault& vault() { return *app_->shared->lock()->vault; }
  int sync_soon_sent() {
    int n = 0;
    while (auto c = commands_->try_receive()) n += std::holds_alternative<Command::SyncSoon>(c->value) ? 1 : 0;
    return n;
  }
  Uuid add_to_vault(std::string issuer, std::string label) {
    NewAccount account;
    account.issuer = std::move(issuer);
    account.label = std::move(label);
    account.secret = SecretBytes(std::string_view("12345678901234567890"));
    return add_account(vault(), account).value();
  }

  test::SheetTempDir dir_;
  test::HeadlessGui gui_;  // before the App, which goes first
  std::optional<App> app_;
  std::optional<CommandReceiver> commands_;
};

TEST_F(Sheets, TwoLinksOnTheClipboardGiveTwoRowsByCtrlV) {
  auto content = std::make_shared<test::FakeClipboardContent>();
  content->text = link_a + "\n" + link_b;
  test::FakeClipboardInstalled installed(content);
  open(Sheet(new_add_sheet()));
  frame();
  press_ctrl_v();
  ASSERT_TRUE(read_to_end());
  ASSERT_TRUE(app_->sheet.has_value());
  ASSERT_TRUE(add_sheet().review_rows.has_value());
  EXPECT_EQ(add_sheet().review_rows->size(), 2u);
  const std::vector<AccessibleNode> nodes = frame();
  EXPECT_NE(find(nodes, "Importar 2 códigos"), nullptr);
  EXPECT_NE(find(nodes, "Importar Acme"), nullptr);
  EXPECT_NE(find(nodes, "Importar Beta"), nullptr);
}

TEST_F(Sheets, AQrImageOnTheClipboardLeadsToTheConfirmStep) {
  auto content = std::make_shared<test::FakeClipboardContent>();
  content->png = test::qr_png(dir_ / "qr.png", link_a);
  ASSERT_FALSE(content->png->empty());
  content->text = link_b;
  test::FakeClipboardInstalled installed(content);
  open(Sheet(new_add_sheet()));
  ASSERT_TRUE(activate("Colar da área de transferência"));
  ASSERT_TRUE(read_to_end());
  ASSERT_TRUE(add_sheet().pending_single.has_value());
  EXPECT_EQ(content->text_reads, 0) << "an image is read, never the text";
  const std::vector<AccessibleNode> nodes = frame();
  EXPECT_NE(find(nodes, "Voltar"), nullptr);
  const AccessibleNode* service = find(nodes, "GitHub");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->text, "Acme");
}

TEST_F(Sheets, AnImageWithoutACodeNeverReadsTheClipboardText) {
  auto content = std::make_shared<test::FakeClipboardContent>();
  content->png = test::plain_png();
  content->text = link_b;
  test::FakeClipboardInstalled installed(content);
  open(Sheet(new_add_sheet()));
  frame();
  press_ctrl_v();
  ASSERT_TRUE(read_to_end());
  EXPECT_EQ(content->text_reads, 0);
  EXPECT_FALSE(add_sheet().pending_single.has_value());
  EXPECT_EQ(add_sheet().status_message, "Nenhum QR code encontrado na imagem copiada.");
  const std::vector<AccessibleNode> nodes = frame();
  EXPECT_NE(find(nodes, "Nenhum QR code encontrado na imagem copiada."), nullptr) << "the status line shows it";
}

TEST_F(Sheets, AManualAddGivesTheEntrySyncSoonAndTheToast) {
  open(Sheet(new_add_sheet()));
  ASSERT_TRUE(activate("Digitar"));
  EXPECT_EQ(add_sheet().mode, AddMode::Manual);
  const std::vector<AccessibleNode> nodes = frame();
  const AccessibleNode* service = find(nodes, "GitHub");
  const AccessibleNode* secret = find(nodes, "QWEP RT4K HJ6V NB2L");
  ASSERT_NE(service, nullptr);
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->role, AccessibleRole::PasswordText);
  frame({AccessibleAction{.id = service->id, .kind = AccessibleAction::Kind::SetText, .text = "GitHub"},
         AccessibleAction{.id = secret->id, .kind = AccessibleAction::Kind::SetText, .text = "mzxw 6ytb-oi"}});
  sync_soon_sent();
  ASSERT_TRUE(activate("Adicionar"));
  EXPECT_FALSE(app_->sheet.has_value()) << "a successful add closes the sheet";
  ASSERT_EQ(vault().accounts.size(), 1u);
  const Account& added = vault().accounts.begin()->second;
  EXPECT_EQ(added.issuer, "GitHub");
  EXPECT_EQ(added.secret.view(), "foobar");
  EXPECT_EQ(sync_soon_sent(), 1);
  EXPECT_EQ(toast(), "Código adicionado.");
}

TEST_F(Sheets, EnterInTheSitesFieldAddsAndEnterElsewhereDoesNot) {
  open(Sheet(new_add_sheet()));
  add_sheet().mode = AddMode::Manual;
  add_sheet().issuer_text = "GitHub";
  add_sheet().secret_text = "MZXW6YTBOI";
  std::vector<AccessibleNode> nodes = frame();
  frame({AccessibleAction{.id = find(nodes, "GitHub")->id, .kind = AccessibleAction::Kind::Focus, .text = {}}});
  press_enter();
  EXPECT_TRUE(app_->sheet.has_value()) << "Enter in the service field adds nothing";
  EXPECT_TRUE(vault().accounts.empty());
  nodes = frame();
  frame({AccessibleAction{.id = find(nodes, "github.com")->id, .kind = AccessibleAction::Kind::Focus, .text = {}}});
  press_enter();
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_EQ(vault().accounts.size(), 1u);
}

TEST_F(Sheets, TheCloseIconWorksWithTheLinkFieldEmpty) {
  open(Sheet(new_add_sheet()));
  add_sheet().mode = AddMode::Link;
  frame();
  frame();
  ASSERT_TRUE(mouse_click("Fechar (Esc)"));
  EXPECT_FALSE(app_->sheet.has_value());
}

TEST_F(Sheets, LinksPastedInTheFieldContinueToTheReviewAndImport) {
  const Uuid existing = add_to_vault("Old", "old");
  static_cast<void>(existing);
  open(Sheet(new_add_sheet()));
  add_sheet().mode = AddMode::Link;
  std::vector<AccessibleNode> nodes = frame();
  const AccessibleNode* field = find(nodes, "Link otpauth:// ou de exportação do Google Authenticator");
  ASSERT_NE(field, nullptr);
  const std::string third = "otpauth://totp/Gama:carol?secret=MZXW6YQ";
  frame({AccessibleAction{.id = field->id, .kind = AccessibleAction::Kind::SetText, .text = link_a + " " + link_b + "\n" + third}});
  ASSERT_TRUE(activate("Continuar"));
  ASSERT_TRUE(add_sheet().review_rows.has_value());
  ASSERT_EQ(add_sheet().review_rows->size(), 3u);
  ASSERT_TRUE(activate("Importar Beta"));  // switched off
  nodes = frame();
  ASSERT_NE(find(nodes, "Importar 2 códigos"), nullptr);
  sync_soon_sent();
  ASSERT_TRUE(activate("Importar 2 códigos"));
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_EQ(vault().accounts.size(), 3u);
  EXPECT_EQ(toast(), "2 importados · 0 já existiam");
  EXPECT_EQ(sync_soon_sent(), 1);
}

TEST_F(Sheets, AScreenScanHidesTheWindowAndItsResultIsTakenWhateverTheView) {
  open(Sheet(new_add_sheet()));
  // The scan thread's portal cannot be reached here: the click only has to start it.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  ASSERT_TRUE(activate("Ler da tela"));
  EXPECT_TRUE(add_sheet().scanning);
  EXPECT_TRUE(app_->shared->lock()->hide_window_requested);
  std::vector<AccessibleNode> nodes = frame();
  EXPECT_EQ(find(nodes, "Ler da tela"), nullptr) << "the card is a spinner while the scan runs";
  test::eventually([&] {
    frame();
    return !add_sheet().scanning;
  }, 4s, 20ms);
  EXPECT_FALSE(add_sheet().scanning);
  EXPECT_EQ(add_sheet().status_message, "Não foi possível capturar a tela.");
  // The scan thread asks for the window right after it hands its result over, so the frame may take
  // the result first.
  EXPECT_TRUE(test::eventually([&] { return app_->shared->lock()->show_window_requested; }, 2s, 10ms));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(Sheets, EnterInTheEditSheetsSitesFieldSaves) {
  const Uuid id = add_to_vault("GitHub", "ana");
  open(Sheet(edit_sheet_from_account(vault().accounts.at(id))));
  std::vector<AccessibleNode> nodes = frame();
  frame({AccessibleAction{.id = find(nodes, "Sites")->id, .kind = AccessibleAction::Kind::SetText,
                          .text = "https://GitHub.com/login"},
         AccessibleAction{.id = find(nodes, "Sites")->id, .kind = AccessibleAction::Kind::Focus,
                          .text = {}}});
  sync_soon_sent();
  press_enter();
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_EQ(vault().accounts.at(id).domains, std::vector<std::string>{"github.com"});
  EXPECT_EQ(toast(), "Alterações salvas.");
  EXPECT_EQ(sync_soon_sent(), 1);
}

TEST_F(Sheets, EditsOfAVaultOnDiskAreWrittenThenShownWithTheirToast) {
  // A vault with a file: the window hands each edit's write to a thread of its own and shows the edit
  // once it is in the file.
  const std::filesystem::path file = dir_ / "vault.json";
  {
    auto state = app_->shared->lock();
    state->store = std::make_shared<VaultStore>(Data{}, file);
    state->vault = std::make_shared<Vault>(state->store, state->vault->user_id, state->vault->vault_key->clone());
  }
  struct Row {
    const char* name;
    std::function<void(const Uuid&)> act;
    const char* toast;
    std::size_t rows_added;
    std::function<bool(const Vault&, const Uuid&)> shown;
  };
  const Row rows[] = {
      {"rename with Salvar",
       [this](const Uuid& id) {
         open(Sheet(edit_sheet_from_account(vault().accounts.at(id))));
         std::vector<AccessibleNode> nodes = frame();
         frame({AccessibleAction{.id = find(nodes, "Serviço")->id, .kind = AccessibleAction::Kind::SetText,
                                   .text = "Renomeado"}});
         ASSERT_TRUE(activate("Salvar"));
       },
       "Alterações salvas.", 1, [](const Vault& v, const Uuid& id) { return v.accounts.at(id).issuer == "Renomeado"; }},
      {"delete with Apagar",
       [this](const Uuid& id) {
         open(Sheet(delete_sheet_for(&vault(), id)));
         ASSERT_TRUE(activate("Apagar"));
       },
       "Código apagado.", 1, [](const Vault& v, const Uuid& id) { return !v.accounts.contains(id); }},
      {"import of two links",
       [this](const Uuid&) {
         open(Sheet(new_add_sheet()));
         add_sheet().mode = AddMode::Link;
         std::vector<AccessibleNode> nodes = frame();
         const AccessibleNode* field = find(nodes, "Link otpauth:// ou de exportação do Google Authenticator");
         ASSERT_NE(field, nullptr);
         frame({AccessibleAction{.id = field->id, .kind = AccessibleAction::Kind::SetText, .text = link_a + " " + link_b}});
         ASSERT_TRUE(activate("Continuar"));
         ASSERT_TRUE(activate("Importar 2 códigos"));
       },
       "2 importados · 0 já existiam", 2,
       [](const Vault& v, const Uuid&) {
         const auto named = [&](std::string_view issuer) {
           return std::ranges::any_of(v.accounts, [&](const auto& entry) { return entry.second.issuer == issuer; });
         };
         return named("Acme") && named("Beta");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Uuid id = add_to_vault("GitHub", "ana");
    const std::size_t before = vault().store->snapshot().events.size();
    {
      auto state = app_->shared->lock();
      state->toast.reset();
    }
    row.act(id);
    if (HasFatalFailure()) return;
    // The write ends on its own thread: frames are drawn until the toast shows it.
    for (int i = 0; i < 2000 && toast() != row.toast; ++i) {
      std::this_thread::sleep_for(5ms);
      frame();
    }
    EXPECT_EQ(toast(), row.toast);
    EXPECT_TRUE(row.shown(vault(), id));
    frame();
    EXPECT_FALSE(app_->sheet.has_value()) << "the sheet went once its edit was written";
    auto on_disk = load_vault_file(file);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->events.size(), before + row.rows_added) << "the edit is in the file";
    EXPECT_EQ(on_disk->events.size(), vault().store->snapshot().events.size());
    // What the file holds is what a restart shows.
    auto reopened = std::make_shared<VaultStore>(std::move(*on_disk), std::nullopt);
    Vault replayed(reopened, vault().user_id, vault().vault_key->clone());
    rebuild_vault_from_log(replayed);
    EXPECT_EQ(replayed.accounts.size(), vault().accounts.size());
    EXPECT_TRUE(row.shown(replayed, id));
  }
}

TEST_F(Sheets, DeletingAVanishedEntrySaysSoAndClosesChangingNothing) {
  const Uuid id = add_to_vault("GitHub", "ana");
  open(Sheet(delete_sheet_for(&vault(), id)));
  std::vector<AccessibleNode> nodes = frame();
  EXPECT_NE(find(nodes, "Apagar"), nullptr);
  {
    // Another computer deleted it meanwhile; the sync applied that.
    auto state = app_->shared->lock();
    ASSERT_TRUE(delete_entry(state->vault.get(), id).value().has_value());
  }
  const std::size_t rows = vault().store->snapshot().events.size();
  sync_soon_sent();
  {
    auto state = app_->shared->lock();
    state->sync_status = SyncStatus::Synced;
  }
  ASSERT_TRUE(activate("Apagar"));
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_EQ(toast(), "Este código não existe mais.");
  EXPECT_EQ(vault().store->snapshot().events.size(), rows);
  EXPECT_EQ(sync_soon_sent(), 0);
}

TEST_F(Sheets, EditingAVanishedEntrySaysSoAndCloses) {
  const Uuid id = add_to_vault("GitHub", "ana");
  open(Sheet(edit_sheet_from_account(vault().accounts.at(id))));
  frame();
  ASSERT_TRUE(delete_entry(&vault(), id).value().has_value());
  std::vector<AccessibleNode> nodes = frame();
  EXPECT_NE(find(nodes, "Este código não existe mais."), nullptr);
  ASSERT_TRUE(activate("Fechar"));
  EXPECT_FALSE(app_->sheet.has_value());
}

TEST_F(Sheets, ApagarFromTheEditSheetOpensTheConfirmationWithTheEntrysName) {
  const Uuid id = add_to_vault("GitHub", "ana");
  open(Sheet(edit_sheet_from_account(vault().accounts.at(id))));
  ASSERT_TRUE(activate(std::string(icon::trash) + "  Apagar\u2026"));
  ASSERT_TRUE(app_->sheet.has_value());
  ASSERT_TRUE(std::holds_alternative<DeleteSheet>(*app_->sheet));
  EXPECT_EQ(std::get<DeleteSheet>(*app_->sheet).name, "GitHub (ana)");
  sync_soon_sent();
  ASSERT_TRUE(activate("Apagar"));
  EXPECT_TRUE(vault().accounts.empty());
  EXPECT_EQ(toast(), "Código apagado.");
  EXPECT_EQ(sync_soon_sent(), 1);
}

TEST_F(Sheets, TheSheetsFitTheSmallestWindow) {
  // 380 x 520 is the window's minimum: the panel and every control lie inside it, the panel scrolls.
  ImGui::GetIO().DisplaySize = ImVec2(380, 520);
  app_->shared->lock()->settings.theme = Theme::Dark;
  const Uuid id = add_to_vault("GitHub", "ana");
  AddSheet manual = new_add_sheet();
  manual.mode = AddMode::Manual;
  manual.advanced_open = true;
  std::vector<Sheet> sheets;
  sheets.emplace_back(std::move(manual));
  sheets.emplace_back(new_add_sheet());
  sheets.emplace_back(edit_sheet_from_account(vault().accounts.at(id)));
  sheets.emplace_back(delete_sheet_for(&vault(), id));
  for (Sheet& sheet : sheets) {
    SCOPED_TRACE(sheet.index());
    open(std::move(sheet));
    frame();
    const std::vector<AccessibleNode> nodes = frame();
    ASSERT_FALSE(nodes.empty());
    for (const AccessibleNode& n : nodes) {
      SCOPED_TRACE(n.name);
      EXPECT_GE(n.x, 0.0f);
      EXPECT_LE(n.x + n.width, 380.0f);
    }
    const ImGuiContext& g = *GImGui;
    ASSERT_FALSE(g.OpenPopupStack.empty());
    const ImRect panel = g.OpenPopupStack.back().Window->Rect();
    EXPECT_GE(panel.Min.x, 0.0f);
    EXPECT_LE(panel.Max.x, 380.0f);
    EXPECT_GE(panel.Min.y, 0.0f);
    EXPECT_LE(panel.Max.y, 520.0f);
    ImGuiWindow* window = g.OpenPopupStack.back().Window;
    if (window->ScrollMax.y > 0.0f) {
      // A panel that scrolls shows its scroll bar, floating 2 px inside its right border: the grab
      // (`surface_2` at rest) is painted over the panel's fill, at its top while the panel is.
      const ImVec4 painted = painted_at(ImVec2(panel.Max.x - 1.0f - 2.0f - 3.0f, panel.Min.y + 24.0f));
      const ImVec4 grab = to_imvec4(Palette::dark_palette().surface_2);
      EXPECT_NEAR(painted.x, grab.x, 0.01f);
      EXPECT_NEAR(painted.z, grab.z, 0.01f);
    }
    app_->sheet.reset();
    frame();
  }
}

TEST_F(Sheets, TabReachesEveryControlOfTheQrModeAndWraps) {
  open(Sheet(new_add_sheet()));
  frame();
  frame();
  const std::vector<std::string> order = {"Fechar (Esc)", "Ler QR code", "Colar link", "Digitar", "Ler da tela",
                                          "Abrir imagem\u2026", "Colar da área de transferência", "Fechar painel",
                                          "Fechar (Esc)"};
  EXPECT_EQ(tab_through(order.size()), order);
}

TEST_F(Sheets, TheManualFormIsFilledAndAddedFromTheKeyboard) {
  open(Sheet(new_add_sheet()));
  frame();
  frame();
  ASSERT_EQ(tab_through(4).back(), "Digitar");
  press_key(SDL_SCANCODE_SPACE);
  ASSERT_EQ(add_sheet().mode, AddMode::Manual);
  // The service field has the caret as the form appears; Tab then walks the form.
  EXPECT_EQ(focused_name(frame()), "GitHub");
  type_text("GitHub");
  const std::vector<std::string> order = {"voce@exemplo.com", "QWEP RT4K HJ6V NB2L"};
  EXPECT_EQ(tab_through(order.size()), order);
  type_text("mzxw 6ytb oi");
  EXPECT_EQ(tab_through(2), (std::vector<std::string>{"Mostrar segredo", "github.com"}));
  type_text("github.com");
  press_key(io_enter());
  EXPECT_FALSE(app_->sheet.has_value());
  ASSERT_EQ(vault().accounts.size(), 1u);
  EXPECT_EQ(vault().accounts.begin()->second.domains, std::vector<std::string>{"github.com"});
}

TEST_F(Sheets, TheClickThatOpensASheetDoesNotDismissIt) {
  // A row's menu item is pressed, the sheet opens, and the press is released outside the new panel.
  const Uuid id = add_to_vault("GitHub", "ana");
  frame();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(5, 5);
  io.MouseDown[0] = true;
  frame();
  open(Sheet(edit_sheet_from_account(vault().accounts.at(id))));
  io.MouseDown[0] = false;
  frame();
  frame();
  EXPECT_TRUE(app_->sheet.has_value());
  // A click made on the backdrop while the sheet shows still dismisses it.
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  EXPECT_FALSE(app_->sheet.has_value());
}

TEST_F(Sheets, ThePanelCastsItsShadowOnTheBackdrop) {
  // Room around the panel, so the backdrop far from it carries no shadow.
  ImGui::GetIO().DisplaySize = ImVec2(800, 900);
  struct Row {
    const char* name;
    Theme theme;
    Palette palette;
    float backdrop;  // the dimmed backdrop's alpha
    float shadow;    // the shadow's alpha under the panel
  };
  for (const Row& row : {Row{"light", Theme::Light, Palette::light_palette(), 70 / 255.0f, 50 / 255.0f},
                         Row{"dark", Theme::Dark, Palette::dark_palette(), 150 / 255.0f, 160 / 255.0f}}) {
    SCOPED_TRACE(row.name);
    app_->shared->lock()->settings.theme = row.theme;
    open(Sheet(new_add_sheet()));
    for (int i = 0; i < 10; ++i) frame();  // the backdrop fades in
    const ImGuiContext& g = *GImGui;
    ASSERT_FALSE(g.OpenPopupStack.empty());
    const ImRect panel = g.OpenPopupStack.back().Window->Rect();
    const float x = panel.GetCenter().x;
    const ImVec4 far = painted_at(ImVec2(x, panel.Max.y + 120.0f));
    const ImVec4 bg = to_imvec4(row.palette.bg);
    EXPECT_NEAR(far.x, bg.x * (1 - row.backdrop), 0.01f) << "the backdrop alone";
    EXPECT_NEAR(far.z, bg.z * (1 - row.backdrop), 0.01f);
    // How much the shadow darkens the backdrop at a distance below the panel's bottom edge.
    const auto shadow_below = [&](float distance) {
      return 1.0f - painted_at(ImVec2(x, panel.Max.y + distance)).x / far.x;
    };
    // (Colours of 8-bit alpha round to a little over the exact figure.)
    EXPECT_GT(shadow_below(2.0f), 0.6f * row.shadow);
    EXPECT_LT(shadow_below(2.0f), 1.05f * row.shadow);
    EXPECT_GT(shadow_below(16.0f), 0.25f * row.shadow);
    EXPECT_LE(shadow_below(16.0f + 12.0f), shadow_below(16.0f)) << "it fades outwards";
    EXPECT_LT(shadow_below(16.0f + 12.0f), shadow_below(2.0f));
    EXPECT_NEAR(shadow_below(16.0f + 24.0f + 4.0f), 0.0f, 0.005f) << "gone past the blur";
    // The panel is drawn over its shadow: its margin shows the plain `bg`.
    const ImVec4 margin = painted_at(ImVec2(panel.Min.x + 8.0f, panel.GetCenter().y));
    EXPECT_NEAR(margin.x, bg.x, 0.01f);
    EXPECT_NEAR(margin.y, bg.y, 0.01f);
    EXPECT_NEAR(margin.z, bg.z, 0.01f);
    app_->sheet.reset();
    for (int i = 0; i < 3; ++i) frame();
  }
}

TEST_F(Sheets, ARowAlreadyInTheVaultStartsOffAndSwitchedOnIsCountedAsThere) {
  NewAccount beta;
  beta.issuer = "Beta";
  beta.label = "bob";
  beta.secret = SecretBytes(std::string_view("fooba"));
  ASSERT_TRUE(add_account(vault(), beta).has_value());
  open(Sheet(new_add_sheet()));
  add_sheet().link_text = link_a + "\n" + link_b;
  add_sheet().mode = AddMode::Link;
  ASSERT_TRUE(activate("Continuar"));
  ASSERT_TRUE(add_sheet().review_rows.has_value());
  std::vector<AccessibleNode> nodes = frame();
  ASSERT_NE(find(nodes, "bob \u00B7 já está no cofre"), nullptr);
  const AccessibleNode* beta_switch = find(nodes, "Importar Beta");
  ASSERT_NE(beta_switch, nullptr);
  EXPECT_NE(beta_switch->states & accessible_state::enabled, 0u);
  EXPECT_EQ(beta_switch->states & accessible_state::checked, 0u);
  ASSERT_NE(find(nodes, "Importar 1 código"), nullptr);
  ASSERT_TRUE(mouse_click("Importar Beta"));
  EXPECT_TRUE((*add_sheet().review_rows)[1].selected);
  nodes = frame();
  ASSERT_NE(find(nodes, "Importar 2 códigos"), nullptr);
  ASSERT_TRUE(activate("Importar 2 códigos"));
  EXPECT_FALSE(app_->sheet.has_value());
  EXPECT_EQ(vault().accounts.size(), 2u) << "the code already there is not added twice";
  EXPECT_EQ(toast(), "1 importado · 1 já existia");
}

TEST_F(Sheets, SwitchingModesClearsTheMessageKeepsTheTextsAndCtrlVReadsTheClipboardOnlyInTheQrMode) {
  auto content = std::make_shared<test::FakeClipboardContent>();
  content->text = link_a;
  test::FakeClipboardInstalled installed(content);
  open(Sheet(new_add_sheet()));
  frame();
  add_sheet().status_message = "Nenhum QR code encontrado nesta imagem.";
  add_sheet().link_text = "otpauth://totp/rascunho";
  add_sheet().issuer_text = "GitHub";
  ASSERT_TRUE(activate("Colar link"));
  EXPECT_EQ(add_sheet().mode, AddMode::Link);
  EXPECT_FALSE(add_sheet().status_message.has_value());
  EXPECT_EQ(add_sheet().link_text, "otpauth://totp/rascunho");
  EXPECT_EQ(add_sheet().issuer_text, "GitHub");
  for (const char* mode : {"Colar link", "Digitar"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(activate(mode));
    press_ctrl_v();
    EXPECT_EQ(content->text_reads, 0);
    EXPECT_FALSE(add_sheet().pending_single.has_value());
    EXPECT_FALSE(add_sheet().review_rows.has_value());
  }
  ASSERT_TRUE(activate("Ler QR code"));
  EXPECT_EQ(add_sheet().issuer_text, "GitHub");
  press_ctrl_v();
  ASSERT_TRUE(read_to_end());
  EXPECT_EQ(content->text_reads, 1);
  ASSERT_TRUE(add_sheet().pending_single.has_value());
  EXPECT_EQ(add_sheet().issuer_text, "Acme") << "the confirm step's fields take the code's names";
}

TEST_F(Sheets, EachPasteKeyPutsTheClipboardInTheLinkFieldOnceAtTheCaret) {
  auto content = std::make_shared<test::FakeClipboardContent>();
  content->text = link_a;
  test::FakeClipboardInstalled installed(content);
  // The toolkit reads the same clipboard, as it does in the window.
  ImGuiIO& io = ImGui::GetIO();
  io.GetClipboardTextFn = [](void*) -> const char* { return link_a.c_str(); };
  open(Sheet(new_add_sheet()));
  frame();
  ASSERT_TRUE(activate("Colar link"));
  frame();  // the empty field takes the keyboard
  type_text("ab");
  press_key(io.KeyMap[ImGuiKey_LeftArrow]);
  struct Row {
    const char* name;
    std::function<void()> press;
  };
  const Row rows[] = {{"Ctrl+V", [&] { press_ctrl_v(); }},
                      {"Shift+Insert", [&] {
                         io.KeyShift = true;
                         press_key(io.KeyMap[ImGuiKey_Insert]);
                         io.KeyShift = false;
                       }}};
  std::string expected = "ab";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.press();
    ASSERT_TRUE(read_to_end());
    frame();
    expected.insert(1, link_a);
    EXPECT_EQ(add_sheet().link_text, expected);
  }
  EXPECT_EQ(content->text_reads, 2) << "each paste read the clipboard once, off the window's thread";
}

TEST_F(Sheets, TheLinkTextIsWipedWhenTheSheetGoes) {
  // A link typed into the field, as a person pastes it; its secret must not outlive the sheet in memory.
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXQ";
  const std::string link = "otpauth://totp/Sonda:ana?secret=" + secret + "&issuer=Sonda";
  struct Row {
    const char* name;
    std::function<void()> send_away;
  };
  const std::vector<Row> rows = {
      {"closed", [&] { ASSERT_TRUE(mouse_click("Fechar (Esc)")); }},
      {"added",
       [&] {
         ASSERT_TRUE(activate("Continuar"));
         ASSERT_TRUE(add_sheet().pending_single.has_value());
         ASSERT_TRUE(activate("Adicionar"));
         EXPECT_EQ(vault().accounts.size(), 1u);
       }},
      {"locked",
       [&] {
         ImGuiIO& io = ImGui::GetIO();
         io.KeyCtrl = true;
         io.KeysDown[SDL_SCANCODE_L] = true;
         frame({}, {KeyPress{.symbol = 'l', .scancode = SDL_SCANCODE_L, .ctrl = true}});
         io.KeysDown[SDL_SCANCODE_L] = false;
         io.KeyCtrl = false;
         EXPECT_EQ(app_->shared->lock()->screen.kind, Screen::Unlock);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open(Sheet(new_add_sheet()));
    frame();
    ASSERT_TRUE(activate("Colar link"));
    frame();
    type_text(link);
    ASSERT_EQ(add_sheet().link_text, link);
    ASSERT_TRUE(toolkit_holds(secret)) << "the field is being edited";
    const std::string& text = add_sheet().link_text;
    test::ReleasedBlockWatch watch(text.data(), text.capacity() + 1, secret);
    row.send_away();
    frame();
    EXPECT_FALSE(app_->sheet.has_value());
    EXPECT_TRUE(watch.released());
    EXPECT_FALSE(watch.held_text()) << "the link's buffer went back to the heap with the secret in it";
    EXPECT_FALSE(toolkit_holds(secret));
  }
}

TEST_F(Sheets, FieldsHoldingSecretsWipeTheBuffersTheyOutgrow) {
  // Typing on grows the field's string; the smaller buffer it leaves holds what was typed so far.
  const std::string first = "otpauth://totp/Sonda:ana?secret=JBSWY3DP";
  const std::string rest = "EHPK3PXPJBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  struct Row {
    const char* name;
    AddMode mode;
    const char* field;
    std::string AddSheet::*text;
  };
  for (const Row& row : {Row{"link", AddMode::Link, "Link otpauth:// ou de exportação do Google Authenticator",
                             &AddSheet::link_text},
                         Row{"shown secret", AddMode::Manual, "QWEP RT4K HJ6V NB2L", &AddSheet::secret_text}}) {
    SCOPED_TRACE(row.name);
    open(Sheet(new_add_sheet()));
    add_sheet().mode = row.mode;
    add_sheet().show_secret = true;
    const std::vector<AccessibleNode> nodes = frame();
    const AccessibleNode* field = find(nodes, row.field);
    ASSERT_NE(field, nullptr);
    frame({AccessibleAction{.id = field->id, .kind = AccessibleAction::Kind::Focus, .text = {}}});
    frame();
    type_text(first);
    const std::string& text = add_sheet().*row.text;
    ASSERT_EQ(text, first);
    ASSERT_LT(text.capacity(), first.size() + rest.size());
    test::ReleasedBlockWatch watch(text.data(), text.capacity() + 1, first);
    type_text(rest);
    EXPECT_EQ(add_sheet().*row.text, first + rest);
    EXPECT_TRUE(watch.released());
    EXPECT_FALSE(watch.held_text());
    app_->sheet.reset();
    frame();
  }
}

// A review of 10,000 codes draws the rows in view (and the first and the last, for the keyboard), tells
// screen readers how many there are and where each drawn row stands, and Tab and Shift+Tab still reach
// rows out of view, which scroll in.
TEST_F(Sheets, ALongReviewDrawsTheRowsInViewTellsItsLengthAndTheKeyboardReachesRowsOutOfView) {
  // As the window's renderers declare: draw lists may pass 65,536 vertices.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  constexpr int count = 10000;
  const std::string texts[] = {test::export_link(test::numbered_entries(1, count) + test::batch_fields(1, 0))};
  AddSheet sheet = new_add_sheet();
  import_texts(sheet, {}, texts, link_not_two_factor_message);
  open(Sheet(std::move(sheet)));
  frame();
  const std::vector<AccessibleNode> nodes = frame();

  const AccessibleNode* list = find(nodes, "Códigos lidos");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->role, AccessibleRole::List);
  EXPECT_EQ(list->set_size, static_cast<std::uint32_t>(count));
  std::vector<std::uint32_t> shown, drawn;
  for (const AccessibleNode& n : nodes) {
    if (n.role != AccessibleRole::CheckBox) continue;
    EXPECT_EQ(n.parent, list->id);
    EXPECT_EQ(n.set_size, static_cast<std::uint32_t>(count));
    EXPECT_EQ(n.name, "Importar n" + std::to_string(n.position));
    drawn.push_back(n.position);
    if (n.states & accessible_state::showing) shown.push_back(n.position);
  }
  EXPECT_EQ(shown, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(drawn, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, count})) << "in view, and the last";

  // Tab walks down past the rows in view (after the close button, which comes first here); each row it
  // reaches is scrolled into view.
  std::vector<std::string> expected = {"Fechar (Esc)"};
  for (int i = 1; i <= 12; ++i) expected.push_back("Importar n" + std::to_string(i));
  EXPECT_EQ(tab_through(expected.size()), expected);
  const auto focused_shows = [&](const std::vector<AccessibleNode>& drawn_now) {
    for (const AccessibleNode& n : drawn_now)
      if (n.states & accessible_state::focused) return (n.states & accessible_state::showing) != 0;
    return false;
  };
  EXPECT_TRUE(focused_shows(frame()));

  // From the import button (given the focus as a screen reader does), Shift+Tab goes back to the last row;
  // Space turns it off.
  const std::string button = "Importar " + std::to_string(count) + " códigos";
  const std::vector<AccessibleNode> before_focus = frame();
  const AccessibleNode* import = find(before_focus, button);
  ASSERT_NE(import, nullptr);
  frame({AccessibleAction{.id = import->id, .kind = AccessibleAction::Kind::Focus, .text = {}}});
  ImGuiIO& io = ImGui::GetIO();
  io.KeyShift = true;
  EXPECT_EQ(tab_through(1), std::vector<std::string>{"Importar n" + std::to_string(count)});
  io.KeyShift = false;
  EXPECT_TRUE(focused_shows(frame()));
  press_key(SDL_SCANCODE_SPACE);
  EXPECT_NE(find(frame(), "Importar " + std::to_string(count - 1) + " códigos"), nullptr);
}

// The review of twelve links, of the services SA to SL.
AddSheet twelve_link_review() {
  AddSheet sheet = new_add_sheet();
  sheet.mode = AddMode::Link;
  for (char c = 'A'; c < 'M'; ++c) sheet.link_text += "otpauth://totp/S" + std::string(1, c) + ":a?secret=" + c + "BCDEFGHIJKLMNOP ";
  submit_links(sheet, {});
  return sheet;
}

// The manual form with its advanced choices open, filled in: taller than the smallest window.
AddSheet filled_manual_form() {
  AddSheet sheet = new_add_sheet();
  sheet.mode = AddMode::Manual;
  sheet.advanced_open = true;
  sheet.issuer_text = "GitHub";
  sheet.secret_text = "MZXW6YTBOI";
  return sheet;
}

TEST_F(Sheets, ASheetAndAReviewOpenAtTheirTopWhereverTheLastOneWasLeftScrolled) {
  struct Row {
    const char* name;
    ImVec2 window;
    AddSheet (*make)();
    const char* first;  // the first control, at the top
    const char* last;   // the last control of what scrolls
  };
  const Row rows[] = {
      {"review, smallest window", {380, 520}, twelve_link_review, "Importar SA", "Importar SL"},
      {"review, default window", {460, 700}, twelve_link_review, "Importar SA", "Importar SL"},
      {"manual form, smallest window", {380, 520}, filled_manual_form, "Fechar (Esc)", "Adicionar"},
  };
  const auto showing = [](const std::vector<AccessibleNode>& nodes, std::string_view name) {
    const AccessibleNode* n = find(nodes, name);
    return n != nullptr && (n->states & accessible_state::showing) != 0;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ImGui::GetIO().DisplaySize = row.window;
    for (int time = 1; time <= 2; ++time) {
      SCOPED_TRACE(time);
      open(Sheet(row.make()));
      frame();
      frame();
      std::vector<AccessibleNode> nodes = frame();
      EXPECT_TRUE(showing(nodes, row.first)) << "opens at its top";
      EXPECT_FALSE(showing(nodes, row.last));
      // Scrolled to its end, then closed.
      for (ImGuiWindow* w : GImGui->Windows)
        if (w->Active && w->ScrollMax.y > 0.0f) ImGui::SetScrollY(w, w->ScrollMax.y);
      frame();
      nodes = frame();
      ASSERT_TRUE(showing(nodes, row.last)) << "scrolled to its end";
      ASSERT_FALSE(showing(nodes, row.first));
      press_key(ImGui::GetIO().KeyMap[ImGuiKey_Escape]);
      ASSERT_FALSE(app_->sheet.has_value());
      frame();
    }
  }
}

TEST_F(Sheets, ScrolledViewsKeepTheirControlsAndTabWalksThemInTheSmallestWindow) {
  // Controls are known by their place: a view whose layout moved by a pixel as it scrolls would give
  // them new identities and lose the keyboard focus on the way.
  ImGui::GetIO().DisplaySize = ImVec2(380, 520);
  const auto review_sheet = twelve_link_review;
  const auto manual_sheet = filled_manual_form;
  std::vector<std::string> review_order;
  for (char c = 'A'; c < 'M'; ++c) review_order.push_back("Importar S" + std::string(1, c));
  review_order.insert(review_order.end(), {"Importar 12 códigos", "Fechar painel", "Fechar (Esc)", "Importar SA"});
  struct Row {
    const char* name;
    std::function<void()> show;
    std::vector<std::string> tab_order;  // none: walked by its own test
  };
  const std::vector<Row> rows = {
      {"manual form", [&] { open(Sheet(manual_sheet())); },
       {"Fechar (Esc)", "Ler QR code", "Colar link", "Digitar", "GitHub", "voce@exemplo.com", "QWEP RT4K HJ6V NB2L",
        "Mostrar segredo", "github.com", "Avançado", "SHA-1", "SHA-256", "SHA-512", "6", "8", "30 s", "60 s",
        "Adicionar", "Fechar painel", "Fechar (Esc)"}},
      {"import review", [&] { open(Sheet(review_sheet())); }, review_order},
      {"settings", [&] { app_->settings_open = true; }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.show();
    frame();
    frame();
    ImGuiWindow* scrolled = nullptr;  // the innermost view that scrolls
    for (ImGuiWindow* w : GImGui->Windows) {
      if (w->Active && w->ScrollMax.y > 0.0f) scrolled = w;
    }
    ASSERT_NE(scrolled, nullptr) << "the view scrolls in this window";
    std::map<std::pair<AccessibleRole, std::string>, ImGuiID> ids;
    for (float y = 0.0f; y <= scrolled->ScrollMax.y; y += 1.0f) {
      ImGui::SetScrollY(scrolled, y);
      for (const AccessibleNode& n : frame()) {
        if (n.role == AccessibleRole::Dialog || n.role == AccessibleRole::Label || n.role == AccessibleRole::Heading) continue;
        const auto [known, first] = ids.emplace(std::make_pair(n.role, n.name), n.id);
        if (!first && known->second != n.id) {
          ADD_FAILURE() << n.name << " changed its identity at scroll " << y;
          known->second = n.id;
        }
      }
    }
    if (!row.tab_order.empty()) {
      ImGui::SetScrollY(scrolled, 0.0f);
      frame();
      EXPECT_EQ(tab_through(row.tab_order.size()), row.tab_order);
    }
    app_->sheet.reset();
    app_->settings_open = false;
    frame();
  }
}

TEST_F(Sheets, ALongLinkWrapsInTheFieldWhileTheTextItsCopyAndItsAccessibleTextHoldItWhole) {
  static std::string copied;
  ImGuiIO& io = ImGui::GetIO();
  io.SetClipboardTextFn = [](void*, const char* text) { copied = text; };
  const std::string link =
      "otpauth://totp/Empresa%20Grande:maria.fernanda.oliveira@empresa.com.br?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
      "&issuer=Empresa%20Grande&digits=6";
  const std::string name = "Link otpauth:// ou de exportação do Google Authenticator";
  open(Sheet(new_add_sheet()));
  frame();
  ASSERT_TRUE(activate("Colar link"));
  frame();  // the empty field takes the keyboard
  type_text(link);
  EXPECT_EQ(add_sheet().link_text, link);
  const ImGuiInputTextState& editor = GImGui->InputTextState;
  const std::string shown(editor.TextA.Data, static_cast<std::size_t>(editor.CurLenA));
  ASSERT_GE(std::count(shown.begin(), shown.end(), '\n'), 2) << "the editor shows the link over three lines or more";
  const std::vector<AccessibleNode> nodes = frame();
  const AccessibleNode* field = find(nodes, name);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text, link);

  press_with_ctrl(SDL_SCANCODE_A);
  press_with_ctrl(SDL_SCANCODE_C);
  EXPECT_EQ(copied, link) << "a copy holds the link as typed";

  // Backspace at the start of the second line deletes the last character of the first.
  const std::size_t first_line = shown.find('\n');
  press_with_ctrl(SDL_SCANCODE_HOME);
  press_key(SDL_SCANCODE_DOWN);
  press_key(SDL_SCANCODE_BACKSPACE);
  EXPECT_EQ(add_sheet().link_text, link.substr(0, first_line - 1) + link.substr(first_line));
  type_text(link.substr(first_line - 1, 1));
  EXPECT_EQ(add_sheet().link_text, link) << "the character typed back where it was";

  ASSERT_TRUE(activate("Continuar"));
  ASSERT_TRUE(add_sheet().pending_single.has_value()) << "the link is read as one code";
  EXPECT_EQ(add_sheet().pending_single->issuer, "Empresa Grande");
  EXPECT_EQ(add_sheet().pending_single->label, "maria.fernanda.oliveira@empresa.com.br");
  io.SetClipboardTextFn = nullptr;
}

TEST_F(Sheets, TheLinkFieldsRecordCopiesTheTextOnlyWhenItChanges) {
  // A long text lies in the field: the records of the frames in which it did not change hold one copy.
  const std::string link = "otpauth://totp/Sonda:ana?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXQ&issuer=Sonda";
  const std::string name = "Link otpauth:// ou de exportação do Google Authenticator";
  open(Sheet(new_add_sheet()));
  frame();
  ASSERT_TRUE(activate("Colar link"));
  frame();
  type_text(link);
  const std::vector<AccessibleNode> first = frame();
  const std::vector<AccessibleNode> second = frame();
  const std::vector<AccessibleNode> third = frame();
  const AccessibleNode* a = find(first, name);
  const AccessibleNode* b = find(second, name);
  const AccessibleNode* c = find(third, name);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  EXPECT_EQ(a->text, link);
  EXPECT_EQ(a->text.view().data(), b->text.view().data()) << "an unchanged text was copied again";
  EXPECT_EQ(a->text.view().data(), c->text.view().data()) << "an unchanged text was copied again";

  type_text("x");
  const std::vector<AccessibleNode> typed = frame();
  const AccessibleNode* d = find(typed, name);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->text, link + "x") << "a changed text is in the record at once";
  EXPECT_EQ(b->text, link) << "the earlier frame's record keeps what it said";
}

// What the link field's scrolling area drew in the last frame: each command's clip rectangle and each
// triangle's vertices (place, texture place, colour), as exact bits.
std::vector<std::uint32_t> link_field_drawing() {
  std::vector<std::uint32_t> out;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    if (std::strstr(list->_OwnerName, "##add-link") == nullptr) continue;
    const auto put = [&](float f) { out.push_back(std::bit_cast<std::uint32_t>(f)); };
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      put(cmd.ClipRect.x), put(cmd.ClipRect.y), put(cmd.ClipRect.z), put(cmd.ClipRect.w);
      for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawVert& v = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)])];
        put(v.pos.x), put(v.pos.y), put(v.uv.x), put(v.uv.y);
        out.push_back(v.col);
      }
    }
  }
  return out;
}

TEST_F(Sheets, AnIdleFrameDrawsTheLinkFieldExactlyAsTheToolkitDrawsIt) {
  // A long text (lines of wrapped letters, lines of their own, accented letters) in the active field. In
  // each state, one frame with Shift held (the toolkit draws the editor) and the next with nothing held
  // (drawn from what the editor holds) must draw the same thing.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "otpauth://totp/Servi\u00e7o" + std::to_string(i) + "?secret=JBSWY3DPEHPK3PXP" + (i % 7 == 0 ? "\n" : "");
  ASSERT_TRUE(edit_link_field_holding(text));
  ImGuiIO& io = ImGui::GetIO();
  const auto shifted = [&](int key) {
    io.KeyShift = true;
    io.KeysDown[SDL_SCANCODE_LSHIFT] = true;
    press_key(key);
    io.KeyShift = false;
    io.KeysDown[SDL_SCANCODE_LSHIFT] = false;
    frame();
  };
  const auto wheel = [&](float steps) {
    // The pointer over the field's scrolling area, the wheel turned.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (std::strstr(w->Name, "##add-link") != nullptr) io.MousePos = w->Rect().GetCenter();
    }
    io.MouseWheel = steps;
    frame();
    io.MouseWheel = 0.0f;
    frame();
  };
  const struct {
    const char* state;
    std::function<void()> make;
  } cases[] = {
      {"caret at the end", [&] { press_with_ctrl(SDL_SCANCODE_END); }},
      {"caret at the start", [&] { press_with_ctrl(SDL_SCANCODE_HOME); }},
      {"caret pages up from the end",
       [&] {
         press_with_ctrl(SDL_SCANCODE_END);
         for (int i = 0; i < 5; ++i) press_key(SDL_SCANCODE_PAGEUP);
       }},
      {"everything selected", [&] { press_with_ctrl(SDL_SCANCODE_A); }},
      {"a few lines selected upwards from the end",
       [&] {
         press_with_ctrl(SDL_SCANCODE_END);
         shifted(SDL_SCANCODE_UP);
         shifted(SDL_SCANCODE_UP);
         shifted(SDL_SCANCODE_LEFT);
       }},
      {"selection from the middle scrolled out of view",
       [&] {
         press_with_ctrl(SDL_SCANCODE_HOME);
         for (int i = 0; i < 8; ++i) press_key(SDL_SCANCODE_PAGEDOWN);
         shifted(SDL_SCANCODE_PAGEDOWN);
         wheel(3.0f);
       }},
      {"caret at the end, the view wheeled away from it",
       [&] {
         press_with_ctrl(SDL_SCANCODE_END);
         wheel(4.0f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    c.make();
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    ImGui::GetCurrentContext()->InputTextState.CursorAnimReset();  // the caret shows in both frames
    io.KeyShift = true;
    io.KeysDown[SDL_SCANCODE_LSHIFT] = true;
    const long before = still_editor_frames();
    frame();
    const std::vector<std::uint32_t> toolkit = link_field_drawing();
    io.KeyShift = false;
    io.KeysDown[SDL_SCANCODE_LSHIFT] = false;
    // Two idle frames: the second is laid out with what the first left (the area's extent, its scrolling).
    for (int idle_frame = 1; idle_frame <= 2; ++idle_frame) {
      frame();
      const std::vector<std::uint32_t> idle = link_field_drawing();
      ASSERT_EQ(still_editor_frames(), before + idle_frame) << "the idle frames, and only they, were drawn without the toolkit's editor";
      ASSERT_FALSE(toolkit.empty());
      EXPECT_EQ(idle.size(), toolkit.size()) << "idle frame " << idle_frame;
      const auto differ = std::mismatch(idle.begin(), idle.end(), toolkit.begin(), toolkit.end());
      EXPECT_TRUE(differ.first == idle.end()) << "idle frame " << idle_frame << ": first difference at word " << (differ.first - idle.begin());
    }
  }
  EXPECT_EQ(add_sheet().link_text, text);
}

TEST_F(Sheets, TheEditorsOwnEscapePutsBackTheLinksTheFieldHadWhenItWasEntered) {
  // Shift+Escape leaves the sheet open; the field's editor takes it as "undo this visit".
  const std::string kept = "otpauth://totp/Empresa%20Grande:maria.fernanda.oliveira@empresa.com.br?secret=JBSWY3DP";
  const std::string typed = "EHPK3PXPJBSWY3DPEHPK3PXP&issuer=Empresa%20Grande&digits=6";
  ASSERT_TRUE(edit_link_field_holding(kept));
  press_with_ctrl(SDL_SCANCODE_END);
  type_text(typed);
  ASSERT_EQ(add_sheet().link_text, kept + typed);
  ImGuiIO& io = ImGui::GetIO();
  io.KeyShift = true;
  press_key(io.KeyMap[ImGuiKey_Escape]);
  io.KeyShift = false;
  ASSERT_TRUE(app_->sheet.has_value());
  EXPECT_EQ(add_sheet().link_text, kept);
}

}  // namespace
}  // namespace brenlow
