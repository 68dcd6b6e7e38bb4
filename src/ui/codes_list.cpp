#include "ui/codes_list.hpp"

#include <algorithm>
#include <cfloat>
#include <iterator>

#include "app/lock_copy.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "ui/accessibility.hpp"
#include "ui/add_sheet.hpp"
#include "ui/edit_sheet.hpp"
#include "ui/keyboard.hpp"
#include "ui/status_strip.hpp"
#include "ui/top_bar.hpp"
#include "ui/vault_edits.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

// The list's scroll area, as drawn last.
ImGuiID drawn_list_window_id = 0;

bool key_pressed(ImGuiKey key, bool repeat) {
  const int index = ImGui::GetKeyIndex(key);
  return index >= 0 && ImGui::IsKeyPressed(index, repeat);
}

// A line centred in the available width.
void centred_line(std::string_view text, FontFamily family, float size, Color color) {
  ImFont* f = font(family, size);
  if (f == nullptr) return;
  const ImVec2 s = f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  centre_next(s.x);
  text_label(text, family, size, color);
}

// A text wrapped at `width`, each line centred in the available width.
void centred_wrapped(std::string_view text, float width, float size, Color color) {
  ImFont* f = font(FontFamily::Proportional, size);
  if (f == nullptr) return;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  // Lines of one paragraph sit flush.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
  ScopeExit pop([] { ImGui::PopStyleVar(); });
  while (p < end) {
    const char* cut = f->CalcWordWrapPositionA(size / f->FontSize, p, end, width);
    if (cut == p) cut = p + 1;
    std::string_view line(p, static_cast<std::size_t>(cut - p));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    centred_line(line, FontFamily::Proportional, size, color);
    p = cut;
    while (p < end && *p == ' ') ++p;
  }
}

void draw_section(const Palette& palette, const char* title) {
  vertical_space(4.0f);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 8.0f);
  text_label(title, FontFamily::Semibold, 12.0f, palette.text_3);
  accessible_record(ImGui::GetID(title), AccessibleRole::Heading, title, accessible_state::enabled,
                    GImGui->LastItemData.Rect);
  vertical_space(2.0f);
}

void draw_empty_state(const Palette& palette, App& app, float height) {
  vertical_space(std::max(height * 0.5f - 110.0f, 30.0f));
  const float column = std::min(320.0f, ImGui::GetContentRegionAvail().x);
  centre_next(56.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(56.0f, 56.0f));
  const ImRect tile(min, ImVec2(min.x + 56.0f, min.y + 56.0f));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(tile.Min, tile.Max, to_imu32(palette.surface), 15.0f);
  inner_border(list, tile, palette.hairline, 15.0f);
  centred_text(list, tile, FontFamily::Proportional, 26.0f, to_imu32(palette.accent), icon::qr_code);
  vertical_space(14.0f);
  centred_line("Nenhum código ainda", FontFamily::Semibold, 17.0f, palette.text);
  vertical_space(2.0f);
  centred_wrapped("Abra a página de 2FA do site com o QR code na tela e deixe o Brenlow ler.", column, 13.5f,
                  palette.text_2);
  vertical_space(16.0f);
  centre_next(220.0f);
  if (primary_button(palette.accent_fill, palette.on_accent, "Adicionar código", 220.0f, true).clicked)
    app.sheet = Sheet(new_add_sheet());
  vertical_space(6.0f);
  centred_line("Ctrl+N", FontFamily::Proportional, 12.5f, palette.text_3);
}

void draw_no_match_hint(const Palette& palette, std::string_view search) {
  vertical_space(60.0f);
  centred_line(icon::magnifying_glass, FontFamily::Proportional, 26.0f, palette.text_3);
  vertical_space(6.0f);
  centred_line("Nada encontrado para \u201c" + std::string(trim_white_space(search)) + "\u201d", FontFamily::Proportional,
               14.0f, palette.text_2);
  centred_line("Limpe a busca com Esc.", FontFamily::Proportional, 12.5f, palette.text_3);
}

// The place of the current row in the visible order, when the list shows it.
std::optional<std::size_t> current_place(const VisibleList& visible, const App& app) {
  if (!app.selected) return std::nullopt;
  const auto it = std::find(visible.order.begin(), visible.order.end(), *app.selected);
  if (it == visible.order.end()) return std::nullopt;
  return static_cast<std::size_t>(it - visible.order.begin());
}

// The entry at `place` in the visible order.
const ListEntry* entry_at(const VisibleList& visible, std::size_t place) {
  return place < visible.favorites.size() ? visible.favorites[place] : visible.others[place - visible.favorites.size()];
}

// The place of the row whose context menu is open: the menu is drawn by its row, which must then be drawn
// wherever the list is scrolled. Looked for only while a menu is open, and through the whole list only
// when the menu's opener or the list changed (a sheet is a pop-up too, open for many frames).
std::optional<std::size_t> menu_row_place(const VisibleList& visible, CodesCache& cache) {
  const ImGuiContext& g = *GImGui;
  if (g.OpenPopupStack.empty()) return std::nullopt;
  // A row opens its menu inside the id scope of its account id's text.
  const ImGuiID owner = g.OpenPopupStack[0].OpenParentId;
  if (owner != 0 && owner == cache.menu_owner) return cache.menu_place;
  cache.menu_owner = owner;
  cache.menu_place.reset();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  for (std::size_t i = 0; i < visible.order.size(); ++i) {
    if (window->GetIDNoKeepAlive(entry_at(visible, i)->texts.id_text.c_str()) == owner) {
      cache.menu_place = i;
      break;
    }
  }
  return cache.menu_place;
}

// What the rows handed back in one frame.
struct ListResult {
  std::optional<RowAction> action;  // the last one
  std::optional<Uuid> focus_arrived;
};

// The rows under their section headers. Only the rows in view are drawn, and besides them the first and
// the last row of the list (Tab coming round and Shift+Tab from below land on them, and a screen reader
// finds both ends), the current row (`current`: it brings itself into view when the keyboard moved it) and
// the row whose menu is open. The headers are drawn wherever they are.
ListResult draw_codes_list(const VisibleList& visible, CodesCache& cache, const Palette& palette, App& app, double now,
                           std::optional<std::size_t> current, bool open_menu) {
  ListResult result;
  const SteadyTime steady_now = std::chrono::steady_clock::now();
  const std::int64_t seconds = whole_seconds(now);
  const std::size_t total = visible.order.size();
  std::vector<std::size_t> kept = {0, total - 1};
  if (current) kept.push_back(*current);
  if (const std::optional<std::size_t> menu = menu_row_place(visible, cache)) kept.push_back(*menu);
  vertical_space(6.0f);
  // The scroll bar floats in the right margin: the rows keep their width when the list starts to scroll.
  const float width = floating_scroll_width() - 20.0f;
  ImGui::Indent(10.0f);
  // One group of rows, the first of them at `offset` in the visible order.
  const auto rows = [&](const std::vector<const ListEntry*>& entries, std::size_t offset) {
    const int count = static_cast<int>(entries.size());
    ImGuiListClipper clipper;
    clipper.Begin(count, code_row_pitch());
    for (const std::size_t place : kept) {
      if (place >= offset && place < offset + entries.size()) {
        const int i = static_cast<int>(place - offset);
        clipper.ForceDisplayRangeByIndices(i, i + 1);
      }
    }
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const ListEntry* entry = entries[static_cast<std::size_t>(i)];
        const std::size_t place = offset + static_cast<std::size_t>(i);
        const std::string& code = current_code(cache.codes[entry->account->account_id], *entry->account, seconds);
        RowResult row = draw_code_row(app, palette, *entry->account, entry->texts, code, now, steady_now, width,
                                      open_menu && current == place, RowPlace{place + 1, total});
        if (row.action) result.action = std::move(row.action);
        if (row.focus_arrived) result.focus_arrived = entry->account_id;
      }
    }
  };
  if (!visible.favorites.empty()) {
    draw_section(palette, "Favoritos");
    rows(visible.favorites, 0);
    vertical_space(8.0f);
    if (!visible.others.empty()) draw_section(palette, "Todos");
  }
  if (!visible.others.empty()) rows(visible.others, visible.favorites.size());
  vertical_space(12.0f);
  ImGui::Unindent(10.0f);
  return result;
}

// The keyboard focus, while it is in the list, stays on the current row: it follows the keys that move the
// current row, and leaves the rows when there is none (Escape), so that no second row shows as current.
void keep_keyboard_on_current_row(ImGuiWindow* list_window, const VisibleList& visible,
                                  std::optional<std::size_t> current) {
  ImGuiContext& g = *GImGui;
  if (g.NavWindow != list_window || g.NavId == 0) return;
  const ImGuiID id = current ? code_row_id(entry_at(visible, *current)->texts) : 0;
  if (g.NavId != id) ImGui::SetNavID(id, ImGuiNavLayer_Main, g.NavFocusScopeId, list_window->NavRectRel[ImGuiNavLayer_Main]);
}

// The keyboard comes into the list on the row `row`, which shows the focus as when Tab reaches it. The
// toolkit's own answer to the key that brought it (its first widget for a window with no focus, or a move
// by direction, which finds nothing here) would put the focus back on the search field, where the next
// Enter would start editing it.
void bring_keyboard_to_row(ImGuiWindow* list_window, ImGuiID row) {
  ImGuiContext& g = *GImGui;
  ImGui::FocusWindow(list_window);
  g.NavInitRequest = false;
  g.NavInitResultId = 0;
  ImGui::NavMoveRequestCancel();
  ImGui::SetNavID(row, ImGuiNavLayer_Main, list_window->DC.NavFocusScopeIdCurrent, list_window->NavRectRel[ImGuiNavLayer_Main]);
  g.NavDisableHighlight = false;
}

void carry_out(const RowAction& action, SharedState& state, App& app) {
  if (const auto* copy = std::get_if<RowAction::Copy>(&action.value)) {
    app.selected = copy->account_id;
    copy_code(app, copy->account_id, copy->code, state);
  } else if (const auto* fav = std::get_if<RowAction::SetFavorite>(&action.value)) {
    if (!state.vault) {
      apply_edit_result(app, state, NothingToReport{});
      return;
    }
    start_vault_edit(app, state, favorite_event(*state.vault, fav->account_id, fav->favorite),
                     fav->favorite ? "Adicionado aos favoritos." : "Removido dos favoritos.");
  } else if (const auto* edit = std::get_if<RowAction::Edit>(&action.value)) {
    if (!state.vault) return;
    const auto it = state.vault->accounts.find(edit->account_id);
    if (it != state.vault->accounts.end()) app.sheet = Sheet(edit_sheet_from_account(it->second));
  } else if (const auto* del = std::get_if<RowAction::Delete>(&action.value)) {
    if (!state.vault) return;
    const auto it = state.vault->accounts.find(del->account_id);
    if (it != state.vault->accounts.end())
      app.sheet = Sheet(DeleteSheet{.account_id = del->account_id, .name = account_title(it->second)});
  }
}

}  // namespace

namespace {

ListEntry list_entry(const Uuid& id, const Account& account) {
  return ListEntry{id, &account, account.issuer, account.label, fold_for_search(account.issuer),
                   fold_for_search(account.label), row_texts(account)};
}

// The natural order, on the texts folded once per entry.
bool listed_before(const ListEntry& a, const ListEntry& b) {
  if (auto c = compare_natural_folded(a.issuer, a.folded_issuer, b.issuer, b.folded_issuer); c != 0) return c < 0;
  if (auto c = compare_natural_folded(a.label, a.folded_label, b.label, b.folded_label); c != 0) return c < 0;
  return a.texts.id_text < b.texts.id_text;
}

}  // namespace

std::vector<ListEntry> ordered_entries(const std::map<Uuid, Account>& accounts) {
  std::vector<ListEntry> entries;
  entries.reserve(accounts.size());
  for (const auto& [id, account] : accounts) entries.push_back(list_entry(id, account));
  // The ids break every tie, so the order is total and any sort gives this one.
  std::sort(entries.begin(), entries.end(), listed_before);
  return entries;
}

void update_ordered_entries(std::vector<ListEntry>& entries, const std::map<Uuid, Account>& accounts) {
  // Each entry's account, found by one walk of the accounts beside the entries' ids put in the same order
  // (no lookup of each entry in the map); the accounts no entry has, and those renamed since their entry
  // was placed, are the arrivals.
  const auto before = accounts.key_comp();
  std::vector<std::pair<Uuid, std::size_t>> ids(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) ids[i] = {entries[i].account_id, i};
  std::sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) { return before(a.first, b.first); });
  std::vector<const Account*> found(entries.size(), nullptr);
  std::vector<ListEntry> arrivals;
  auto next = ids.begin();
  for (const auto& [id, account] : accounts) {
    while (next != ids.end() && before(next->first, id)) ++next;  // an entry whose account is gone
    const ListEntry* entry = nullptr;
    if (next != ids.end() && next->first == id) {
      found[next->second] = &account;
      entry = &entries[next->second];
      ++next;
    }
    if (entry == nullptr || account.issuer != entry->issuer || account.label != entry->label) {
      arrivals.push_back(list_entry(id, account));
    }
  }
  std::vector<ListEntry> kept;
  kept.reserve(accounts.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Account* account = found[i];
    if (account == nullptr || account->issuer != entries[i].issuer || account->label != entries[i].label) continue;
    entries[i].account = account;
    kept.push_back(std::move(entries[i]));
  }
  if (arrivals.empty()) {
    entries = std::move(kept);
    return;
  }
  // The arrivals are sorted among themselves and merged in: one pass over the kept entries, whatever their
  // number.
  std::sort(arrivals.begin(), arrivals.end(), listed_before);
  entries.clear();
  entries.reserve(accounts.size());
  std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
             std::make_move_iterator(arrivals.begin()), std::make_move_iterator(arrivals.end()),
             std::back_inserter(entries), listed_before);
}

std::string search_query_of(std::string_view search) { return fold_for_search(trim_white_space(search)); }

VisibleList visible_list(const std::vector<ListEntry>& entries, std::string_view query) {
  VisibleList v;
  for (const ListEntry& e : entries) {
    if (!query.empty() && e.folded_issuer.find(query) == std::string::npos &&
        e.folded_label.find(query) == std::string::npos)
      continue;
    (e.account->favorite ? v.favorites : v.others).push_back(&e);
  }
  v.order.reserve(v.favorites.size() + v.others.size());
  for (const ListEntry* e : v.favorites) v.order.push_back(e->account->account_id);
  for (const ListEntry* e : v.others) v.order.push_back(e->account->account_id);
  return v;
}

ListKeyResult list_keys(const std::vector<Uuid>& visible, std::optional<Uuid> selected, ListKeys keys,
                        std::string_view search, std::size_t page) {
  ListKeyResult r{selected, false, std::nullopt};
  const std::size_t n = visible.size();
  if (n == 0) {
    r.selected.reset();
    return r;
  }
  page = std::max<std::size_t>(page, 1);
  std::optional<std::size_t> j;
  if (selected) {
    const auto it = std::find(visible.begin(), visible.end(), *selected);
    if (it != visible.end()) j = static_cast<std::size_t>(it - visible.begin());
  }
  // Forward from before the first row, back from the first: each key's place in the order, when pressed.
  const auto forward = [&](std::size_t step) { return std::min(j ? *j + step : step - 1, n - 1); };
  const auto back = [&](std::size_t step) { return j && *j > step ? *j - step : 0; };
  const std::pair<bool, std::size_t> moves[] = {
      {keys.down, forward(1)}, {keys.page_down, forward(page)}, {keys.up, back(1)},
      {keys.page_up, back(page)}, {keys.home, 0},               {keys.end, n - 1},
  };
  for (const auto& [pressed, place] : moves) {
    if (!pressed) continue;
    r.selected = visible[place];
    r.moved = true;
  }
  if (keys.enter) {
    std::optional<Uuid> target = r.selected;
    if (!target && (n == 1 || !search.empty())) target = visible.front();
    if (target && std::find(visible.begin(), visible.end(), *target) != visible.end()) r.copy = target;
  }
  return r;
}

std::uint64_t entries_signature(const std::map<Uuid, Account>& accounts) {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  for (const auto& [id, a] : accounts) {
    mix(&id, sizeof id);
    mix(a.issuer.data(), a.issuer.size());
    mix("\0", 1);
    mix(a.label.data(), a.label.size());
    const std::uint32_t numbers[] = {a.digits, a.period, static_cast<std::uint32_t>(a.algorithm), a.favorite ? 1u : 0u};
    mix(numbers, sizeof numbers);
  }
  return h;
}

CodesCache& codes_cache_for(App& app, const Vault& vault) {
  if (!app.codes_cache) app.codes_cache = std::make_shared<CodesCache>();
  CodesCache& cache = *app.codes_cache;
  if (cache.revision == vault.revision && cache.entries.size() == vault.accounts.size()) return cache;
  cache.revision = vault.revision;
  cache.query.reset();
  const std::uint64_t signature = entries_signature(vault.accounts);
  if (cache.signature != signature || cache.entries.size() != vault.accounts.size()) {
    cache.signature = signature;
    update_ordered_entries(cache.entries, vault.accounts);
    // Codes of entries that are gone are dropped (and wiped); the others stay valid for their period.
    std::erase_if(cache.codes, [&](const auto& item) { return !vault.accounts.contains(item.first); });
  } else {
    // The vault may hold its entries in new places (a replay): point at this frame's.
    for (ListEntry& e : cache.entries) e.account = &vault.accounts.at(e.account_id);
  }
  return cache;
}

bool keyboard_in_codes_list() {
  const ImGuiContext& g = *GImGui;
  return g.NavId != 0 && g.NavWindow != nullptr && g.NavWindow->ID == drawn_list_window_id;
}

const VisibleList& cached_visible_list(CodesCache& cache, const std::string& query) {
  if (cache.query != query) {
    cache.visible = visible_list(cache.entries, query);
    cache.query = query;
    cache.menu_owner = 0;  // the rows have new places
  }
  return cache.visible;
}

void draw_list_area(SharedState& state, App& app, const Palette& palette, const ImRect& area) {
  const Vault& vault = *state.vault;
  const double unix_now = app.unix_clock ? app.unix_clock() : now_unix_seconds();
  CodesCache& cache = codes_cache_for(app, vault);
  const VisibleList& visible = cached_visible_list(cache, search_query_of(app.search_query));
  const std::size_t n = visible.order.size();

  // The Menu key or Shift+F10 opens a row's context menu, as a secondary click does.
  const bool menu_key = !app.sheet && take_context_menu_key();

  ImGui::SetCursorScreenPos(area.Min);
  ImGui::BeginChild("##codes-list", area.GetSize(), false, ImGuiWindowFlags_NavFlattened);
  ImGuiWindow* list_window = ImGui::GetCurrentWindow();
  drawn_list_window_id = list_window->ID;

  // The keys that move the current row, and Enter, belong to the list (never while a code sheet or a row's
  // menu is open: the menu's items take them then). Enter on another widget that shows the keyboard focus
  // (a button reached with Tab) activates that widget instead; on a row it is the list's. Home and End
  // belong to a field being edited.
  if (!app.sheet && !popup_menu_open()) {
    const bool keyboard_in_list = keyboard_in_codes_list();
    const bool editing = text_field_active();
    const float pitch = code_row_pitch();
    const ListKeys keys{.down = key_pressed(ImGuiKey_DownArrow, true),
                        .up = key_pressed(ImGuiKey_UpArrow, true),
                        .home = !editing && key_pressed(ImGuiKey_Home, false),
                        .end = !editing && key_pressed(ImGuiKey_End, false),
                        .page_up = key_pressed(ImGuiKey_PageUp, true),
                        .page_down = key_pressed(ImGuiKey_PageDown, true),
                        .enter = enter_pressed() && (keyboard_in_list || !enter_goes_to_focused_widget())};
    const auto page = static_cast<std::size_t>(std::max(1.0f, std::floor(area.GetHeight() / pitch)));
    const ListKeyResult r = list_keys(visible.order, app.selected, keys, app.search_query, page);
    app.selected = r.selected;
    app.selection_moved = r.moved;
    // A key that moved the current row brings the keyboard into the list, unless a field is being edited
    // or a widget other than the search field (a button reached with Tab) shows the focus: Enter then
    // copies the row without the search field taking it as the start of its editing, and Home and End
    // stay the list's.
    const std::optional<std::size_t> current = current_place(visible, app);
    if (r.moved && current && !keyboard_in_list && !editing &&
        (shown_keyboard_focus() == 0 || search_field_has_keyboard_focus()))
      bring_keyboard_to_row(list_window, code_row_id(entry_at(visible, *current)->texts));
    if (r.copy) {
      const Account& account = vault.accounts.at(*r.copy);
      const std::string& code = current_code(cache.codes[*r.copy], account, whole_seconds(unix_now));
      if (!code.empty()) copy_code(app, *r.copy, code, state);
    }
  } else if (n == 0) {
    app.selected.reset();
  }

  if (vault.accounts.empty()) {
    draw_empty_state(palette, app, area.GetHeight());
  } else if (n == 0) {
    draw_no_match_hint(palette, app.search_query);
  } else {
    ListResult rows;
    {
      // The list tells a screen reader how many rows it holds, and each row its place, as it draws only some.
      a11y::Container list(ImGui::GetID("codes"), AccessibleRole::List, "Códigos", 0, static_cast<std::uint32_t>(n));
      list.place(area.Min.x, area.Min.y, area.GetWidth(), area.GetHeight());
      rows = draw_codes_list(visible, cache, palette, app, unix_now, current_place(visible, app), menu_key);
    }
    // The row that Tab or a screen reader brought the focus to is the current row.
    if (rows.focus_arrived) app.selected = rows.focus_arrived;
    if (rows.action) carry_out(*rows.action, state, app);
    keep_keyboard_on_current_row(list_window, visible, current_place(visible, app));
  }
  floating_scroll_bar(palette);
  ImGui::EndChild();
}

}  // namespace brenlow
