/*
 * Checks the rules of the sheet that adds a code: manual entry validation, the confirm step for a
 * single imported code, the link field, clipboard paste, chosen image files, wiping of scanned
 * image bytes and delivery of a screen scan. Each test builds a fresh AddSheet, fills its text
 * fields or feeds it a reading through submit_links, import_texts or apply_reading_result, then
 * looks at three outcomes: status_message for a refusal, pending_single for the confirm step of
 * one code, and review_rows for several codes at once. Clipboard tests install a fake clipboard
 * content for the duration of one table row, so rows never see each other's content.
 */
#include "ui/add_sheet_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "support/released_block.hpp"
#include "ui/sheet_fixtures.hpp"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// Secrets "foobar" and "fooba" (RFC 4648 section 10).
const std::string link_a = "otpauth://totp/Acme:alice?secret=MZXW6YTBOI";
// A second account with a shorter secret; submitted together with link_a it must yield the two
// review rows "alice" and "bob", in that order.
const std::string link_b = "otpauth://totp/Beta:bob?secret=MZXW6YTB";

// Labels of the review rows in their order, or an empty vector when the sheet holds no review
// list, so one comparison covers both "no rows" and "these rows".
std::vector<std::string> row_labels(const AddSheet& sheet) {
    std::vector<std::string> labels;
    if (sheet.review_rows) {
        for (const ImportRow& row : *sheet.review_rows) labels.push_back(row.account.label);
    }
    return labels;
}

using test::plain_png;

TEST(ManualEntry, Validation) {
    struct Row {
        const char* name;
        std::string issuer, label, secret, sites;
        std::string error;  // empty: valid
        // The decoded secret expected on success, compared through SecretBytes::view(); unused
        // when an error is expected.
        std::string secret_bytes;
        std::vector<std::string> domains;
    };
    const std::vector<Row> rows = {
        {"plain", "GitHub", "ana@example.com", "MZXW6YTBOI", "", "", "foobar", {}},
        {"lower case with spaces and dashes", "  GitHub ", "", "mzxw 6ytb-oi", "", "", "foobar", {}},
        {"only '=' and spaces", "GitHub", "", "= = =", "", "O segredo é inválido.", "", {}},
        {"not base32", "GitHub", "", "MZXW1", "", "O segredo é inválido.", "", {}},
        {"a single symbol gives no byte", "GitHub", "", "M", "", "O segredo é inválido.", "", {}},
        {"service and account blank", " ", "\t", "MZXW6YTBOI", "", "Informe o serviço ou a conta.", "", {}},
        {"service too long", std::string(257, 's'), "", "MZXW6YTBOI", "", "Texto muito longo.", "", {}},
        {"the names are checked before the secret", "", "", "= = =", "", "Informe o serviço ou a conta.", "", {}},
        {"sites cleaned at the sheet", "GitHub", "", "MZXW6YTBOI", "HTTPS://ana@GitHub.com:443/login; github.com, api.github.com",
         "", "foobar", {"github.com", "api.github.com"}},
        {"a malformed site", "GitHub", "", "MZXW6YTBOI", "git_hub.com", "Verifique os sites informados.", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AddSheet sheet;
        sheet.issuer_text = row.issuer;
        sheet.label_text = row.label;
        sheet.secret_text = row.secret;
        sheet.sites_text = row.sites;
        auto entry = validate_manual_entry(sheet);
        // A row with an expected error stops here; the rest of the loop only runs for valid input.
        if (!row.error.empty()) {
            ASSERT_FALSE(entry.has_value());
            EXPECT_EQ(entry.error(), row.error);
            continue;
        }
        ASSERT_TRUE(entry.has_value()) << entry.error();
        // The issuer comes back trimmed, e.g. "  GitHub " is expected as "GitHub".
        EXPECT_EQ(entry->issuer, std::string(trim_white_space(row.issuer)));
        EXPECT_EQ(entry->secret.view(), row.secret_bytes);
        EXPECT_EQ(entry->domains, row.domains);
        // The sheet sets no advanced values in this test, so a valid entry must carry the defaults
        // of 6 digits, 30 s and SHA1.
        EXPECT_EQ(entry->digits, 6u);
        EXPECT_EQ(entry->period, 30u);
        EXPECT_EQ(entry->algorithm, OtpAlgorithm::SHA1);
    }
}

TEST(ManualEntry, AdvancedValuesAreTakenWhetherTheSectionIsOpenOrNot) {
    // advanced_open only decides whether the section is drawn: with it closed, the chosen
    // algorithm, digits and period must still reach the entry rather than fall back to the
    // defaults.
    for (bool open : {true, false}) {
        SCOPED_TRACE(open);
        AddSheet sheet;
        sheet.issuer_text = "GitHub";
        sheet.secret_text = "MZXW6YTBOI";
        sheet.algorithm = OtpAlgorithm::SHA512;
        sheet.digits = 8;
        sheet.period = 60;
        sheet.advanced_open = open;
        auto entry = validate_manual_entry(sheet);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->algorithm, OtpAlgorithm::SHA512);
        EXPECT_EQ(entry->digits, 8u);
        EXPECT_EQ(entry->period, 60u);
    }
}

TEST(ManualEntry, AddButtonNeedsASecretAndAName) {
    struct Row {
        const char* name;
        std::string issuer, label, secret;
        bool enabled;
    };
    const std::vector<Row> rows = {
        {"only a secret", "", "", "MZXW6YTBOI", false},
        {"a service and a blank secret", "GitHub", "", " \n", false},
        {"a secret and a service", "GitHub", "", "MZXW6YTBOI", true},
        {"a secret and an account", "", "ana", "MZXW6YTBOI", true},
        {"a secret of '=' only still enables", "GitHub", "", "= = =", true},
    };
    // The button only looks for a non-blank secret and at least one name; it does not decode, so
    // "= = =" enables it even though validate_manual_entry then refuses the same secret.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AddSheet sheet;
        sheet.issuer_text = row.issuer;
        sheet.label_text = row.label;
        sheet.secret_text = row.secret;
        EXPECT_EQ(manual_add_enabled(sheet), row.enabled);
    }
}

TEST(ConfirmStep, ChecksNamesThenSitesAndKeepsTheCodesSecret) {
    struct Row {
        const char* name;
        std::string issuer, label, sites, error;
    };
    const std::vector<Row> rows = {
        {"both names emptied", "", " ", "", "Informe o serviço ou a conta."},
        {"names win over sites", "", "", "a_b", "Informe o serviço ou a conta."},
        {"bad sites", "Acme", "", "a_b", "Verifique os sites informados."},
        {"edited names and a site", " Acme Corp ", "alice", "acme.com", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AddSheet sheet;
        // One link imported as text yields a pending single code; its digits 8 and period 60 must
        // survive while the names and sites are edited on the confirm step.
        import_texts(sheet, {}, std::vector<std::string>{"otpauth://totp/x?secret=MZXW6YTBOI&digits=8&period=60"}, "");
        ASSERT_TRUE(sheet.pending_single);
        sheet.issuer_text = row.issuer;
        sheet.label_text = row.label;
        sheet.sites_text = row.sites;
        // Names are checked before sites: with both names blank, an invalid site "a_b" is not the
        // error reported.
        auto entry = validate_confirm_entry(sheet);
        if (!row.error.empty()) {
            ASSERT_FALSE(entry.has_value());
            EXPECT_EQ(entry.error(), row.error);
            continue;
        }
        ASSERT_TRUE(entry.has_value());
        // Only the last row reaches here, so the values are those of " Acme Corp ", "alice" and
        // "acme.com".
        EXPECT_EQ(entry->issuer, "Acme Corp");
        EXPECT_EQ(entry->domains, std::vector<std::string>{"acme.com"});
        EXPECT_EQ(entry->secret.view(), "foobar");
        EXPECT_EQ(entry->digits, 8u);
        EXPECT_EQ(entry->period, 60u);
    }
}

TEST(ConfirmStep, BackThenTheSameCodeAgainRefillsTheNames) {
    AddSheet sheet;
    sheet.mode = AddMode::Link;
    sheet.link_text = link_a;
    submit_links(sheet, {});
    ASSERT_TRUE(sheet.pending_single);
    EXPECT_EQ(add_sheet_title(sheet), "Confirmar código");
    sheet.issuer_text = "typed";
    sheet.sites_text = "acme.com";
    // Leaving the confirm step drops the pending code and the session's singles, returns to the
    // Link mode and keeps the typed fields.
    leave_confirm_step(sheet);
    EXPECT_FALSE(sheet.pending_single);
    EXPECT_TRUE(sheet.import_session.singles.empty());
    EXPECT_EQ(sheet.issuer_text, "typed") << "what was typed stays after Voltar";
    EXPECT_EQ(sheet.mode, AddMode::Link);
    EXPECT_EQ(add_sheet_title(sheet), "Adicionar código");
    // Submitting the same link again refills the names from the link, replacing "typed", and
    // empties the sites field.
    submit_links(sheet, {});
    ASSERT_TRUE(sheet.pending_single);
    EXPECT_EQ(sheet.issuer_text, "Acme");
    EXPECT_EQ(sheet.label_text, "alice");
    EXPECT_EQ(sheet.sites_text, "");
}

TEST(ConfirmStep, PreviewTexts) {
    // The caption joins digits and period with a middle dot, e.g. 8 and 60 give "8 dígitos · 60
    // s".
    EXPECT_EQ(code_preview_caption(8, 60), "8 dígitos · 60 s");
    NewAccount account;
    account.secret = SecretBytes(std::string_view("12345678901234567890"));
    account.digits = 8;
    // With this 20-byte secret and 8 digits, the code at time 59 must be the published test value.
    EXPECT_EQ(candidate_code(account, 59), "94287082") << "RFC 6238 appendix B";
    // A negative time is read as 0, so both calls give the same code.
    EXPECT_EQ(candidate_code(account, -5), candidate_code(account, 0)) << "a clock before 1970 reads 0";
}

TEST(LinkField, ContinueAndSplitting) {
    AddSheet sheet;
    // Empty text and text made only of spaces, tabs or newlines all keep Continuar disabled.
    for (const char* blank : {"", "   ", "\n\t\n"}) {
        sheet.link_text = blank;
        EXPECT_FALSE(link_continue_enabled(sheet));
    }
    sheet.link_text = link_a + "\n" + link_b;
    ASSERT_TRUE(link_continue_enabled(sheet));
    // Two links separated by a newline go to the review list instead of the confirm step.
    submit_links(sheet, {});
    EXPECT_EQ(row_labels(sheet), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(sheet.link_text, link_a + "\n" + link_b) << "the field keeps its text";

    AddSheet junk;
    junk.link_text = "https://example.com";
    // A web address that is no otpauth link sets only the status message; no rows and no pending
    // code.
    submit_links(junk, {});
    EXPECT_EQ(junk.status_message, "Este QR não é um código de 2FA.");
}

// What the clipboard card reads, applied to a new sheet as the sheet applies it.
void paste_into(AddSheet& sheet) {
    // Reads the installed clipboard with the real scanner, with a deadline 5 s from now, and
    // applies the result the way the sheet applies a clipboard card reading.
    apply_reading_result(sheet, {}, SheetReading::Source::Clipboard,
                         read_clipboard_codes(scan_image_in_child, {}, std::chrono::steady_clock::now() + 5s));
}

TEST(ClipboardPaste, EachKindOfContent) {
    test::SheetTempDir dir;
    const std::vector<std::uint8_t> qr = test::qr_png(dir / "a.png", link_a);
    ASSERT_FALSE(qr.empty());
    struct Row {
        const char* name;
        std::shared_ptr<test::FakeClipboardContent> content;  // none: no clipboard can be opened
        std::optional<std::string> message;
        bool confirm_step;
        std::vector<std::string> rows;
        // How many times the fake's text was read: an image that fails for any reason other than
        // Unreadable must not fall back to the text, and neither must a readable image.
        int text_reads;
    };
    const auto content = [](std::optional<std::vector<std::uint8_t>> png, std::optional<std::string> text,
                            std::optional<ClipboardError> error = std::nullopt,
                            std::optional<ClipboardError> text_error = std::nullopt) {
        auto c = std::make_shared<test::FakeClipboardContent>();
        c->png = std::move(png);
        c->text = std::move(text);
        c->image_error = error;
        c->text_error = text_error;
        return c;
    };
    std::vector<Row> rows = {
        {"no clipboard", nullptr, "Área de transferência indisponível.", false, {}, 0},
        {"a QR image", content(qr, link_b), std::nullopt, true, {}, 0},
        {"an image without a QR never reads the text", content(plain_png(), link_b),
         "Nenhum QR code encontrado na imagem copiada.", false, {}, 0},
        {"an image over the limit", content(std::nullopt, link_b, ClipboardError::TooLarge),
         "A imagem da área de transferência é grande demais.", false, {}, 0},
        {"bytes that are no image", content(std::vector<std::uint8_t>{'n', 'o'}, link_b),
         "Imagem inválida na área de transferência.", false, {}, 0},
        {"an image not delivered: the text is read", content(std::nullopt, link_a, ClipboardError::Unreadable),
         std::nullopt, true, {}, 1},
        {"an owner too slow to deliver its image: the text is not read",
         content(std::nullopt, link_a, ClipboardError::TimedOut),
         "A área de transferência demorou demais para responder.", false, {}, 0},
        {"two links give two rows", content(std::nullopt, link_a + "\n" + link_b), std::nullopt, false,
         {"alice", "bob"}, 1},
        {"one link in capitals with blanks", content(std::nullopt, "  OTPAUTH://TOTP/Acme:alice?secret=MZXW6YTBOI \n"),
         std::nullopt, true, {}, 1},
        {"a web address", content(std::nullopt, "https://example.com/otpauth"),
         "Copie uma imagem com o QR code ou um link otpauth://.", false, {}, 1},
        {"a text over the limit", content(std::nullopt, link_a + std::string(max_clipboard_text_bytes, ' ')),
         "O texto da área de transferência é grande demais.", false, {}, 1},
        {"a text its owner is too slow to deliver", content(std::nullopt, link_a, std::nullopt, ClipboardError::TimedOut),
         "A área de transferência demorou demais para responder.", false, {}, 1},
        {"nothing at all", content(std::nullopt, std::nullopt), "Copie uma imagem com o QR code ou um link otpauth://.",
         false, {}, 1},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Installs the row's content for this iteration only; a null content stands for a
        // clipboard that cannot be opened.
        test::FakeClipboardInstalled installed(row.content);
        AddSheet sheet;
        paste_into(sheet);
        EXPECT_EQ(sheet.status_message, row.message);
        EXPECT_EQ(sheet.pending_single.has_value(), row.confirm_step);
        EXPECT_EQ(row_labels(sheet), row.rows);
        // Skipped for the "no clipboard" row, which has no content to count reads on.
        if (row.content) EXPECT_EQ(row.content->text_reads, row.text_reads);
    }
}

TEST(ClipboardPaste, IntoTheLinkFieldTakesTheTextOrSaysWhyNot) {
    struct Row {
        const char* name;
        std::optional<std::string> text;
        std::optional<ClipboardError> error;
        std::optional<std::string> pasted;
        std::optional<std::string> message;
    };
    // The text limit is inclusive: max_clipboard_text_bytes bytes are pasted, one byte more is
    // refused with a message, and an absent text sets neither a paste nor a message.
    const std::vector<Row> rows = {
        {"a link", link_a, std::nullopt, link_a, std::nullopt},
        {"a text at the limit", std::string(max_clipboard_text_bytes, 'a'), std::nullopt,
         std::string(max_clipboard_text_bytes, 'a'), std::nullopt},
        {"a text over the limit", std::string(max_clipboard_text_bytes + 1, 'a'), std::nullopt, std::nullopt,
         "O texto da área de transferência é grande demais."},
        {"an owner too slow", link_a, ClipboardError::TimedOut, std::nullopt,
         "A área de transferência demorou demais para responder."},
        {"no text", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto content = std::make_shared<test::FakeClipboardContent>();
        content->text = row.text;
        content->text_error = row.error;
        test::FakeClipboardInstalled installed(content);
        AddSheet sheet;
        apply_reading_result(sheet, {}, SheetReading::Source::LinkPaste,
                             read_clipboard_text(std::chrono::steady_clock::now() + 5s));
        EXPECT_EQ(sheet.link_paste, row.pasted);
        EXPECT_EQ(sheet.status_message, row.message);
        // Every row, including the successful link, leaves the sheet outside the confirm step.
        EXPECT_FALSE(sheet.pending_single.has_value()) << "a paste is not imported before Continuar";
    }
}

TEST(ImageFile, EachOutcome) {
    test::SheetTempDir dir;
    ASSERT_FALSE(test::qr_png(dir / "code.png", link_a).empty());
    std::filesystem::copy_file(dir / "code.png", dir / "code-as.jpg");  // a chosen file is read by what it holds
    std::ofstream(dir / "notes.png") << "not an image";
    const std::vector<std::uint8_t> plain = plain_png();
    std::ofstream(dir / "plain.png", std::ios::binary).write(reinterpret_cast<const char*>(plain.data()),
                                                            static_cast<std::streamsize>(plain.size()));
    // Only a header declaring 30000 x 30000 pixels is written, enough to reach the size refusal
    // without storing any pixel data.
    test::write_png_header(dir / "huge.png", 30000, 30000);
    struct Row {
        const char* file;
        std::optional<std::string> message;
        bool confirm_step;
    };
    // Covers a missing file, text under a .png name, an image without a code, one too large, and a
    // QR image under either extension.
    for (const Row& row : {Row{"missing.png", "Não foi possível abrir o arquivo.", false},
                           Row{"notes.png", "Este arquivo não é uma imagem suportada.", false},
                           Row{"plain.png", "Nenhum QR code encontrado nesta imagem.", false},
                           Row{"huge.png", "A imagem é grande demais.", false},
                           Row{"code.png", std::nullopt, true},
                           Row{"code-as.jpg", std::nullopt, true}}) {
        SCOPED_TRACE(row.file);
        AddSheet sheet;
        apply_reading_result(sheet, {}, SheetReading::Source::ImageFile,
                             read_image_file(dir / row.file, scan_image_in_child, {}));
        EXPECT_EQ(sheet.status_message, row.message);
        EXPECT_EQ(sheet.pending_single.has_value(), row.confirm_step);
    }
}

// An image may show a secret (the QR code of an account): its bytes are wiped once the reading is done,
// whatever it found.
TEST(ImageScan, TheImagesBytesAreWipedOnceRead) {
    // 4096 bytes of noise from a fixed seed, so every run feeds the scanner the same non-image.
    std::vector<std::uint8_t> bytes(4096);
    std::mt19937 random(5);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    // The watched piece is 200 bytes starting at offset 1000 of the buffer; the watch counts
    // released heap blocks that still hold it.
    const test::SecretPieces pieces({std::string_view(reinterpret_cast<const char*>(bytes.data()) + 1000, 200)});
    std::size_t released_with_image = 0;
    {
        test::ReleasedPiecesWatch watch(pieces);
        // The buffer is moved into the scanner, so any copy it makes, and the buffer itself, must
        // be wiped before release.
        const auto scanned = scan_image_in_child(std::move(bytes), {});
        EXPECT_FALSE(scanned.has_value()) << "noise is no image";
        // Read inside the block, while the watch is still alive.
        released_with_image = watch.blocks_holding();
    }
    EXPECT_EQ(released_with_image, 0u) << "the image's bytes went back to the heap unwiped";
}

TEST(ScreenScanResult, TakenOnceWhateverItHolds) {
    AddSheet sheet;
    sheet.scanning = true;
    // With scanning set and nothing delivered, taking returns false and leaves the scan running.
    EXPECT_FALSE(take_scan_result(sheet, {}));
    EXPECT_TRUE(sheet.scanning) << "nothing delivered yet";

    // A delivered error ends the scan and becomes the status message as it stands.
    sheet.scan_slot->deliver(QrScanError{"A captura foi cancelada."});
    EXPECT_TRUE(take_scan_result(sheet, {}));
    EXPECT_FALSE(sheet.scanning);
    EXPECT_EQ(sheet.status_message, "A captura foi cancelada.");

    // A scan that found no code gives the fixed "not found on screen" message.
    sheet.scan_slot->deliver(QrScanned{});
    EXPECT_TRUE(take_scan_result(sheet, {}));
    EXPECT_EQ(sheet.status_message, "Nenhum QR code encontrado na tela. Deixe o QR visível e tente de novo.");

    // Two links from the screen go to the review list like two pasted links.
    sheet.scan_slot->deliver(QrScanned{{link_a, link_b}});
    EXPECT_TRUE(take_scan_result(sheet, {}));
    EXPECT_EQ(row_labels(sheet), (std::vector<std::string>{"alice", "bob"}));
    // Each delivery is taken once; a second take without a new delivery returns false.
    EXPECT_FALSE(take_scan_result(sheet, {}));
}

}  // namespace
}  // namespace brenlow
