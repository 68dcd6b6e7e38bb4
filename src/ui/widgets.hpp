#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/shared_state.hpp"
#include "platform/linux/accessible.hpp"
#include "ui/fonts.hpp"
#include "ui/theme.hpp"

// Themed widgets drawn on the toolkit's painter. Each allocates its space in the current layout, reads
// the pointer and keyboard, paints, adds its accessibility record to the frame's list and carries out a
// pending accessibility request for its id (a click, a focus, a new text).
namespace brenlow {

// What happened to a widget in this frame.
struct Response {
  ImGuiID id = 0;
  bool clicked = false;       // a primary click released on it, its keyboard activation or an accessibility click
  bool hovered = false;
  bool changed = false;       // a switch flipped, a segment chosen, a field's text edited
  bool has_focus = false;     // text fields: active once this frame's input was handled
  bool gained_focus = false;  // text fields: became active in this frame
  bool lost_focus = false;    // text fields: stopped being active in this frame
  bool submitted = false;     // text fields: gave up the focus because Enter was pressed
};

// Runs a function when the scope ends (pops of the toolkit's style stacks).
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Pushes a font for the scope.
class ScopedFont {
 public:
  ScopedFont(FontFamily family, float size);
  ~ScopedFont();
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;

 private:
  bool pushed_ = false;
};

// Pushes one text colour for the scope.
class ScopedTextColor {
 public:
  explicit ScopedTextColor(Color color);
  ~ScopedTextColor();
  ScopedTextColor(const ScopedTextColor&) = delete;
  ScopedTextColor& operator=(const ScopedTextColor&) = delete;
};

// The automatic id of the next widget: the current id scope and the widget's place in the window's
// content (so it is stable while the layout before it is, and never holds displayed text).
[[nodiscard]] ImGuiID auto_id();

// A widget is animating or waits for a focus or scroll to happen: the frame asks for the next one soon.
void request_frame_soon();
// Whether a widget asked for a frame soon since the last call (the root drawing reads it once a frame).
[[nodiscard]] bool take_frame_request();

// Whether the window has the keyboard focus in this frame; set once per frame by the root drawing. A
// window without it shows no caret (none blinks), so its idle frames stay the same and need no painting.
void set_window_has_focus(bool focused);
[[nodiscard]] bool window_has_focus();

// An animated value kept by the toolkit under `id`: moves linearly towards `target` at 1 per `seconds`
// (the style's animation time for hover fades) and asks for frames while it moves.
[[nodiscard]] float animate_towards(ImGuiID id, float target, float seconds);

// An animated value kept by the toolkit under `id` that reaches each new `target` in `seconds`, however
// far it moves (it starts from where it stands), and asks for frames while it moves.
[[nodiscard]] float slide_towards(ImGuiID id, float target, float seconds);

// Adds the accessibility record of a widget drawn at `rect` (screen coordinates) in this frame; showing
// when the rectangle lies within the current clip rectangle. A field whose text is long keeps its
// `text` from frame to frame and hands the same one over while the text is unchanged.
void accessible_record(ImGuiID id, AccessibleRole role, std::string_view name, std::uint32_t states,
                       const ImRect& rect, AccessibleText text = {});

// One interactive item allocated at the cursor under `id`: enabled items sense clicks (with `flags`)
// and are stops of the Tab key, clicked by Space or Enter while they show the keyboard focus; disabled
// ones only sense hovering. A pending accessibility click or
// focus for the id is carried out. `visible` is false when the item lies outside the clip rectangle.
// A click is a press and a release over the item, however long the press was held.
struct Interaction {
  ImRect rect;
  bool visible = false;
  bool hovered = false;
  bool held = false;
  bool clicked = false;
};
// Who reaches an enabled item: the keyboard too (a Tab stop), or only the pointer (an area over
// another widget that has the keyboard, such as the boxes painted over a field).
enum class Reach : std::uint8_t { KeyboardAndPointer, PointerOnly };
Interaction interact(ImGuiID id, ImVec2 size, bool enabled, ImGuiButtonFlags flags = 0,
                     Reach reach = Reach::KeyboardAndPointer);

// The usual delay before a tooltip shows, seconds of the pointer resting on an item.
inline constexpr float tooltip_delay = 0.5f;

// The toolkit's tooltip for the hovered item `id`, once the pointer has rested on it for `tooltip_delay`:
// below `clear_of` (the item, or the part of it the tooltip must not hide) at the pointer's x, or above
// it when there is no room below, and always inside the window. It casts the pop-ups' shadow.
void hover_tooltip(const Palette& palette, ImGuiID id, std::string_view text, const ImRect& clear_of);

// The full width of the current scrolling area: its content keeps this width whether or not the scroll
// bar shows, since the bar floats over the area's right margin instead of taking room from it.
[[nodiscard]] float floating_scroll_width();

// A scrolling area's floating scroll bar as one frame shows it.
struct FloatingScrollBar {
  ImGuiWindow* area = nullptr;
  ImRect grab;
  Color color;
};

// The scroll bar of `area` (the toolkit's window of a scrolling area), which floats over the area's
// content along its right edge: a grab 6 wide, 2 inside the edge, as long as the visible part is of the
// whole; `surface_2` at rest, with the hovered border colour (`hairline` x 2) over it under the pointer,
// `accent` while held. Dragging the grab scrolls the area; a press beside the grab brings it under the pointer.
// Senses the pointer in the current window: the area itself, or its parent when another widget begins
// the area (then call it before that widget, which would otherwise take the pointer, with the area of the
// last frame). Nothing while the area does not scroll. Paint it with `paint_floating_scroll_bar`.
[[nodiscard]] std::optional<FloatingScrollBar> floating_scroll_bar_input(const Palette& palette, ImGuiWindow* area);
// Paints the grab over all the area drew until now.
void paint_floating_scroll_bar(const FloatingScrollBar& bar);
// Both for the current window, after its content: call right before it ends.
void floating_scroll_bar(const Palette& palette);

// Paints `text` in a family and size centred on the rectangle; a lone icon is centred by its drawn shape.
void centred_text(ImDrawList* list, const ImRect& r, FontFamily family, float size, ImU32 color, std::string_view text);

// A border `thickness` px wide inside the rectangle, its corners moved to the nearest whole pixels so
// that a 1 px border is one crisp row of pixels.
void inner_border(ImDrawList* list, const ImRect& r, Color color, float rounding, float thickness = 1.0f);

// The height of the toolkit's framed widget in the current font: its text and the style's padding above
// and below, and at least `min_widget_height`.
[[nodiscard]] float widget_height();

// The border of the toolkit's own widget `id` (the drop-down, a menu's entry) at `rect`, in the colour of
// its state: `accent` while pressed, the hovered border colour under the pointer, else `hairline` when
// `framed` (a menu's entry has no border at rest). Paint it after the widget, on `list`.
void toolkit_widget_border(const Palette& palette, ImDrawList* list, ImGuiID id, const ImRect& rect, float rounding,
                           bool framed);

// The keyboard navigation's focus is on the widget (Tab, Space).
[[nodiscard]] bool nav_focused(ImGuiID id);

// The accessibility states of a button: enabled and focusable when enabled, focused when it has focus.
[[nodiscard]] std::uint32_t button_states(ImGuiID id, bool enabled);

// A filled button: width x 38, rounded 8, `semibold` 14 label centred; lightens up to 8 % towards white
// on hover, fill x 0.88 while pressed, fill x 0.45 when disabled (never clicked, normal cursor).
Response primary_button(Color fill, Color label_color, std::string_view label, float width, bool enabled);

// A neutral button: width x 38, rounded 8, `surface` fading to `surface_2` on hover, `hairline` border,
// proportional 14 label in `text`; always enabled.
Response secondary_button(const Palette& palette, std::string_view label, float width);

namespace detail {
Response danger_button(const Palette& palette, std::string_view label, bool enabled, float width);
}  // namespace detail

// A red button: width x 38, rounded 8, white `semibold` 14 label, up to 8 % towards white on hover, the
// dimmed red when disabled. The order is (label, enabled, width): a call with the two swapped does not
// compile, since a bool and a float would otherwise convert into each other silently.
template <class Enabled, class Width>
  requires std::same_as<Enabled, bool> && std::is_arithmetic_v<Width> && (!std::same_as<Width, bool>)
Response danger_button(const Palette& palette, std::string_view label, Enabled enabled, Width width) {
  return detail::danger_button(palette, label, enabled, static_cast<float>(width));
}

// A text link at size 13 in `text_color`, underlined 1 px in `underline_color` while hovered.
Response link_button(Color text_color, Color underline_color, std::string_view label);

// A 32 x 32 icon button: the icon at 17 in text_2 -> text, a `surface_2` plate fading in on hover, the
// tooltip while hovered; its accessible name is the tooltip.
Response icon_button(const Palette& palette, const char* icon, std::string_view tooltip);

// A panel's drop shadow: black at `alpha` (0..255), moved down by `offset_y`, blurred over `blur`.
struct Shadow {
  float offset_y = 0.0f;
  float blur = 0.0f;
  float alpha = 0.0f;
};

// The shadow of menus, lists and tooltips: 6 down, blurred over 20, black at 120 (dark) or 30 (light).
[[nodiscard]] Shadow popup_shadow(const Palette& palette);

// Paints a stand-in for the blurred shadow of a rounded rectangle, which the toolkit cannot blur: a mesh
// at the shadow's alpha (times `opacity`) inside, fading evenly to none from half a blur inside the
// shadow's edge to half a blur outside it. Paint it before the panel.
void paint_shadow(ImDrawList* list, const ImRect& rect, float rounding, const Shadow& shadow, float opacity = 1.0f);

// Paints the shadow of a toolkit window (a modal, a menu) under everything the window drew, its fill,
// border and scroll bar included: the shadow gets a command of its own that moves to the front
// of the window's draw list, as the toolkit does with a modal's backdrop (black over black composes in
// any order). Call after the window's last drawing, right before it ends, since a later command could be
// merged with the one the shadow was moved away from.
void paint_shadow_under_window(ImGuiWindow* window, float rounding, const Shadow& shadow);

// The toast's content: the check-circle icon at 15 in `accent_fill`, then the caption at 13 in
// (237, 237, 239). Returns the size it needs; draws at `pos` on `list` with `opacity`.
ImVec2 icon_caption_size(const char* caption);
void icon_caption_label(ImDrawList* list, ImVec2 pos, const char* caption, const Palette& palette, float opacity);

// How a single-line editor behaves beyond its text.
struct EditorOptions {
  float font_size = 14.5f;
  bool password = false;             // every character masked; the text never reaches accessibility
  bool claim_up_down = false;        // Up and Down stay with the field instead of moving the focus
  bool focus_now = false;            // become active in this frame
  bool* caret_to_end = nullptr;      // when set: once active, caret at the end, nothing selected; cleared
  const char* accessible_name = nullptr;  // defaults to the hint
  // A password (implied by `password`), a recovery key or an e-mail code: no undo history, and the
  // toolkit's copies of the text are wiped when the field is emptied or left (ui/secret_text.hpp).
  bool secret = false;
  // Called with `edit_callback_data` on every frame the field is active (after an edit with the Edit
  // event), inside the toolkit's own copy of the text: the way to change an active field's text.
  ImGuiInputTextCallback edit_callback = nullptr;
  void* edit_callback_data = nullptr;
};

// The theme's text cursor over the toolkit's own (which is 1 px in the text colour): 2 px in `color`,
// painted on the frames and at the place the toolkit shows its cursor for the active editor `id`. The
// editor's text starts at `origin` (screen coordinates, before scrolling) in the current font; `list` is
// the draw list the editor drew on, `clip` where its text may show.
void paint_text_cursor(ImGuiID id, ImDrawList* list, ImVec2 origin, const ImRect& clip, Color color, bool password);
// The same with the cursor's place already known: `lines_before` lines above it, `x` from its line's start.
void paint_text_cursor_at(ImGuiID id, ImDrawList* list, ImVec2 origin, const ImRect& clip, Color color, int lines_before,
                          float x);

// An assistive technology's requests for the editor `id`, carried out before it is drawn: a new text
// replaces `buffer` (wiped first; an active editor lets go of its own copy, which it would write back);
// with a new text, `focus` or a focus request the editor becomes active in this frame.
void editor_requests(ImGuiID id, std::string& buffer, bool focus);

// The toolkit's single-line editor without a frame of its own, `width` wide, under the caller's `id`
// (an id, never displayed text), hint in `text_3` while empty. It draws no focus ring: the caller's frame
// shows the focus.
Response text_editor(const Palette& palette, const char* id, std::string& buffer, const char* hint, float width,
                     const EditorOptions& options = {});

// The themed text field: a `surface` frame rounded 8 with margins 12/9 and a border in `accent` while
// the field has focus (else `hairline`), around a 14.5 editor; `width` is the outer width. The hint is
// the accessible name. `id` is the caller's id for the field.
Response text_field(const Palette& palette, const char* id, std::string& buffer, const char* hint, float width,
                    bool password, bool focus_now = false);
// The same with every editor option (the font size stays the field's 14.5).
Response text_field(const Palette& palette, const char* id, std::string& buffer, const char* hint, float width,
                    const EditorOptions& options);

// A 36 x 20 on/off switch editing `value`; the label is only its accessible name (a check box). A switch
// that is not enabled shows its value dimmed, takes no click and is no stop of the Tab key.
Response toggle_switch(const Palette& palette, bool& value, std::string_view label, bool enabled = true);

// One option of a segmented control.
struct SegmentOption {
  std::uint32_t value = 0;
  std::string_view label;
};

// A choice between `options` in a track `width` x 32 (each segment (width - 4) / n wide), under the
// caller's `id`; a click writes the option's value into `value` (changed). The two-option 196-wide
// control of the add form is one use.
Response segmented_control(const Palette& palette, std::uint32_t& value, std::span<const SegmentOption> options,
                           float width, const char* id);

// The 48 x 48 logo tile: rounded 12, `surface`, a `hairline` border and the lock-key icon in `accent`.
void brand_badge(const Palette& palette);

// The onboarding title block: the logo tile, 14, the title (`semibold` 22, `text`), 2, the subtitle
// (13.5, `text_2`, wrapped), 20.
void screen_title(const Palette& palette, std::string_view title, std::string_view subtitle);

// The worker's message line: nothing when absent; else 6 of space and the warning-circle (or, offline,
// cloud-slash) icon, two spaces and the message at 13 in `color`, wrapped.
void message_line(const SharedState& state, Color color);

// The onboarding main button, 340 x 38 (or `width` wide): while busy a plate of `accent_fill` x 0.55 with a
// spinner of 16 in `on_accent` (never clicked); otherwise the primary button. True when clicked in this frame.
bool busy_primary_button(const Palette& palette, bool busy, std::string_view label, bool enabled,
                         float width = 340.0f);

// An indeterminate spinner `size` across in `color`: an arc turning once a second.
void spinner(float size, Color color);

// Moves the cursor so that an item `width` wide is centred in the available width.
void centre_next(float width);

// A label in a family, size and colour, wrapped at the available width when `wrap`.
void text_label(std::string_view text, FontFamily family, float size, Color color, bool wrap = false);

// Empty vertical space of `height` that ignores the style's item spacing.
void vertical_space(float height);

}  // namespace brenlow
