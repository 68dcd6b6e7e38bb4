/*
 * Reads import texts into the add sheet's session and turns that session into what the sheet
 * shows. import_any_texts counts the session's distinct secrets and reads each text through
 * read_import_text. It keeps new singles and unseen batch indexes while they fit under
 * max_import_candidates. It then sets a status message and either pending_single or review_rows
 * built from unique_candidates. Secrets are compared by their bytes through span views, so the
 * accounts must stay in place while the sets over them are used.
 */
#include "core/import/import_session.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "core/events.hpp"
#include "core/import/otpauth_link.hpp"
#include "core/import/unicode.hpp"
#include "core/vault.hpp"

namespace brenlow {
namespace {

bool same_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return std::ranges::equal(a, b);
}

// Orders secrets by their bytes; views into the session's own accounts.
struct SecretLess {
    bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const noexcept {
        return std::ranges::lexicographical_compare(a, b);
    }
};

}  // namespace

std::optional<std::string_view> import_refusal(const NewAccount& account) {
    if (!validate_account_fields(account.issuer, account.label, account.domains)) return name_too_long_reason;
    // Measures the added event that a copy of the code, under a default Uuid, would seal to, and
    // compares it with kMaxSealedEventBytes.
    if (sealed_event_size(clone_account(Uuid{}, account)) > kMaxSealedEventBytes) return too_large_for_vault_reason;
    return std::nullopt;
}

std::size_t importable_count(std::span<const ImportRow> rows) noexcept {
    return static_cast<std::size_t>(
        std::ranges::count_if(rows, [](const ImportRow& row) { return row.selected && row_switchable(row); }));
}

std::vector<std::string_view> clipboard_link_texts(std::string_view text) {
    std::vector<std::string_view> links;
    for (std::string_view piece : split_white_space(text)) {
        if (starts_with_ascii_nocase(piece, "otpauth")) links.push_back(piece);
    }
    // With zero or several links the split pieces are returned; only a lone link gets the rest of
    // its line.
    if (links.size() != 1) return links;
    // A single link is not split: its label and issuer may hold spaces that nobody encoded.
    std::string_view link = text.substr(static_cast<std::size_t>(links.front().data() - text.data()));
    // Cuts at the first CR or LF so that a following line is not taken into the link.
    link = link.substr(0, link.find_first_of("\r\n"));
    return {trim_white_space(link)};
}

std::vector<NewAccount> unique_candidates(const ImportSession& session) {
    std::vector<NewAccount> candidates;
    std::set<std::span<const std::uint8_t>, SecretLess> seen;
    const auto offer = [&](const NewAccount& account) {
        // The first offer of a secret wins: batches are offered before singles, so a batch's copy
        // is kept over a single with the same bytes.
        if (seen.insert(account.secret.span()).second) candidates.push_back(account.clone());
    };
    for (const auto& [index, batch] : session.batches) {
        for (const NewAccount& account : batch.accounts) offer(account);
    }
    for (const NewAccount& account : session.singles) offer(account);
    return candidates;
}

namespace {

template <class Text>
void import_any_texts(AddSheet& sheet, std::span<const std::span<const std::uint8_t>> vault_secrets,
                      std::span<const Text> texts, std::string_view default_message) {
    ImportSession& session = sheet.import_session;
    sheet.status_message.reset();
    // With no texts, only the default message is set; last_error and the session stay as they
    // were.
    if (texts.empty()) {
        sheet.status_message = std::string(default_message);
        return;
    }
    // Reset only once there are texts, so last_error holds the last failure of this call.
    session.last_error.reset();
    std::uint64_t found = 0;
    bool too_many = false;
    // The distinct secrets of the session, to keep it within max_import_candidates: views into the
    // accounts, whose secrets keep their buffers when the accounts move into the session (copies would go
    // back to the heap unwiped).
    std::set<std::span<const std::uint8_t>, SecretLess> distinct;
    const auto count = [&](const NewAccount& account) { distinct.insert(account.secret.span()); };
    for (const auto& [index, batch] : session.batches) std::ranges::for_each(batch.accounts, count);
    std::ranges::for_each(session.singles, count);
    // Whether `accounts` fit beside the codes already there; if so they are counted in (they are moved
    // into the session right after).
    const auto fit = [&](std::span<const NewAccount> accounts) {
        std::set<std::span<const std::uint8_t>, SecretLess> fresh;
        for (const NewAccount& account : accounts) {
            if (!distinct.contains(account.secret.span())) fresh.insert(account.secret.span());
            if (distinct.size() + fresh.size() > max_import_candidates) return false;
        }
        distinct.merge(fresh);
        return true;
    };

    for (const Text& text : texts) {
        TextOutcome outcome = read_import_text(text);
        if (auto* failure = std::get_if<ImportFailure>(&outcome)) {
            session.last_error = std::move(failure->message);
        } else if (auto* single = std::get_if<NewAccount>(&outcome)) {
            const bool known = std::ranges::any_of(session.singles, [&](const NewAccount& account) {
                return same_secret(account.secret.span(), single->secret.span());
            });
            // A secret already among the singles is skipped without being counted; one that only a
            // batch holds is still added, and unique_candidates drops it later.
            if (known) continue;
            if (!fit(std::span(single, 1))) {
                too_many = true;
                continue;
            }
            session.singles.push_back(std::move(*single));
            ++found;
        } else {
            auto& batch = std::get<MigrationBatch>(outcome);
            const std::uint64_t index = batch.batch_index;
            const std::uint64_t entries = batch.accounts.size();
            // A batch index already read is skipped whole, even when this reading differs.
            if (session.batches.contains(index)) continue;
            if (!fit(batch.accounts)) {
                too_many = true;
                continue;
            }
            session.batches.emplace(index, std::move(batch));
            // Counts the batch's entries, repeats included, so found only tells whether this call
            // added anything.
            found += entries;
        }
    }

    // With nothing in the session at all, the limit message wins over the last failure, which wins
    // over the default message.
    if (session.singles.empty() && session.batches.empty()) {
        sheet.status_message =
            too_many ? std::string(too_many_codes_message) : session.last_error.value_or(std::string(default_message));
        return;
    }
    // A failure is shown only when nothing new was added; the limit message then replaces it.
    if (found == 0 && session.last_error) sheet.status_message = *session.last_error;
    if (too_many) sheet.status_message = std::string(too_many_codes_message);

    std::vector<NewAccount> candidates = unique_candidates(session);
    // One candidate and no batch goes straight to the form; a lone code read from an export batch
    // still goes to the review rows.
    if (candidates.size() == 1 && session.batches.empty()) {
        sheet.issuer_text = candidates.front().issuer;
        sheet.label_text = candidates.front().label;
        sheet.sites_text.clear();
        sheet.pending_single = std::move(candidates.front());
        return;
    }
    // Looked up by secret: a review holds up to max_import_candidates rows, read again with every scan.
    const std::set<std::span<const std::uint8_t>, SecretLess> in_vault(vault_secrets.begin(), vault_secrets.end());
    std::map<std::span<const std::uint8_t>, bool, SecretLess> listed;  // the switches of the rows shown now
    if (sheet.review_rows) {
        for (const ImportRow& row : *sheet.review_rows) listed.emplace(row.account.secret.span(), row.selected);
    }
    std::vector<ImportRow> rows;
    rows.reserve(candidates.size());
    for (NewAccount& candidate : candidates) {
        ImportRow row;
        row.exists = in_vault.contains(candidate.secret.span());
        if (auto reason = import_refusal(candidate)) row.refused = std::string(*reason);
        row.selected = !row.exists && row_switchable(row);
        // A delayed scan or a second paste must not undo the switches the person already set.
        if (const auto it = listed.find(candidate.secret.span()); row_switchable(row) && it != listed.end()) {
            row.selected = it->second;
        }
        row.account = std::move(candidate);
        rows.push_back(std::move(row));
    }
    // The rows are rebuilt from the whole session on each call, so rows from earlier calls stay
    // listed.
    sheet.review_rows = std::move(rows);
}

}  // namespace

void import_texts(AddSheet& sheet, std::span<const std::span<const std::uint8_t>> vault_secrets,
                  std::span<const std::string> texts, std::string_view default_message) {
    import_any_texts(sheet, vault_secrets, texts, default_message);
}

void import_texts(AddSheet& sheet, std::span<const std::span<const std::uint8_t>> vault_secrets,
                  std::span<const std::string_view> texts, std::string_view default_message) {
    import_any_texts(sheet, vault_secrets, texts, default_message);
}

}  // namespace brenlow
