/*
 * Tests the add sheet's import flow. import_texts reads a list of texts (single links or export
 * QRs) into the sheet's ImportSession. It then either fills the confirm step for one single code
 * (pending_single plus the issuer and label fields) or builds review rows, marking each row
 * against the vault secrets it is given. Calls add to the same session, so several tests feed it
 * more than once and check what is kept, which switches survive, how duplicates collapse, which
 * message shows and when, and the 10,000-code limit. Helpers for clipboard and pasted text,
 * refusal reasons, importable counts and unique candidates are checked alongside.
 */
#include "core/import/import_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/import/otpauth_link.hpp"
#include "core/import/unicode.hpp"
#include "core/import/proto_builder.hpp"
#include "support/released_block.hpp"

namespace brenlow {
namespace {

using test::batch_fields;
using test::Entry;
using test::entry_field;
using test::export_link;

// The message the sheet shows for a call with no texts.
constexpr std::string_view default_message = "Nada encontrado.";

// Secrets "foobar", "fooba" and "foob" (RFC 4648 section 10).
const std::string link_a = "otpauth://totp/Acme:alice?secret=MZXW6YTBOI";
const std::string link_b = "otpauth://totp/Beta:bob?secret=MZXW6YTB";
const std::string link_c = "otpauth://totp/Gama:carol?secret=MZXW6YQ";
// A hotp link, which fails with hotp_unsupported_message.
const std::string bad_link = "otpauth://hotp/x?secret=MZXW6YTBOI";

// Vault secrets are given as strings and passed as byte spans into them; the spans point into
// `vault`, which lives until the call returns.
void run(AddSheet& sheet, std::vector<std::string> texts, std::vector<std::string> vault = {}) {
    std::vector<std::span<const std::uint8_t>> secrets;
    for (const std::string& secret : vault) {
        secrets.emplace_back(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    }
    import_texts(sheet, secrets, texts, default_message);
}

// Assumes review rows exist; callers check that first.
std::vector<std::string> row_labels(const AddSheet& sheet) {
    std::vector<std::string> labels;
    for (const ImportRow& row : *sheet.review_rows) labels.push_back(row.account.label);
    return labels;
}

// An empty call sets the default message and nothing else: the pending code, last error, session
// singles and sites text all stay.
TEST(ImportTexts, NoTextsShowsTheDefaultMessageAndKeepsEverythingElse) {
    AddSheet sheet;
    run(sheet, {link_a});
    sheet.import_session.last_error = "kept";
    sheet.sites_text = "example.com";
    run(sheet, {});
    EXPECT_EQ(sheet.status_message, default_message);
    ASSERT_TRUE(sheet.pending_single);
    EXPECT_EQ(sheet.import_session.last_error, "kept");
    EXPECT_EQ(sheet.import_session.singles.size(), 1u);
    EXPECT_EQ(sheet.sites_text, "example.com");
}

// A link read twice in one call is one code, so the sheet goes to the confirm step instead of to
// review.
TEST(ImportTexts, OneLinkFillsTheConfirmStepAgainWhenReadTwice) {
    AddSheet sheet;
    run(sheet, {link_a, link_a});
    ASSERT_TRUE(sheet.pending_single);
    EXPECT_EQ(sheet.pending_single->secret.view(), "foobar");
    EXPECT_EQ(sheet.issuer_text, "Acme");
    EXPECT_EQ(sheet.label_text, "alice");
    EXPECT_FALSE(sheet.review_rows);
    EXPECT_FALSE(sheet.status_message);

    // Reading the same link again overwrites the edited issuer with the link's issuer and clears
    // the sites text, yet the session still holds one single.
    sheet.issuer_text = "edited";
    sheet.sites_text = "example.com";
    run(sheet, {link_a});
    EXPECT_EQ(sheet.import_session.singles.size(), 1u);
    EXPECT_EQ(sheet.issuer_text, "Acme");
    EXPECT_EQ(sheet.sites_text, "");
    EXPECT_FALSE(sheet.status_message);
    EXPECT_FALSE(sheet.review_rows);
}

// The status message shows a failure only when the call found nothing new. last_error keeps the
// latest failure either way, and a call with no failure clears it.
TEST(ImportTexts, FailuresOnlyShowWhenNothingNewWasFound) {
    AddSheet sheet;
    run(sheet, {"nonsense", bad_link});
    EXPECT_EQ(sheet.status_message, hotp_unsupported_message) << "the last failure of the call";
    EXPECT_FALSE(sheet.pending_single);
    EXPECT_FALSE(sheet.review_rows);

    // bad_link fails but link_a is new, so no message shows, while last_error records the hotp
    // failure.
    run(sheet, {bad_link, link_a});
    EXPECT_FALSE(sheet.status_message) << "a new code hides the failure";
    EXPECT_TRUE(sheet.pending_single);
    EXPECT_EQ(sheet.import_session.last_error, hotp_unsupported_message);

    // link_a is already in the session, so the failure of 'nonsense' shows.
    run(sheet, {link_a, "nonsense"});
    EXPECT_EQ(sheet.status_message, not_two_factor_message) << "nothing new, so the failure shows";

    run(sheet, {link_a});
    EXPECT_FALSE(sheet.status_message);
    EXPECT_FALSE(sheet.import_session.last_error);
}

TEST(ImportTexts, ExportWithoutEntriesOpensAnEmptyReview) {
    AddSheet sheet;
    run(sheet, {"otpauth-migration://offline?data=" + test::base64(batch_fields(1, 0))});
    ASSERT_TRUE(sheet.review_rows);
    EXPECT_TRUE(sheet.review_rows->empty());
    EXPECT_FALSE(sheet.status_message);
}

// The vault holds 'fooba', the secret of link_b, so bob's row is marked as existing and starts
// switched off; alice's row is new and starts on.
TEST(ImportTexts, TwoLinksGiveReviewRowsMarkedAgainstTheVault) {
    AddSheet sheet;
    run(sheet, {link_a, link_b}, {"fooba", "unrelated"});
    ASSERT_TRUE(sheet.review_rows);
    ASSERT_EQ(sheet.review_rows->size(), 2u);
    EXPECT_EQ(row_labels(sheet), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE((*sheet.review_rows)[0].selected);
    EXPECT_FALSE((*sheet.review_rows)[0].exists);
    EXPECT_FALSE((*sheet.review_rows)[1].selected);
    EXPECT_TRUE((*sheet.review_rows)[1].exists);
    EXPECT_FALSE(sheet.pending_single);

    // Reading again (a delayed scan, a second paste) rebuilds the rows but keeps the switches set, the
    // one of a code already in the vault included.
    (*sheet.review_rows)[0].selected = false;
    (*sheet.review_rows)[1].selected = true;
    // link_c brings a third code. The rows are rebuilt from the whole session, the switches the
    // person set carry over, and the new row starts on.
    run(sheet, {link_c}, {"fooba", "unrelated"});
    ASSERT_EQ(sheet.review_rows->size(), 3u);
    EXPECT_EQ(row_labels(sheet), (std::vector<std::string>{"alice", "bob", "carol"}));
    EXPECT_FALSE((*sheet.review_rows)[0].selected) << "switched off by the person";
    EXPECT_TRUE((*sheet.review_rows)[1].selected) << "already in the vault, switched on by the person";
    EXPECT_TRUE((*sheet.review_rows)[2].selected) << "new row, switched on";
    // Two importable rows: bob is on even though he is in the vault, carol is on, and alice is
    // off.
    EXPECT_EQ(importable_count(*sheet.review_rows), 2u);
}

// clipboard_link_texts finds links by their otpauth or otpauth-migration scheme in any case and
// splits them at white space. A lone link instead runs to the end of its line, so spaces in its
// label and issuer survive.
TEST(ImportTexts, ClipboardTextKeepsOnlyItsLinks) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> links;
    };
    const std::vector<Row> rows = {
        {"two links on two lines", link_a + "\n" + link_b, {link_a, link_b}},
        {"two links after each other", "  " + link_a + " " + link_b + "\t", {link_a, link_b}},
        {"words before a link", "código: " + link_a, {link_a}},
        {"one link keeps what follows it on its line", "código: " + link_a + " (guarde)\nobrigado",
         {link_a + " (guarde)"}},
        {"spaces in a lone link's label and issuer",
         "otpauth://totp/My Service:me@x.com?secret=MZXW6YTBOI&issuer=My Service\n",
         {"otpauth://totp/My Service:me@x.com?secret=MZXW6YTBOI&issuer=My Service"}},
        {"capitals and export links", "OTPAUTH://TOTP/x?secret=MZXW6YTB otpauth-migration://offline?data=AA",
         {"OTPAUTH://TOTP/x?secret=MZXW6YTB", "otpauth-migration://offline?data=AA"}},
        {"a web address", "https://example.com/otpauth", {}},
        {"blank", " \n ", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string_view> links = clipboard_link_texts(row.text);
        EXPECT_EQ(std::vector<std::string>(links.begin(), links.end()), row.links);
    }

    // Two links pasted together are two entries, never one whose name holds the second secret.
    AddSheet sheet;
    const std::string pasted = link_a + "\n" + link_b;
    const std::vector<std::string_view> links = clipboard_link_texts(pasted);
    // The links are string views into `pasted`, which outlives the call.
    import_texts(sheet, {}, links, no_qr_in_clipboard_message);
    ASSERT_TRUE(sheet.review_rows);
    EXPECT_EQ(row_labels(sheet), (std::vector<std::string>{"alice", "bob"}));
}

// The lone link keeps its spaces, so it reads as one code with no failure; if a message does
// appear, the check prints it.
TEST(ImportTexts, ALoneClipboardLinkWithSpacesInItsNameImports) {
    const std::string pasted = "otpauth://totp/My Service:me@x.com?secret=MZXW6YTBOI&issuer=My Service\n";
    AddSheet sheet;
    import_texts(sheet, {}, clipboard_link_texts(pasted), no_qr_in_clipboard_message);
    EXPECT_FALSE(sheet.status_message) << *sheet.status_message;
    ASSERT_TRUE(sheet.pending_single);
    EXPECT_EQ(sheet.pending_single->issuer, "My Service");
    EXPECT_EQ(sheet.pending_single->label, "me@x.com");
    EXPECT_EQ(sheet.pending_single->secret.view(), "foobar");
}

// Codes over the vault's limits still get rows, switched off and not switchable, with the reason
// in `refused`; only the ordinary code is importable.
TEST(ImportTexts, CodesOverTheVaultsLimitsAreListedOffWithTheirReason) {
    const std::string long_name(257, 'n');
    const std::string huge_secret = std::string(60000, 'A') + "Q";  // 37,500 bytes: an event over 64 KiB
    AddSheet sheet;
    run(sheet, {link_a, "otpauth://totp/" + long_name + "?secret=MZXW6YQ", "otpauth://totp/big?secret=" + huge_secret});
    ASSERT_TRUE(sheet.review_rows);
    ASSERT_EQ(sheet.review_rows->size(), 3u);
    const ImportRow& fine = (*sheet.review_rows)[0];
    const ImportRow& named = (*sheet.review_rows)[1];
    const ImportRow& big = (*sheet.review_rows)[2];
    EXPECT_TRUE(fine.selected);
    EXPECT_FALSE(fine.refused);
    EXPECT_FALSE(named.selected);
    EXPECT_EQ(named.refused, name_too_long_reason);
    EXPECT_FALSE(row_switchable(named));
    EXPECT_FALSE(big.selected);
    EXPECT_EQ(big.refused, too_large_for_vault_reason);
    EXPECT_EQ(importable_count(*sheet.review_rows), 1u);

    // A refused row does not count even when its switch was forced on; one already in the vault does.
    std::vector<ImportRow> forced;
    // Rows are copied with clone() and every switch is forced on. forced[0] is also marked as
    // existing and still counts, while the refused rows do not.
    for (const ImportRow& row : *sheet.review_rows) forced.push_back(row.clone());
    for (ImportRow& row : forced) row.selected = true;
    forced[0].exists = true;
    EXPECT_EQ(importable_count(forced), 1u);
}

// Name limits count characters, not bytes: 256 two-byte characters (512 bytes) pass, while 257
// one-byte characters in either the issuer or the label do not. A 40000-byte secret is refused as
// too large for the vault.
TEST(ImportRefusal, LimitsAtTheirEdges) {
    struct Row {
        const char* name;
        std::string issuer;
        std::string label;
        std::size_t secret_bytes;
        std::optional<std::string_view> refusal;
    };
    std::string accented;
    for (int i = 0; i < 256; ++i) accented += "\xC3\xA9";  // 256 characters, 512 bytes
    const std::vector<Row> rows = {
        {"ordinary", "Acme", "alice", 20, std::nullopt},
        {"issuer of 256 characters", std::string(256, 'i'), "", 20, std::nullopt},
        {"256 accented characters", accented, accented, 20, std::nullopt},
        {"issuer of 257", std::string(257, 'i'), "", 20, name_too_long_reason},
        {"label of 257", "", std::string(257, 'l'), 20, name_too_long_reason},
        {"secret far over the event limit", "x", "y", 40000, too_large_for_vault_reason},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only issuer, label and secret are set; the other fields keep their defaults.
        NewAccount account;
        account.issuer = row.issuer;
        account.label = row.label;
        account.secret = SecretBytes(std::string(row.secret_bytes, 's'));
        EXPECT_EQ(import_refusal(account), row.refusal);
    }
}

// An export QR (batch `index` of `size`) of `count` entries whose secrets are numbered from `first`.
std::string numbered_export(int first, int count, std::uint64_t index = 0, std::uint64_t size = 1) {
    return export_link(test::numbered_entries(first, count) + batch_fields(size, index));
}

// The session holds at most max_import_candidates unique codes (10,000 in these rows). A call that
// would go past the limit is refused with too_many_codes_message and adds nothing, while what was
// already there stays.
TEST(ImportTexts, AtMostTenThousandCodesAtOnce) {
    struct Row {
        const char* name;
        std::vector<std::vector<std::string>> calls;  // the texts of each import_texts call, in order
        std::size_t rows;                            // review rows after the last call (0: none)
        bool refused;                                // the last call says there are too many
    };
    const std::string link_over = "otpauth://totp/x?secret=MZXW6YTBOI";
    // Worked numbers: 6000 + 6000 = 12000 is over 10,000, so the second batch is dropped and 6000
    // rows remain, whether it comes in a later call or the same one. Two batches of the same
    // secrets 0 to 9999 count 10,000 unique codes. 10,000 codes plus one new link is refused,
    // while 9999 plus one link fits exactly.
    const std::vector<Row> rows = {
        {"an export of 10,000", {{numbered_export(0, 10000)}}, 10000, false},
        {"an export of 10,001", {{numbered_export(0, 10001)}}, 0, true},
        {"a second export past the limit leaves the first",
         {{numbered_export(0, 6000, 0, 2)}, {numbered_export(6000, 6000, 1, 2)}}, 6000, true},
        {"in one call too", {{numbered_export(0, 6000, 0, 2), numbered_export(6000, 6000, 1, 2)}}, 6000, true},
        {"codes read twice count once", {{numbered_export(0, 10000, 0, 2), numbered_export(0, 10000, 1, 2)}}, 10000, false},
        {"a link past the limit", {{numbered_export(0, 10000)}, {link_over}}, 10000, true},
        {"a link found besides", {{numbered_export(0, 9999), link_over}}, 10000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AddSheet sheet;
        for (const std::vector<std::string>& texts : row.calls) run(sheet, texts);
        // No review rows counts as 0, as after a refused first call.
        EXPECT_EQ(sheet.review_rows ? sheet.review_rows->size() : 0u, row.rows);
        EXPECT_EQ(sheet.status_message == std::optional<std::string>(too_many_codes_message), row.refused);
        // Whatever the outcome, the unique candidates never exceed the limit.
        EXPECT_LE(unique_candidates(sheet.import_session).size(), max_import_candidates);
    }
}

// Each call looks at every secret the session already holds; none of them goes back to the heap in a
// block that was not wiped.
TEST(ImportTexts, ACallLeavesNoUnwipedCopyOfTheSessionsSecrets) {
    AddSheet sheet;
    run(sheet, {link_a, link_b});
    ASSERT_TRUE(sheet.review_rows);
    const test::SecretPieces pieces({"fooba"});  // the secret of link_b, and the start of link_a's
    const std::vector<std::string> texts = {link_c};
    std::size_t released_with_secret = 0;
    {
        // The watch records heap blocks released while it lives that still hold 'fooba'; only the
        // import_texts call runs inside it.
        test::ReleasedPiecesWatch watch(pieces);
        import_texts(sheet, {}, texts, default_message);
        released_with_secret = watch.blocks_holding();
    }
    EXPECT_EQ(sheet.review_rows->size(), 3u);
    EXPECT_EQ(released_with_secret, 0u);
}

TEST(ImportTexts, PastedTextSplitAtWhiteSpace) {
    AddSheet sheet;
    const std::string pasted = "  " + link_a + "\n\t" + link_b + "\xE2\x80\x83";  // ends with an em space
    // split_white_space also splits at Unicode white space, so the trailing em space does not stay
    // on link_b, and the leading spaces and the newline with tab give no empty pieces.
    const std::vector<std::string_view> pieces = split_white_space(pasted);
    ASSERT_EQ(pieces.size(), 2u);
    import_texts(sheet, {}, pieces, link_not_two_factor_message);
    ASSERT_TRUE(sheet.review_rows);
    EXPECT_EQ(row_labels(sheet), (std::vector<std::string>{"alice", "bob"}));

    AddSheet other;
    // A lone web address is one piece, and it fails with the reader's own message rather than the
    // default passed in, which is the message for a call with no texts.
    const std::vector<std::string_view> junk = split_white_space("https://example.com");
    import_texts(other, {}, junk, link_not_two_factor_message);
    EXPECT_EQ(other.status_message, not_two_factor_message);
}

// With no vault secrets, nothing can be marked as existing, so every row starts switched on.
TEST(ImportTexts, WithoutVaultEveryRowIsSelected) {
    AddSheet sheet;
    run(sheet, {link_a, link_b});
    ASSERT_TRUE(sheet.review_rows);
    for (const ImportRow& row : *sheet.review_rows) {
        EXPECT_TRUE(row.selected);
        EXPECT_FALSE(row.exists);
    }
}

// Rows list batches first, by batch index, and then single links. A code whose secret already
// appeared earlier is left out, so a batch entry wins over a link with the same secret.
TEST(ImportTexts, BatchesComeFirstAndWinOverLinksWithTheSameSecret) {
    AddSheet sheet;
    const std::string second = export_link(entry_field(Entry{.secret = "fooba", .name = "from-batch-1"}) + batch_fields(2, 1));
    const std::string first = export_link(entry_field(Entry{.secret = "foobar", .name = "from-batch-0"}) +
                                          entry_field(Entry{.secret = "foobar", .name = "twin"}) + batch_fields(2, 0));
    run(sheet, {link_a, second});
    ASSERT_TRUE(sheet.review_rows);
    EXPECT_EQ(row_labels(sheet), (std::vector<std::string>{"from-batch-1", "alice"}));

    run(sheet, {first});
    EXPECT_EQ(row_labels(sheet), (std::vector<std::string>{"from-batch-0", "from-batch-1"}))
        << "batch 0 comes first, its twin and the link with its secret are left out";
    EXPECT_EQ(expected_batch_count(sheet.import_session.batches), 2u);

    // The same QR again is dropped without a message; the stored batch stays.
    const std::string again = export_link(entry_field(Entry{.secret = "other", .name = "changed"}) + batch_fields(2, 1));
    run(sheet, {again});
    EXPECT_FALSE(sheet.status_message);
    EXPECT_EQ(row_labels(sheet), (std::vector<std::string>{"from-batch-0", "from-batch-1"}));
}

// The link and the export entry share a secret, so there is one code; reading an export still
// sends the sheet to review, not to the confirm step.
TEST(ImportTexts, OneLinkWithAnExportAlwaysGivesRows) {
    AddSheet sheet;
    const std::string batch = export_link(entry_field(Entry{.secret = "foobar", .name = "same"}));
    run(sheet, {link_a, batch});
    ASSERT_TRUE(sheet.review_rows);
    EXPECT_EQ(sheet.review_rows->size(), 1u);
    EXPECT_FALSE(sheet.pending_single);
}

// Unsupported entries give no rows but are counted on the stored batch at index 0.
TEST(ImportTexts, ExportOfOnlyUnsupportedEntriesShowsAnEmptyReview) {
    AddSheet sheet;
    run(sheet, {export_link(entry_field(Entry{.type = 1}) + entry_field(Entry{.type = 1}))});
    ASSERT_TRUE(sheet.review_rows);
    EXPECT_TRUE(sheet.review_rows->empty());
    EXPECT_EQ(sheet.import_session.batches.at(0).unsupported, 2u);
    EXPECT_FALSE(sheet.status_message);

    // Nothing new: a later failure in a call is shown.
    run(sheet, {export_link(entry_field(Entry{.type = 1})), "nonsense"});
    // The second export is batch 0 again and is dropped, so nothing new came and the failure of
    // 'nonsense' shows.
    EXPECT_EQ(sheet.status_message, not_two_factor_message);
}

// account_secrets gathers the secrets of a list, or of a map's values, into the form import_texts
// takes. The list holds 'fooba' and the map holds a clone of that account, so in both cases link_b
// is marked existing and link_a is not.
TEST(AccountSecrets, ReadsListsAndMapsOfAccounts) {
    std::vector<Account> list(2);
    list[0].secret = SecretBytes(std::string_view("fooba"));
    list[1].secret = SecretBytes(std::string_view("zz"));
    std::map<int, Account> by_id;
    by_id.emplace(1, list[0].clone());
    for (const auto& secrets : {account_secrets(list), account_secrets(by_id)}) {
        AddSheet sheet;
        import_texts(sheet, secrets, std::vector<std::string>{link_a, link_b}, default_message);
        ASSERT_TRUE(sheet.review_rows);
        EXPECT_FALSE((*sheet.review_rows)[0].exists);
        EXPECT_TRUE((*sheet.review_rows)[1].exists);
    }
}

// unique_candidates returns copies, batches before singles, keeping the first account for each
// secret. The batch entry shares the single's secret and is the one kept, even though the single
// was added first.
TEST(UniqueCandidates, KeepsTheFirstOfEachSecretInCandidateOrder) {
    ImportSession session;
    NewAccount single;
    single.label = "single";
    single.secret = SecretBytes(std::string_view("s1"));
    session.singles.push_back(single.clone());
    NewAccount in_batch = single.clone();
    in_batch.label = "batch";
    MigrationBatch batch;
    batch.accounts.push_back(std::move(in_batch));
    session.batches.emplace(3, std::move(batch));
    const auto candidates = unique_candidates(session);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].label, "batch");
    EXPECT_EQ(session.singles.size(), 1u) << "the session keeps its own copies";
}

}  // namespace
}  // namespace brenlow
