#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/app.hpp"
#include "core/otp.hpp"
#include "ui/theme.hpp"

// One row of the codes list: monogram, title and subtitle, favourite mark, the live code, the countdown
// ring or the copied mark, its context menu and its accessibility record.
namespace brenlow {

// What a row hands back to the list.
struct RowAction {
  struct Copy {
    std::string code;  // digits only
    Uuid account_id;
  };
  struct SetFavorite {
    Uuid account_id;
    bool favorite = false;
  };
  struct Edit {
    Uuid account_id;
  };
  struct Delete {
    Uuid account_id;
  };
  std::variant<Copy, SetFavorite, Edit, Delete> value;
};

// The wall clock in seconds since the Unix epoch with its fraction; 0 before the epoch.
[[nodiscard]] double now_unix_seconds();

// Whole seconds of `now` for code computation: truncated, NaN gives 0, saturated at the 64-bit limits.
[[nodiscard]] std::int64_t whole_seconds(double now);

// The values of a row's countdown at `now` for a code of `period` seconds.
struct RowTiming {
  double remaining = 0;         // period - fmod(now, period)
  bool urgent = false;          // remaining <= 5 s
  float ring = 0;               // remaining / period, clamped to 0..1
  std::int64_t tooltip_seconds = 0;  // ceil(remaining)
};
[[nodiscard]] RowTiming row_timing(double now, std::uint32_t period);

// The account's copied mark shows: its copy was made less than 1.4 s ago.
[[nodiscard]] bool shows_copied_mark(const std::optional<std::pair<Uuid, SteadyTime>>& last_copy, const Uuid& account_id,
                                     SteadyTime now);

// The tooltip of a row: "Clique para copiar · troca em {} s".
[[nodiscard]] std::string row_tooltip(std::int64_t seconds);

// The monogram: the full upper-case mapping of the first alphanumeric character of the issuer, else of
// the label, else "•".
[[nodiscard]] std::string monogram(std::string_view issuer, std::string_view label);

// `text` on one row of `f` at `size` within `max_width`: unchanged when it fits, else the longest prefix
// (cut after any character) that fits together with "…", then "…".
[[nodiscard]] std::string fit_text(ImFont* f, float size, const std::string& text, float max_width);

// "{} ({})" of issuer and label when both are set, else the one that is, else empty.
[[nodiscard]] std::string account_title(const Account& account);

// The code split in two groups at half its length ("123 456", "1234 5678"); a dash when there is no code.
[[nodiscard]] std::string grouped_code(std::string_view code);

// The row's accessible name: "{title}: {grouped code}. Clique para copiar."
[[nodiscard]] std::string code_row_label(std::string_view title, std::string_view code);

// What a row draws that depends only on the account: computed when the entry changes, kept otherwise.
struct RowTexts {
  std::string monogram;
  std::string title;     // issuer, else label
  std::string subtitle;  // label when both are set
  std::string accessible_title;  // account_title
  std::string id_text;   // the account id's text: the row's id scope
};
[[nodiscard]] RowTexts row_texts(const Account& account);

// The account's code for the current period: computed once per period (and when the entry changed) and
// kept. Empty when it cannot be computed.
struct CodeSlot {
  std::int64_t counter = -1;
  std::uint32_t digits = 0, period = 0;
  OtpAlgorithm algorithm = OtpAlgorithm::SHA1;
  std::string code;
  CodeSlot() = default;
  CodeSlot(const CodeSlot&) = delete;
  CodeSlot& operator=(const CodeSlot&) = delete;
  CodeSlot(CodeSlot&&) = default;
  CodeSlot& operator=(CodeSlot&&) = default;
  ~CodeSlot();
};
[[nodiscard]] const std::string& current_code(CodeSlot& slot, const Account& account, std::int64_t unix_seconds);

// The toolkit id of the row of `texts` drawn in the current window at this point of its id stack.
[[nodiscard]] ImGuiID code_row_id(const RowTexts& texts);

// The height of a row with the space below it: the distance from one row's top to the next one's.
[[nodiscard]] float code_row_pitch();

// A row's place in the list as a screen reader reads it: `position` from 1 of `set_size` rows (0 of 0: none).
struct RowPlace {
  std::size_t position = 0;
  std::size_t set_size = 0;
};

// What a row hands back to the list in one frame.
struct RowResult {
  std::optional<RowAction> action;
  // The keyboard focus came to the row in this frame (Tab, a screen reader): it becomes the current row.
  bool focus_arrived = false;
};

// Draws one row, 62 high and `width` wide, at `place` in its list. `code` may be empty (shown as a dash,
// not copied). Enter is the list's: the row is not activated by it.
// `open_menu`: the keyboard asks for the row's context menu in this frame; it opens beside the row with
// its first item focused.
[[nodiscard]] RowResult draw_code_row(App& app, const Palette& palette, const Account& account, const RowTexts& texts,
                                      const std::string& code, double now, SteadyTime steady_now, float width,
                                      bool open_menu = false, RowPlace place = {});

}  // namespace brenlow
