/*
 * Unit tests for the codes list and the pieces around it. They cover how entries are sorted and
 * searched, how list keys move the selection and pick a code to copy, and how a row's timing,
 * texts and cached code are derived. They also cover the sync status strip and how an edit's
 * result reaches the shared state. The sorting, search and key tests build plain account maps with
 * the helpers below. The edit tests run against an unlocked vault over an in-memory store, and
 * count the SyncSoon commands the App sends.
 */
#include "ui/codes_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/seal.hpp"
#include "core/vault.hpp"
#include "ui/code_row.hpp"
#include "ui/status_strip.hpp"
#include "ui/vault_edits.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// The default id is a fresh v4 uuid on each call, so accounts built without an explicit id never
// collide as map keys.
Account account(std::string issuer, std::string label, bool favorite = false, Uuid id = new_uuid_v4()) {
  Account a;
  a.account_id = id;
  a.issuer = std::move(issuer);
  a.label = std::move(label);
  a.favorite = favorite;
  return a;
}

// Joins issuer and label with "/", so an empty label leaves a trailing slash, as in "Ácme/".
std::vector<std::string> titles(const std::vector<const ListEntry*>& entries) {
  std::vector<std::string> out;
  for (const ListEntry* e : entries) out.push_back(e->account->issuer + "/" + e->account->label);
  return out;
}

// The fold expression emplaces each account under its own id. With a repeated id, emplace keeps
// the first account and drops the later one.
template <class... A>
std::map<Uuid, Account> vault_of(A&&... accounts) {
  std::map<Uuid, Account> m;
  (m.emplace(accounts.account_id, std::move(accounts)), ...);
  return m;
}

// Folding makes "Ácme" sort as "acme", ahead of both "conta" entries. Reading digit runs as
// numbers puts "conta 9" (9) before "Conta 10" (10), although the text "1" sorts before "9".
TEST(CodesList, NaturalOrderFoldsCaseAndAccentsAndReadsDigitRunsAsNumbers) {
  const auto accounts = vault_of(account("Conta 10", ""), account("conta 9", ""), account("Ácme", ""));
  const auto entries = ordered_entries(accounts);
  const VisibleList v = visible_list(entries, "");
  EXPECT_EQ(titles(v.others), (std::vector<std::string>{"Ácme/", "conta 9/", "Conta 10/"}));
}

// The two accounts fold to the same issuer and label, so only the id can order them. The loop
// checks that repeated calls keep putting the low id first, whichever order the map was filled in.
TEST(CodesList, EqualNamesKeepAFixedOrderByAccountId) {
  const Uuid low = *parse_uuid("00000000-0000-4000-8000-000000000001");
  const Uuid high = *parse_uuid("ffffffff-0000-4000-8000-000000000001");
  const auto accounts = vault_of(account("Banco", "ana", false, high), account("Banco", "ana", false, low));
  for (int frame = 0; frame < 3; ++frame) {
    const auto entries = ordered_entries(accounts);
    EXPECT_EQ(entries[0].account_id, low);
    EXPECT_EQ(entries[1].account_id, high);
  }
}

// The list kept across edits is the list sorted anew: entries renamed, added, deleted or only marked keep
// the order that ordered_entries gives, and every entry points at the vault's entry.
TEST(CodesList, AnEditedVaultsListIsTheOneSortedAnew) {
  const Uuid low = *parse_uuid("00000000-0000-4000-8000-000000000001");
  const Uuid high = *parse_uuid("ffffffff-0000-4000-8000-000000000001");
  // Builds a fresh vault for each row. It has an equal-name pair, names whose digit runs need
  // numeric order, a favourite, a label-only entry, and 40 generated services, of which every
  // third (i = 0, 3, 6, …) has no label.
  const auto start = [&] {
    auto accounts = vault_of(account("Banco", "ana", false, high), account("Banco", "ana", false, low),
                             account("Conta 10", ""), account("conta 9", "x"), account("Ácme", "ops"),
                             account("Zeta", "", true), account("", "só rótulo"));
    for (int i = 0; i < 40; ++i) {
      Account a = account("Serviço " + std::to_string(i), i % 3 == 0 ? "" : "pessoa");
      accounts.emplace(a.account_id, std::move(a));
    }
    return accounts;
  };
  // Returns the first account whose issuer matches exactly. The issuer must be present in the map,
  // as find_if's result is dereferenced unchecked.
  const auto named = [](std::map<Uuid, Account>& accounts, std::string_view issuer) -> Account& {
    return std::ranges::find_if(accounts, [&](const auto& item) { return item.second.issuer == issuer; })->second;
  };
  struct Row {
    const char* name;
    std::function<void(std::map<Uuid, Account>&)> edit;
  };
  const Row rows[] = {
      {"nothing changed", [](auto&) {}},
      {"marked as favourite", [&](auto& a) { named(a, "Conta 10").favorite = true; }},
      {"renamed to the front", [&](auto& a) { named(a, "Zeta").issuer = "aaa"; }},
      {"renamed to the end", [&](auto& a) { named(a, "Ácme").issuer = "Zzz"; }},
      {"label renamed beside an equal name", [&](auto& a) { a.at(high).label = "Ana"; }},
      {"renamed to an equal name: the id decides", [&](auto& a) {
         // Gives Zeta the same issuer and label as the two "Banco"/"ana" entries, so three equal
         // names must be ordered by id alone.
         Account& zeta = named(a, "Zeta");
         zeta.issuer = "Banco";
         zeta.label = "ana";
       }},
      {"digits renamed", [&](auto& a) { named(a, "Serviço 3").issuer = "Serviço 30"; }},
      {"deleted", [&](auto& a) { a.erase(a.find(low)); }},
      {"added", [](auto& a) {
         // The new issuer sorts between "Conta 10" and "conta 9" only if digit runs are compared
         // as numbers.
         Account n = account("Conta 2", "");
         a.emplace(n.account_id, std::move(n));
       }},
      {"many added, renamed and deleted", [](auto& a) {
         // The 60 names are added from "Novo 60" down to "Novo 1", the reverse of their sorted
         // order.
         for (int i = 0; i < 60; ++i) {
           Account n = account("Novo " + std::to_string(60 - i), "");
           a.emplace(n.account_id, std::move(n));
         }
         int i = 0;
         // Positions count in map order, which is id order, so which entries go depends on the
         // random ids. The entry at every fifth position is erased, and of the rest, every seventh
         // position gets " b" added to its label.
         for (auto it = a.begin(); it != a.end(); ++i) {
           if (i % 5 == 0) {
             it = a.erase(it);
           } else {
             if (i % 7 == 0) it->second.label += " b";
             ++it;
           }
         }
       }},
      {"every entry gone", [](auto& a) { a.clear(); }},
      {"the same entries in new places (a replay)", [](auto& a) {
         // Moving every entry into a new map and back puts each Account at a new address. Any
         // ListEntry pointer still aimed at the old nodes then fails the check at the end.
         std::map<Uuid, Account> moved;
         for (auto& [id, entry] : a) moved.emplace(id, std::move(entry));
         a = std::move(moved);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<Uuid, Account> accounts = start();
    // The list is taken before the edit, then updated in place. The result must equal a list built
    // from scratch out of the edited vault.
    std::vector<ListEntry> entries = ordered_entries(accounts);
    row.edit(accounts);
    update_ordered_entries(entries, accounts);
    const std::vector<ListEntry> sorted = ordered_entries(accounts);
    ASSERT_EQ(entries.size(), sorted.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i].account_id, sorted[i].account_id);
      // Comparing addresses, not contents, shows each entry refers to the element that lives in
      // the vault now.
      EXPECT_EQ(entries[i].account, &accounts.at(entries[i].account_id)) << "points into the vault";
      EXPECT_EQ(entries[i].folded_issuer, sorted[i].folded_issuer);
      EXPECT_EQ(entries[i].folded_label, sorted[i].folded_label);
      EXPECT_EQ(entries[i].texts.title, sorted[i].texts.title);
      EXPECT_EQ(entries[i].texts.subtitle, sorted[i].texts.subtitle);
      EXPECT_EQ(entries[i].texts.monogram, sorted[i].texts.monogram);
      EXPECT_EQ(entries[i].texts.accessible_title, sorted[i].texts.accessible_title);
    }
  }
}

// The raw text passes through search_query_of before matching. A row matches when the folded query
// is a substring of the folded issuer or the folded label.
TEST(CodesList, SearchIsTrimmedFoldedAndMatchesIssuerOrLabel) {
  const auto accounts = vault_of(account("ACME Corp", "ops"), account("Outro", "joana@acme.com"), account("Banco", "ana"));
  const auto entries = ordered_entries(accounts);
  struct Row {
    const char* name;
    const char* search;
    std::vector<std::string> found;
  };
  const Row rows[] = {
      {"trimmed and folded", "  acme ", {"ACME Corp/ops", "Outro/joana@acme.com"}},
      {"substring across a space", "me co", {"ACME Corp/ops"}},
      {"label only", "joana", {"Outro/joana@acme.com"}},
      {"accents folded", "BÂNCO", {"Banco/ana"}},
      {"nothing", "xyz", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "me co" only matches "acme corp", where the space falls inside the substring. "BÂNCO"
    // matches "Banco" once both sides are folded.
    EXPECT_EQ(titles(visible_list(entries, search_query_of(row.search)).others), row.found);
  }
}

// Favourites form their own group sorted the same way (Beta before Zeta). The combined order lists
// favourites first, so the one non-favourite sits at index 2.
TEST(CodesList, FavouritesComeFirstInTheirOwnOrder) {
  const auto accounts = vault_of(account("Zeta", "", true), account("Alfa", ""), account("Beta", "", true));
  const auto entries = ordered_entries(accounts);
  const VisibleList v = visible_list(entries, "");
  EXPECT_EQ(titles(v.favorites), (std::vector<std::string>{"Beta/", "Zeta/"}));
  EXPECT_EQ(titles(v.others), (std::vector<std::string>{"Alfa/"}));
  ASSERT_EQ(v.order.size(), 3u);
  EXPECT_EQ(v.order[0], v.favorites[0]->account_id);
  EXPECT_EQ(v.order[2], v.others[0]->account_id);
}

TEST(CodesList, KeysMoveTheSelectionAndEnterCopies) {
  // hidden is never put in any visible list. It stands for a selection that a search has filtered
  // out.
  const Uuid a = new_uuid_v4(), b = new_uuid_v4(), c = new_uuid_v4(), hidden = new_uuid_v4();
  const std::vector<Uuid> three{a, b, c};
  struct Row {
    const char* name;
    std::vector<Uuid> visible;
    std::optional<Uuid> selected;
    ListKeys keys;
    std::string search;
    std::optional<Uuid> after;
    std::optional<Uuid> copy;
    // The page size in rows for Page Up and Page Down. With a page of 2, Page Down from a (index
    // 0) reaches c (index 2). With no selection it lands on b, the last row of the first page
    // (index 1). With a page of 5 both keys stop at the list's ends.
    std::size_t page = 1;
  };
  const Row rows[] = {
      {"down with no selection selects the first", three, std::nullopt, {.down = true}, "", a, std::nullopt},
      {"down on the last stays", three, c, {.down = true}, "", c, std::nullopt},
      {"up on the first stays", three, a, {.up = true}, "", a, std::nullopt},
      {"up and down: up decides", three, b, {.down = true, .up = true}, "", a, std::nullopt},
      {"enter copies the selection", three, b, {.enter = true}, "", b, b},
      {"enter with one row copies it without selecting", {a}, std::nullopt, {.enter = true}, "", std::nullopt, a},
      {"enter with three rows and no search copies nothing", three, std::nullopt, {.enter = true}, "", std::nullopt,
       std::nullopt},
      {"enter with a search copies the first row", three, std::nullopt, {.enter = true}, "g", std::nullopt, a},
      {"a search of spaces counts", three, std::nullopt, {.enter = true}, "  ", std::nullopt, a},
      {"a hidden selection is not copied", three, hidden, {.enter = true}, "", hidden, std::nullopt},
      {"down from a hidden selection selects the first", three, hidden, {.down = true}, "", a, std::nullopt},
      {"nothing visible clears the selection", {}, a, {.enter = true}, "x", std::nullopt, std::nullopt},
      {"home selects the first", three, c, {.home = true}, "", a, std::nullopt},
      {"end selects the last", three, std::nullopt, {.end = true}, "", c, std::nullopt},
      {"page down moves by a page", three, a, {.page_down = true}, "", c, std::nullopt, 2},
      {"page down stops at the last", three, b, {.page_down = true}, "", c, std::nullopt, 5},
      {"page down with no selection selects the page's last", three, std::nullopt, {.page_down = true}, "", b,
       std::nullopt, 2},
      {"page up moves back by a page", three, c, {.page_up = true}, "", b, std::nullopt, 1},
      {"page up stops at the first", three, b, {.page_up = true}, "", a, std::nullopt, 5},
      {"enter copies the row the keys moved to", three, a, {.end = true, .enter = true}, "", c, c},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Holds the rule that Enter with no selection copies the first row only when there is one
    // visible row or a non-empty search, even one of spaces. Enter copies only a selection that is
    // visible.
    const ListKeyResult r = list_keys(row.visible, row.selected, row.keys, row.search, row.page);
    EXPECT_EQ(r.selected, row.after);
    EXPECT_EQ(r.copy, row.copy);
    // Movement is reported whenever a movement key is pressed and any row is visible, even when
    // the selection stays put, as with Down on the last row.
    const bool moving = row.keys.down || row.keys.up || row.keys.home || row.keys.end || row.keys.page_up ||
                        row.keys.page_down;
    EXPECT_EQ(r.moved, moving && !row.visible.empty());
  }
}

TEST(CodeRow, TimingAtTheEdgesOfThePeriod) {
  // 1000.3 s into the clock is 10.3 s into a 30 s period (990 = 33 × 30), leaving 19.7 s. The
  // tooltip shows 20 and the ring fills 19.7/30 of the way.
  const RowTiming t = row_timing(1000.3, 30);
  EXPECT_NEAR(t.remaining, 19.7, 1e-9);
  EXPECT_EQ(t.tooltip_seconds, 20);
  EXPECT_NEAR(t.ring, 19.7 / 30.0, 1e-6);
  EXPECT_FALSE(t.urgent);
  // At 25.0 s exactly 5 s remain and the row is urgent. At 24.99 s, 5.01 s remain and it is not,
  // so the bound is inclusive.
  EXPECT_TRUE(row_timing(25.0, 30).urgent) << "exactly 5 s left";
  EXPECT_FALSE(row_timing(24.99, 30).urgent) << "5.01 s left";
  EXPECT_EQ(row_tooltip(20), "Clique para copiar · troca em 20 s");
  // whole_seconds maps NaN to 0 and saturates values past the int64 range at its maximum. It drops
  // the fraction of ordinary values, so 1000.9 gives 1000.
  EXPECT_EQ(whole_seconds(std::nan("")), 0);
  EXPECT_EQ(whole_seconds(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(whole_seconds(1000.9), 1000);
}

TEST(CodeRow, CopiedMarkLastsUnderOnePointFourSeconds) {
  const Uuid id = new_uuid_v4();
  const SteadyTime now = std::chrono::steady_clock::now();
  // The mark shows only for the same account and only while less than 1400 ms have passed. At 1390
  // ms it shows, at 1400 ms it has gone.
  EXPECT_TRUE(shows_copied_mark(std::make_pair(id, now - 1390ms), id, now));
  EXPECT_FALSE(shows_copied_mark(std::make_pair(id, now - 1400ms), id, now));
  EXPECT_FALSE(shows_copied_mark(std::make_pair(new_uuid_v4(), now), id, now)) << "another account's copy";
  EXPECT_FALSE(shows_copied_mark(std::nullopt, id, now));
}

TEST(CodeRow, MonogramTitleAndAccessibleText) {
  struct Row {
    const char* name;
    const char* issuer;
    const char* label;
    const char* monogram;
    const char* title;
    const char* subtitle;
    const char* spoken;
  };
  const Row rows[] = {
      {"issuer and label", "Banco", "ana", "B", "Banco", "ana", "Banco (ana): 123 456. Clique para copiar."},
      {"label only", "", "pessoal", "P", "pessoal", "", "pessoal: 123 456. Clique para copiar."},
      {"issuer only", "Banco", "", "B", "Banco", "", "Banco: 123 456. Clique para copiar."},
      {"no letters", "--", "*", "\u2022", "--", "*", "-- (*): 123 456. Clique para copiar."},
      {"full upper-case mapping", "\u00dfeta", "", "SS", "\u00dfeta", "", "\u00dfeta: 123 456. Clique para copiar."},
      {"digit after spaces", "  9lives", "", "9", "  9lives", "", "  9lives: 123 456. Clique para copiar."},
      {"both empty", "", "", "\u2022", "", "", ": 123 456. Clique para copiar."},
  };
  // The title falls back to the label when the issuer is empty, and the subtitle is then empty.
  // The monogram is the first letter or digit after any spaces, upper-cased by the full mapping
  // ("ß" becomes "SS"). With none, a fixed mark is used. The spoken text is the title, the
  // subtitle in parentheses when present, and the code grouped as "123 456".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Account a = account(row.issuer, row.label);
    const RowTexts t = row_texts(a);
    EXPECT_EQ(t.monogram, row.monogram);
    EXPECT_EQ(t.title, row.title);
    EXPECT_EQ(t.subtitle, row.subtitle);
    EXPECT_EQ(code_row_label(t.accessible_title, "123456"), row.spoken);
  }
  // Eight digits split into two groups of four. An empty code shows as a dash.
  EXPECT_EQ(grouped_code("12345678"), "1234 5678");
  EXPECT_EQ(grouped_code(""), "\u2014") << "no code: a dash";
}

TEST(CodeRow, ACodeIsComputedOncePerPeriodAndAgainWhenTheEntryChanges) {
  Account a = account("GitHub", "");
  a.secret = SecretBytes(std::string_view("12345678901234567890"));
  CodeSlot slot;
  const std::string first = current_code(slot, a, 59);  // RFC 6238 time 59, SHA-1
  EXPECT_EQ(first, "287082");
  const std::int64_t counter = slot.counter;
  // 40 falls in the same period as 59, so the slot's counter is unchanged and the cached code is
  // returned. 60 starts the next period, which gives a different code.
  EXPECT_EQ(current_code(slot, a, 40), first);
  EXPECT_EQ(slot.counter, counter) << "same period: kept";
  EXPECT_NE(current_code(slot, a, 60), first);
  a.digits = 8;
  // Changing the digit count invalidates the cache even within the same period.
  EXPECT_EQ(current_code(slot, a, 59), "94287082") << "a changed entry is computed again";
  a.digits = 11;  // no code for this entry
  EXPECT_EQ(current_code(slot, a, 59), "") << "shown as a dash, never copied";
}

// The pending count is spoken only while offline with something pending, using "alteração" for one
// and "alterações" otherwise. Each state also carries its own tone.
TEST(StatusStrip, SixStatesWithSingularAndPlural) {
  struct Row {
    const char* name;
    SyncStatus status;
    std::uint64_t pending;
    const char* text;
    StatusLine::Tone tone;
  };
  const Row rows[] = {
      {"synced", SyncStatus::Synced, 0, "Sincronizado", StatusLine::Tone::Text3},
      {"syncing", SyncStatus::Syncing, 3, "Sincronizando…", StatusLine::Tone::Text3},
      {"offline, nothing pending", SyncStatus::Offline, 0, "Offline", StatusLine::Tone::Text3},
      {"offline, one", SyncStatus::Offline, 1, "Offline · 1 alteração pendente", StatusLine::Tone::Text2},
      {"offline, two", SyncStatus::Offline, 2, "Offline · 2 alterações pendentes", StatusLine::Tone::Text2},
      {"session expired", SyncStatus::SessionExpired, 0, "Sessão expirada", StatusLine::Tone::Accent},
      {"error", SyncStatus::Error, 0, "Erro ao sincronizar", StatusLine::Tone::Danger},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const StatusLine line = status_line(row.status, row.pending);
    EXPECT_EQ(line.text, row.text);
    EXPECT_EQ(line.tone, row.tone);
  }
  // With a vault, Synced and Syncing show the code count with singular or plural. A null vault
  // gives no action, Offline and Error offer a retry, and an expired session offers to sign in
  // again.
  Vault one;
  one.accounts.emplace(new_uuid_v4(), account("a", ""));
  Vault none;
  EXPECT_EQ(status_action(SyncStatus::Synced, &one).text, "1 código");
  EXPECT_EQ(status_action(SyncStatus::Syncing, &none).text, "0 códigos");
  EXPECT_EQ(status_action(SyncStatus::Synced, nullptr).kind, StatusAction::Kind::None);
  EXPECT_EQ(status_action(SyncStatus::Offline, &one).text, "Tentar de novo");
  EXPECT_EQ(status_action(SyncStatus::Error, &one).kind, StatusAction::Kind::Retry);
  EXPECT_EQ(status_action(SyncStatus::SessionExpired, &one).text, "Entrar novamente");
}

// A shared state with an unlocked vault over an in-memory store, and the App's command channel.
NewAccount github() {
  NewAccount n;
  n.issuer = "GitHub";
  n.secret = SecretBytes(std::string_view("0123456789"));
  return n;
}

// The App sends commands through the channel's sender, and the test keeps the receiver to inspect
// them. The vault is created with a new id and a random key over an empty in-memory store.
struct EditFixture {
  App app;
  SharedStateHandle shared = make_shared_state(Settings{});
  std::pair<CommandSender, CommandReceiver> channel = make_command_channel();
  CommandReceiver& commands = channel.second;
  EditFixture() {
    app.commands = channel.first;
    auto state = shared->lock();
    state->store = std::make_shared<VaultStore>();
    state->vault = std::make_shared<Vault>(state->store, new_uuid_v4(), random_key());
  }
  // Draining the channel means each call counts only the SyncSoon commands sent since the previous
  // call. Other commands are consumed and ignored.
  int sync_soon_sent() {
    int n = 0;
    while (auto c = commands.try_receive()) n += std::holds_alternative<Command::SyncSoon>(c->value) ? 1 : 0;
    return n;
  }
};

TEST(EditResult, ErrorsPostTheirToastAndSendNothing) {
  EditFixture f;
  auto state = f.shared->lock();
  state->sync_status = SyncStatus::Synced;
  // Each error maps to its own toast text. It leaves the sync status as it was and asks for no
  // sync.
  apply_edit_result(f.app, *state, EditError::Storage);
  ASSERT_TRUE(state->toast);
  EXPECT_EQ(state->toast->text, "Não foi possível salvar. Tente de novo.");
  apply_edit_result(f.app, *state, EditError::NotFound);
  EXPECT_EQ(state->toast->text, "Este código não existe mais.");
  EXPECT_EQ(state->sync_status, SyncStatus::Synced);
  EXPECT_EQ(f.sync_soon_sent(), 0);
  state->toast.reset();
  apply_edit_result(f.app, *state, NothingToReport{});
  EXPECT_FALSE(state->toast);
  EXPECT_EQ(f.sync_soon_sent(), 0);
}

TEST(EditResult, SuccessRecountsPendingRowsAndAsksForASync) {
  EditFixture f;
  auto state = f.shared->lock();
  const auto id = add_account(*state->vault, github());
  ASSERT_TRUE(id);
  // The add and the favourite edit leave two rows pending, so a Synced status turns into Syncing.
  apply_edit_result(f.app, *state, edit_outcome(set_favorite(*state->vault, *id, true), "Adicionado aos favoritos."));
  EXPECT_EQ(state->sync_status, SyncStatus::Syncing) << "synced with rows pending";
  EXPECT_EQ(state->pending_count, 2u);
  ASSERT_TRUE(state->toast);
  EXPECT_EQ(state->toast->text, "Adicionado aos favoritos.");
  EXPECT_EQ(f.sync_soon_sent(), 1);

  state->sync_status = SyncStatus::Error;
  state->toast.reset();
  // A success with no text still asks for one sync but posts no toast. The Error status stays,
  // since only a sync round clears it.
  apply_edit_result(f.app, *state, EditSucceeded{});
  EXPECT_EQ(state->sync_status, SyncStatus::Error) << "only a sync round clears an error";
  EXPECT_FALSE(state->toast) << "no text, no toast";
  EXPECT_EQ(f.sync_soon_sent(), 1);
}

// Sign-out wiped the store while an edit was on its way to it: the edit ends without a word (no toast, no
// sync asked for) and changes nothing, as the account's data is gone.
TEST(EditResult, AnEditOfAWipedStoreEndsWithoutAWord) {
  EditFixture f;
  auto state = f.shared->lock();
  const auto id = add_account(*state->vault, github());
  ASSERT_TRUE(id);
  // The store is wiped after the account was added, so the edit that follows targets data that is
  // gone.
  ASSERT_TRUE(wipe_store(*state->store));
  const auto ticket = start_vault_edit(f.app, *state, favorite_event(*state->vault, *id, true), "Adicionado aos favoritos.");
  ASSERT_TRUE(ticket);
  // Finishing drains edits_in_flight. The ticket then has no outcome to return, no toast or sync
  // follows, and the vault's favourite flag stays false.
  finish_vault_edits(f.app, *state);
  EXPECT_TRUE(f.app.edits_in_flight.empty());
  EXPECT_FALSE(edit_end(f.app, *ticket)) << "no sheet waits for it";
  EXPECT_FALSE(state->toast);
  EXPECT_EQ(f.sync_soon_sent(), 0);
  EXPECT_FALSE(state->vault->accounts.at(*id).favorite);
}

TEST(EditResult, StatusAfterAnEdit) {
  // Synced becomes Syncing when rows are pending. Offline stays Offline until nothing is pending,
  // then becomes Synced. An expired session is kept even with nothing pending.
  EXPECT_EQ(status_after_edit(SyncStatus::Synced, 0), SyncStatus::Synced);
  EXPECT_EQ(status_after_edit(SyncStatus::Synced, 1), SyncStatus::Syncing);
  EXPECT_EQ(status_after_edit(SyncStatus::Offline, 2), SyncStatus::Offline);
  EXPECT_EQ(status_after_edit(SyncStatus::Offline, 0), SyncStatus::Synced);
  EXPECT_EQ(status_after_edit(SyncStatus::SessionExpired, 0), SyncStatus::SessionExpired);
}

}  // namespace
}  // namespace brenlow
