#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app.hpp"
#include "ui/code_row.hpp"
#include "ui/theme.hpp"

// The list area of the codes screen: search, natural order, favourites first, keyboard selection, the
// rows and their actions, the empty state and the no-match hint.
namespace brenlow {

// One entry as the list orders and filters it. `account` points into the vault for the current frame only.
struct ListEntry {
  Uuid account_id;
  const Account* account = nullptr;
  std::string issuer;  // the texts the entry was placed by, as they were then
  std::string label;
  std::string folded_issuer;
  std::string folded_label;
  RowTexts texts;
};

// The entries of a vault in natural order: issuer, then label (folded, digit runs by value), then the
// account id's text.
[[nodiscard]] std::vector<ListEntry> ordered_entries(const std::map<Uuid, Account>& accounts);

// Brings entries in natural order up to `accounts`, with the result of ordered_entries(accounts): the
// entries of accounts that are gone leave, a renamed entry moves to its new place, a new account comes in
// at its place, and every entry points into `accounts`. Only the new and renamed entries are sorted, then
// merged in: an edit of a large vault costs one pass over its entries, not a sort of all of them.
void update_ordered_entries(std::vector<ListEntry>& entries, const std::map<Uuid, Account>& accounts);

// The query of a search text: trimmed of white space at both ends, then folded.
[[nodiscard]] std::string search_query_of(std::string_view search);

// What the list shows: the matching favourites, then the matching others, each in natural order.
struct VisibleList {
  std::vector<const ListEntry*> favorites;
  std::vector<const ListEntry*> others;
  std::vector<Uuid> order;  // favourites then others
};
[[nodiscard]] VisibleList visible_list(const std::vector<ListEntry>& entries, std::string_view query);

// The keys of this frame that the list handles.
struct ListKeys {
  bool down = false;
  bool up = false;
  bool home = false;
  bool end = false;
  bool page_up = false;
  bool page_down = false;
  bool enter = false;
};

// What the keys do: the new selection, whether the keyboard moved it, and the account whose code Enter
// copies. `search` is the untrimmed search text; `page` the number of rows a page key moves by (at least
// 1). Down and Page Down from no visible selection start before the first row, Up and Page Up at the first;
// Home selects the first row, End the last.
struct ListKeyResult {
  std::optional<Uuid> selected;
  bool moved = false;
  std::optional<Uuid> copy;
};
[[nodiscard]] ListKeyResult list_keys(const std::vector<Uuid>& visible, std::optional<Uuid> selected, ListKeys keys,
                                      std::string_view search, std::size_t page = 1);

// The entries and codes kept between frames; rebuilt when the vault's entries change.
struct CodesCache {
  std::uint64_t revision = 0;   // the vault's revision that `entries` were last checked against
  std::uint64_t signature = 0;  // of every entry's id, texts, flag and code parameters
  std::vector<ListEntry> entries;
  std::unordered_map<Uuid, CodeSlot> codes;
  std::optional<std::string> query;  // the query `visible` was made for, while it is valid
  VisibleList visible;
  // The id that opened the open pop-up menu and the place in `visible` of the row it belongs to (none: no
  // row's), found again only when either changes.
  std::uint32_t menu_owner = 0;
  std::optional<std::size_t> menu_place;
};

// A fingerprint of what the list shows of the entries (not their secrets).
[[nodiscard]] std::uint64_t entries_signature(const std::map<Uuid, Account>& accounts);

// The cache for this vault, rebuilt when its entries changed, with every entry pointing into the vault.
// While the vault's revision stays the one last seen, nothing is walked.
[[nodiscard]] CodesCache& codes_cache_for(App& app, const Vault& vault);

// What the list shows for `query` (see visible_list), kept in the cache until the query or the entries
// change.
[[nodiscard]] const VisibleList& cached_visible_list(CodesCache& cache, const std::string& query);

// The toolkit's keyboard focus is on a row of the codes list drawn last.
[[nodiscard]] bool keyboard_in_codes_list();

// Draws the list area in `area` (screen coordinates): the codes list with its keyboard handling, the
// empty state or the no-match hint, and carries out the row actions. The caller holds the shared
// state's lock and has checked that a vault is present.
void draw_list_area(SharedState& state, App& app, const Palette& palette, const ImRect& area);

}  // namespace brenlow
