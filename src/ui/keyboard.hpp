#pragma once

#include <vector>

#include "app/app.hpp"
#include "app/window.hpp"

// Keyboard rules of the window that no single widget owns: shortcuts matched by the key's symbol, and
// the one layer per frame that acts on Escape.
namespace brenlow {

// Makes the frame's key presses available to `take_shortcut` for as long as it lives (the frame's
// drawing). GUI thread only; frames do not nest.
class ShortcutFrame {
 public:
  explicit ShortcutFrame(std::vector<KeyPress>& presses);
  ~ShortcutFrame();
  ShortcutFrame(const ShortcutFrame&) = delete;
  ShortcutFrame& operator=(const ShortcutFrame&) = delete;
};

// True when Ctrl plus the key whose symbol in the current layout is `symbol` (a lower-case letter, ',';
// with a non-Latin layout active, the key's symbol in its Latin layout) was pressed in this frame and
// nothing took that press yet. The press is taken (consumed): the toolkit
// no longer sees the key as pressed in this frame, so no widget acts on it. Outside a ShortcutFrame,
// false. Example: `take_shortcut('v')` in the add sheet.
[[nodiscard]] bool take_shortcut(char symbol);

// The key of toolkit index `key` (down in this frame) is seen by the toolkit as held but not pressed in
// this frame: widgets asking whether it was pressed, freshly or as a repeat of a held key, hear no, however
// long the frame came after the last one. Held on, it repeats again after the toolkit's repeat delay.
void take_key_press(int key);

// True when the key that opens a context menu was pressed in this frame and nothing took that press:
// the Menu key, or Shift+F10 (without Ctrl, Alt or Super). The press is taken like a shortcut's.
[[nodiscard]] bool take_context_menu_key();

// The layer that owns this frame's Escape: the open code sheet, else a pending settings confirmation,
// else an open pop-up menu, else the settings header, else the top bar of the codes screen.
[[nodiscard]] EscapeOwner decide_escape_owner(bool code_sheet_shown, bool confirmation_shown, bool popup_open,
                                              bool settings_shown, bool codes_shown);

// A fresh Escape press in this frame, with any modifiers.
[[nodiscard]] bool escape_pressed();

// A fresh press of Enter or the keypad's Enter in this frame.
[[nodiscard]] bool enter_pressed();

// Enter was pressed on the widget `id` while it shows the keyboard focus: it activates it, as Space does
// (this toolkit version gives Enter to text fields only). Not so for the widget that Tab has just reached.
[[nodiscard]] bool enter_activates(unsigned int id);

// This frame's Enter press activates a focused widget (see enter_activates) other than the field that
// was being edited when the frame began (which takes Enter as the end of its editing): it is not the
// codes list's Enter.
[[nodiscard]] bool enter_goes_to_focused_widget();

// The widget that shows the keyboard focus (reached with Tab, the arrow keys or a screen reader, and
// drawn in the last frame), 0 when none does. A field being edited is not meant: see text_field_active.
[[nodiscard]] unsigned int shown_keyboard_focus();

// A fresh Escape press in this frame that belongs to `owner`.
[[nodiscard]] bool escape_for(const App& app, EscapeOwner owner);

// The view changed (another screen, the recovery kit, the settings): the keyboard focus, left on a widget
// of the old view, goes back to the window `main_window` with no widget focused. Tab then starts at the
// first widget shown, where it would otherwise look for the widget after the vanished one, find none and
// do nothing (and Space would act on nothing). Call before the new view is drawn.
void reset_keyboard_focus(const char* main_window);

// A fresh Escape press without modifiers in this frame that belongs to `owner`, taken: nothing drawn
// after this sees it (a sheet that cancels its reading on Escape is not closed by the same press).
[[nodiscard]] bool take_escape(const App& app, EscapeOwner owner);

// Starts the keyboard's part of a frame; call once per frame right after the toolkit's NewFrame. It notes
// the field being edited as the frame begins (see enter_goes_to_focused_widget), and makes Tab move on
// from the widget that shows the keyboard focus: this toolkit version tabs onwards only from a field being
// edited and otherwise starts again at the first widget, so Tab could never leave the first button of a
// screen. A focus left on a widget that is no longer drawn (the toolkit leaves it on a list's own area
// when Escape takes it out of the list) starts again at the first widget, where the toolkit would look
// for the widget after it, find none, and do nothing.
void begin_keyboard_frame();

// Ends the keyboard's part of a frame, after everything was drawn: notes whether the widget with the
// keyboard focus was drawn.
void end_keyboard_frame();

// A pop-up menu (not a modal) is open in the toolkit.
[[nodiscard]] bool popup_menu_open();

}  // namespace brenlow
