// Every kind of control the pointer can press, pressed as a hand does in frames without a window: the
// pointer comes to rest on a control, a button goes down and stays down for 1 to 30 frames (33 ms to
// 1 s at the window's 30 frames a second) while the pointer drifts a few pixels, and comes up over the
// same control or over another one. A control acts exactly once when the press begins and ends on it,
// and neither acts when it begins on one and ends on the other.
#include "ui/widgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/seal.hpp"
#include "core/temp_dir.hpp"
#include "core/vault.hpp"
#include "platform/linux/clipboard.hpp"
#include "ui/add_sheet.hpp"
#include "ui/headless_gui.hpp"
#include "ui/theme.hpp"

namespace brenlow {
namespace {

// One frame of a scene: the points a hand presses on its two targets and which of them acted.
struct SceneFrame {
  std::array<ImVec2, 2> at;
  std::array<bool, 2> acted{false, false};
};

// Two targets drawn frame after frame.
class Scene {
 public:
  virtual ~Scene() = default;
  virtual SceneFrame draw() = 0;
};

// How many times each target acted over a gesture: the pointer rests on target `from`, the button
// goes down for `held_frames` frames (drifting 3 px, or moving to target `to`, halfway through) and
// comes up, and three more frames follow.
std::array<int, 2> press_and_release(Scene& scene, int button, int from, int to, int held_frames) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  scene.draw();
  const SceneFrame layout = scene.draw();
  std::array<int, 2> acted{0, 0};
  const auto count = [&](const SceneFrame& f) {
    for (int i = 0; i < 2; ++i) acted[i] += f.acted[i] ? 1 : 0;
  };
  io.MousePos = layout.at[from];
  count(scene.draw());  // the hand comes to rest over the control
  count(scene.draw());
  io.MouseDown[button] = true;
  for (int i = 0; i < held_frames; ++i) {
    if (i == held_frames / 2)
      io.MousePos = from == to ? ImVec2(layout.at[from].x + 3.0f, layout.at[from].y + 1.0f) : layout.at[to];
    count(scene.draw());
  }
  io.MouseDown[button] = false;
  for (int i = 0; i < 3; ++i) count(scene.draw());
  return acted;
}

// Two widgets of one kind, one below the other, in a bare window.
using DrawOne = std::function<Response(const Palette&, int index)>;

class WidgetPair final : public Scene {
 public:
  explicit WidgetPair(DrawOne draw) : draw_(std::move(draw)) {}
  SceneFrame draw() override {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("pair", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    const Palette palette = Palette::light_palette();
    SceneFrame f;
    for (int i = 0; i < 2; ++i) {
      if (i == 1) ImGui::Dummy(ImVec2(1, 30));
      f.acted[i] = draw_(palette, i).clicked;
      f.at[i] = GImGui->LastItemData.Rect.GetCenter();
    }
    ImGui::End();
    ImGui::Render();
    return f;
  }

 private:
  DrawOne draw_;
};

// The two segments of one segmented control whose value is neither option yet; a segment acts when
// it sets its value.
class Segments final : public Scene {
 public:
  SceneFrame draw() override {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("segments", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    static constexpr SegmentOption options[] = {{6, "6 dígitos"}, {8, "8 dígitos"}};
    const std::uint32_t before = value_;
    const ImVec2 min = ImGui::GetCursorScreenPos();
    segmented_control(Palette::light_palette(), value_, options, 196.0f, "digits");
    ImGui::End();
    ImGui::Render();
    SceneFrame f;
    f.at = {ImVec2(min.x + 50.0f, min.y + 16.0f), ImVec2(min.x + 146.0f, min.y + 16.0f)};
    f.acted = {before != value_ && value_ == 6, before != value_ && value_ == 8};
    return f;
  }

 private:
  std::uint32_t value_ = 0;
};

// The whole window drawn by the root drawing with an App of its own, on the codes screen of an unlocked
// vault unless a scene says otherwise; nothing reaches a clipboard.
class WindowScene : public Scene {
 protected:
  WindowScene() {
    set_clipboard_opener([]() -> std::unique_ptr<ClipboardBackend> { return nullptr; });
    auto state = app_->shared->lock();
    state->screen = Screen::Codes;
    state->store = std::make_shared<VaultStore>();
    state->vault = std::make_shared<Vault>(state->store, new_uuid_v4(), random_key());
  }
  ~WindowScene() override { set_clipboard_opener(nullptr); }

  Uuid add(const std::string& issuer) {
    auto state = app_->shared->lock();
    NewAccount n;
    n.issuer = issuer;
    n.secret = SecretBytes(std::string_view("12345678901234567890"));
    return *add_account(*state->vault, n);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) nodes_ = test::draw_window_frame(*app_);
  }
  // A click at `at` made before the gesture (to open a menu or a list).
  void click(ImVec2 at, int button = 0) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frames(2);
    io.MouseDown[button] = true;
    frames(2);
    io.MouseDown[button] = false;
    frames(2);
  }
  const AccessibleNode* node(AccessibleRole role, std::string_view name_prefix) const {
    for (const AccessibleNode& n : nodes_)
      if (n.role == role && std::string_view(n.name).starts_with(name_prefix)) return &n;
    return nullptr;
  }
  ImVec2 centre(AccessibleRole role, std::string_view name_prefix) const {
    const AccessibleNode* n = node(role, name_prefix);
    EXPECT_NE(n, nullptr) << name_prefix;
    return n != nullptr ? ImVec2(n->x + n->width * 0.5f, n->y + n->height * 0.5f) : ImVec2(-FLT_MAX, -FLT_MAX);
  }

  test::TempDir data_;
  test::ScopedEnv data_dir_{"BRENLOW_DATA_DIR", data_.path().string()};
  std::optional<App> app_{build_app(AppStart{}, [] {})};
  std::vector<AccessibleNode> nodes_;
};

// Two code rows. With the primary button a row acts when it copies its code (it becomes the selected
// row); with the secondary one when its menu opens.
class CodeRows final : public WindowScene {
 public:
  CodeRows() : ids_{add("Alfa"), add("Beta")} {}
  SceneFrame draw() override {
    const bool menu_before = node(AccessibleRole::Menu, "") != nullptr;
    app_->selected.reset();
    frames(1);
    SceneFrame f;
    f.at = {centre(AccessibleRole::PushButton, "Alfa"), centre(AccessibleRole::PushButton, "Beta")};
    const AccessibleNode* menu_owner = nullptr;
    for (const AccessibleNode& n : nodes_) {
      if (n.role == AccessibleRole::Menu) break;
      if (n.role == AccessibleRole::PushButton) menu_owner = &n;
    }
    const bool menu_opened = !menu_before && node(AccessibleRole::Menu, "") != nullptr && menu_owner != nullptr;
    for (int i = 0; i < 2; ++i)
      f.acted[i] = app_->selected == ids_[i] ||
                   (menu_opened && std::string_view(menu_owner->name).starts_with(i == 0 ? "Alfa" : "Beta"));
    return f;
  }

 private:
  std::array<Uuid, 2> ids_;
};

// The open menu of a row: "Favoritar" acts when the entry becomes a favourite, "Editar…" when the
// edit sheet opens (it is put away again so that the window stays as it was).
class RowMenu final : public WindowScene {
 public:
  RowMenu() : id_(add("Alfa")) {
    frames(2);
    click(centre(AccessibleRole::PushButton, "Alfa"), 1);
  }
  SceneFrame draw() override {
    const bool favourite_before = favourite();
    frames(1);
    SceneFrame f;
    f.at = {centre_or_last(0, "Favoritar"), centre_or_last(1, "Editar")};
    f.acted[0] = favourite() && !favourite_before;
    f.acted[1] = app_->sheet.has_value() && std::holds_alternative<EditSheet>(*app_->sheet);
    if (f.acted[1]) app_->sheet.reset();
    return f;
  }

 private:
  bool favourite() { return app_->shared->lock()->vault->accounts.at(id_).favorite; }
  // An item's centre, or where it was while the menu was open.
  ImVec2 centre_or_last(int i, std::string_view name) {
    if (node(AccessibleRole::MenuItem, name) != nullptr) last_[i] = centre(AccessibleRole::MenuItem, name);
    return last_[i];
  }
  Uuid id_;
  std::array<ImVec2, 2> last_{};
};

// The settings' auto-lock drop-down (acts when its list opens) and the button below it, "Gerar novo
// kit…" (acts when it asks for its confirmation).
class DropDown final : public WindowScene {
 public:
  DropDown() {
    app_->settings_open = true;
    frames(2);
  }
  SceneFrame draw() override {
    const bool list_before = node(AccessibleRole::Menu, "Bloquear após") != nullptr;
    const bool confirm_before = app_->settings_confirm.kind != SettingsConfirm::Kind::None;
    frames(1);
    SceneFrame f;
    f.at = {centre(AccessibleRole::PushButton, "Bloquear após:"), centre(AccessibleRole::PushButton, "Gerar novo kit")};
    f.acted[0] = !list_before && node(AccessibleRole::Menu, "Bloquear após") != nullptr;
    f.acted[1] = !confirm_before && app_->settings_confirm.kind == SettingsConfirm::Kind::NewRecoveryKit;
    return f;
  }
};

// Two entries of the open auto-lock list: each acts when it becomes the setting.
class DropDownItems final : public WindowScene {
 public:
  DropDownItems() {
    app_->settings_open = true;
    frames(2);
    click(centre(AccessibleRole::PushButton, "Bloquear após:"));
    last_ = {centre(AccessibleRole::MenuItem, "5 minutos"), centre(AccessibleRole::MenuItem, "30 minutos")};
  }
  SceneFrame draw() override {
    const std::uint32_t before = minutes();
    frames(1);
    SceneFrame f;
    f.at = last_;
    f.acted = {before != minutes() && minutes() == 5, before != minutes() && minutes() == 30};
    return f;
  }

 private:
  std::uint32_t minutes() { return app_->shared->lock()->settings.auto_lock_minutes; }
  std::array<ImVec2, 2> last_;
};

// The add sheet: its dimmed backdrop (acts when the sheet closes) and its "Digitar" segment (acts when
// it switches the sheet to typing).
class SheetBackdrop final : public WindowScene {
 public:
  SheetBackdrop() {
    app_->sheet = Sheet(AddSheet{});
    frames(2);
    segment_ = centre(AccessibleRole::RadioButton, "Digitar");
  }
  SceneFrame draw() override {
    const bool open_before = app_->sheet.has_value();
    const bool typing_before = typing();
    frames(1);
    SceneFrame f;
    f.at = {ImVec2(6.0f, 6.0f), segment_};
    f.acted = {open_before && !app_->sheet.has_value(), !typing_before && typing()};
    return f;
  }

 private:
  bool typing() const {
    return app_->sheet && std::holds_alternative<AddSheet>(*app_->sheet) &&
           std::get<AddSheet>(*app_->sheet).mode == AddMode::Manual;
  }
  ImVec2 segment_;
};

// The six boxes of the e-mail code, their field holding three digits without the keyboard (acts when it
// takes the keyboard), and the link "Usar outro e-mail" (acts when it empties the code).
class CodeBoxes final : public WindowScene {
 public:
  CodeBoxes() {
    app_->shared->lock()->screen = Screen::email_code("ana@exemplo.com");
    app_->code_input = "123";
    frames(2);
    ImGui::ClearActiveID();
    frames(1);
  }
  SceneFrame draw() override {
    const bool focused_before = field_focused();
    const bool digits_before = !app_->code_input.empty();
    frames(1);
    SceneFrame f;
    // The upper part of the fifth box, above the field the boxes are painted over.
    const AccessibleNode* field = node(AccessibleRole::Entry, "Código de 6 dígitos");
    if (field != nullptr) box_ = ImVec2(field->x + 4 * 58.0f + 25.0f, field->y - 12.0f);
    f.at = {box_, centre(AccessibleRole::Link, "Usar outro e-mail")};
    f.acted = {!focused_before && field_focused(), digits_before && app_->code_input.empty()};
    return f;
  }

 private:
  bool field_focused() const {
    const AccessibleNode* field = node(AccessibleRole::Entry, "Código de 6 dígitos");
    return field != nullptr && (field->states & accessible_state::focused) != 0;
  }
  ImVec2 box_;
};

struct Kind {
  const char* name;
  int button;  // 0 primary, 1 secondary
  std::function<std::unique_ptr<Scene>()> make;
};

std::function<std::unique_ptr<Scene>()> pair_of(DrawOne draw) {
  return [draw] { return std::make_unique<WidgetPair>(draw); };
}
template <class S>
std::function<std::unique_ptr<Scene>()> scene() {
  return [] { return std::make_unique<S>(); };
}

const Kind kinds[] = {
    {"primary button", 0,
     pair_of([](const Palette& p, int) { return primary_button(p.accent_fill, p.on_accent, "Enviar", 200.0f, true); })},
    {"secondary button", 0, pair_of([](const Palette& p, int) { return secondary_button(p, "Cancelar", 200.0f); })},
    {"danger button", 0, pair_of([](const Palette& p, int) { return danger_button(p, "Apagar", true, 200.0f); })},
    {"link", 0, pair_of([](const Palette& p, int) { return link_button(p.accent, p.accent, "Usar chave de recuperação"); })},
    {"icon button", 0, pair_of([](const Palette& p, int) { return icon_button(p, icon::gear_six, "Ajustes"); })},
    {"switch", 0, pair_of([](const Palette& p, int i) {
       static bool values[2] = {false, false};
       return toggle_switch(p, values[i], "Guardei");
     })},
    {"card", 0, pair_of([](const Palette& p, int) { return option_card(p, icon::gear_six, "Abrir imagem…", "PNG"); })},
    {"segments", 0, scene<Segments>()},
    {"code row, primary", 0, scene<CodeRows>()},
    {"code row, secondary", 1, scene<CodeRows>()},
    {"row menu items", 0, scene<RowMenu>()},
    {"drop-down", 0, scene<DropDown>()},
    {"drop-down items", 0, scene<DropDownItems>()},
    {"sheet backdrop and segment", 0, scene<SheetBackdrop>()},
    {"code boxes and link", 0, scene<CodeBoxes>()},
};

TEST(Widgets, APressHeldAnyTimeAndReleasedOverTheSameWidgetClicksItOnce) {
  ImFontAtlas fonts;
  build_font_atlas(fonts);
  for (const Kind& kind : kinds) {
    for (int target : {0, 1}) {
      for (int frames : {1, 2, 3, 8, 30}) {
        SCOPED_TRACE(std::string(kind.name) + ", target " + std::to_string(target) + ", held " +
                     std::to_string(frames) + " frames");
        test::HeadlessGui gui(fonts);  // a fresh context: nothing of the last gesture stays open
        const std::unique_ptr<Scene> scene = kind.make();
        const auto acted = press_and_release(*scene, kind.button, target, target, frames);
        EXPECT_EQ(acted[target], 1);
        EXPECT_EQ(acted[1 - target], 0);
      }
    }
  }
}

TEST(Widgets, APressThatEndsOverAnotherWidgetClicksNeither) {
  ImFontAtlas fonts;
  build_font_atlas(fonts);
  for (const Kind& kind : kinds) {
    for (int from : {0, 1}) {
      SCOPED_TRACE(std::string(kind.name) + ", from target " + std::to_string(from));
      test::HeadlessGui gui(fonts);  // a fresh context: nothing of the last gesture stays open
      const std::unique_ptr<Scene> scene = kind.make();
      const auto acted = press_and_release(*scene, kind.button, from, 1 - from, 6);
      EXPECT_EQ(acted[0], 0);
      EXPECT_EQ(acted[1], 0);
    }
  }
}

// The value `slide_towards` gives in each frame of 1/30 s until it holds `target`, starting at `start`.
std::vector<float> slide(float start, float target) {
  std::vector<float> values;
  const ImGuiID id = 42;
  for (float goal : {start, target}) {
    for (int frame = 0; frame < 30; ++frame) {
      ImGui::NewFrame();
      ImGui::Begin("slide");
      const float v = slide_towards(id, goal, 0.16f);
      ImGui::End();
      ImGui::Render();
      if (goal == target) values.push_back(v);
      if (v == goal) break;
    }
  }
  return values;
}

TEST(SegmentedControl, ThePlateReachesAnySegmentInTheSameTime) {
  test::HeadlessGui gui;
  ImGui::GetIO().DeltaTime = 0.04f;  // 0.16 s is four frames
  for (const auto& [from, to] : {std::pair{0.0f, 1.0f}, std::pair{0.0f, 2.0f}, std::pair{2.0f, 0.0f}}) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    const std::vector<float> values = slide(from, to);
    ASSERT_EQ(values.size(), 4u) << "0.16 s";
    EXPECT_FLOAT_EQ(values[1], from + (to - from) * 0.5f) << "half way after half the time";
    EXPECT_FLOAT_EQ(values.back(), to);
  }
}

// One frame with an icon button at `at`; the toolkit's tooltip window when it showed in that frame.
ImGuiWindow* frame_with_icon_button(ImVec2 at, ImRect& button) {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("tips", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
  ImGui::SetCursorScreenPos(at);
  static_cast<void>(icon_button(Palette::dark_palette(), icon::lock, "Bloquear (Ctrl+L)"));
  button = GImGui->LastItemData.Rect;
  ImGui::End();
  ImGui::Render();
  ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
  return tip != nullptr && tip->Active && !tip->Hidden ? tip : nullptr;
}

TEST(Tooltip, ShowsAfterTheHoverDelayBelowItsItemWithItsPaddingInsideTheWindow) {
  test::HeadlessGui gui;
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = 0.05f;
  apply_palette_style(Palette::dark_palette(), ImGui::GetStyle());
  // At the window's right edge, as the top bar's lock button is.
  const ImVec2 at(io.DisplaySize.x - 40.0f, 12.0f);
  ImRect button;
  frame_with_icon_button(at, button);
  io.MousePos = button.GetCenter();
  float waited = 0.0f;
  ImGuiWindow* tip = nullptr;
  for (int frame = 0; frame < 40 && tip == nullptr; ++frame) {
    tip = frame_with_icon_button(at, button);
    if (tip == nullptr) waited += io.DeltaTime;
  }
  ASSERT_NE(tip, nullptr);
  EXPECT_GE(waited, tooltip_delay - 0.06f) << "not before the hover delay";
  for (int frame = 0; frame < 2; ++frame) tip = frame_with_icon_button(at, button);  // measured, then placed
  ASSERT_NE(tip, nullptr);
  EXPECT_GE(tip->Pos.y, button.Max.y) << "below the button";
  EXPECT_GE(tip->Pos.x, 0.0f);
  EXPECT_LE(tip->Pos.x + tip->Size.x, io.DisplaySize.x) << "inside the window";
  EXPECT_EQ(tip->WindowPadding.x, 8.0f) << "the toolkit's own padding";
  EXPECT_GE(tip->DC.CursorStartPos.x - tip->Pos.x, 8.0f) << "the text keeps off the border";
}

}  // namespace
}  // namespace brenlow
