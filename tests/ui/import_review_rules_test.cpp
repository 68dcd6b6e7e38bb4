/*
 * Checks the Portuguese texts of the import review: the line on which export batches are read, the
 * count of unsupported codes, the import button's label, the summary after an import and each
 * row's title, subtitle and switch label. Each case builds an ImportSession or ImportRow by hand
 * and compares the helper's string, singular and plural forms included.
 */
#include "ui/import_review_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenlow {
namespace {

// A batch with only its position, its export's batch count and its unsupported count set; the
// other fields keep their defaults.
MigrationBatch batch(std::uint64_t index, std::uint64_t size, std::uint64_t unsupported = 0) {
    MigrationBatch b;
    b.batch_index = index;
    b.batch_size = size;
    b.unsupported = unsupported;
    return b;
}

TEST(ImportReviewText, BatchLine) {
    struct Row {
        const char* name;
        std::vector<MigrationBatch> read;
        std::optional<std::string> text;
        bool complete;
    };
    std::vector<Row> rows;
    // No batch read, or an export of a single QR, gives no line at all.
    rows.push_back({"no export", {}, std::nullopt, false});
    rows.push_back({"an export of one QR", {}, std::nullopt, false});
    rows.back().read.push_back(batch(0, 1));
    rows.push_back({"first of three", {}, "1 de 3 lotes lidos. Faltam: 2, 3.", false});
    rows.back().read.push_back(batch(0, 3));
    rows.push_back({"first and third of three", {}, "Lote 2 de 3 lido. Falta o lote 2.", false});
    rows.back().read.push_back(batch(0, 3));
    rows.back().read.push_back(batch(2, 3));
    rows.push_back({"all three", {}, "Todos os 3 lotes lidos.", true});
    // Read in the order 2, 0, 1: the line counts the batches held, not the order they came in.
    for (std::uint64_t i : {2u, 0u, 1u}) rows.back().read.push_back(batch(i, 3));
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        ImportSession session;
        for (MigrationBatch& b : row.read) {
            // The key is copied before `b` is moved, so it never comes from a moved-from batch.
            const std::uint64_t index = b.batch_index;
            session.batches.emplace(index, std::move(b));
        }
        const std::optional<BatchLine> line = batch_line(session);
        // Presence must match first, so `*row.text` below is only read when a text is expected.
        ASSERT_EQ(line.has_value(), row.text.has_value());
        if (!line) continue;
        EXPECT_EQ(line->text, *row.text);
        EXPECT_EQ(line->complete, row.complete);
    }
}

TEST(ImportReviewText, CountsWithTheirWords) {
    ImportSession session;
    EXPECT_EQ(unsupported_line(session), std::nullopt);
    session.batches.emplace(0, batch(0, 2, 1));
    EXPECT_EQ(unsupported_line(session), "1 código não suportado (HOTP ou formato antigo).");
    // Unsupported counts add up across batches: 1 + 2 gives 3, in the plural form.
    session.batches.emplace(1, batch(1, 2, 2));
    EXPECT_EQ(unsupported_line(session), "3 códigos não suportados (HOTP ou formato antigo).");

    // Zero takes the plural form, as in the summaries below.
    EXPECT_EQ(import_button_label(0), "Importar 0 códigos");
    EXPECT_EQ(import_button_label(1), "Importar 1 código");
    EXPECT_EQ(import_button_label(2), "Importar 2 códigos");

    struct Row {
        ImportSummary summary;
        const char* text;
    };
    // Each summary holds the imported count, then the count that already existed; only 1 takes the
    // singular.
    for (const Row& row : {Row{{3, 1}, "3 importados · 1 já existia"}, Row{{1, 2}, "1 importado · 2 já existiam"},
                           Row{{0, 0}, "0 importados · 0 já existiam"}}) {
        EXPECT_EQ(import_summary_text(row.summary), row.text);
    }
}

TEST(ImportReviewText, RowTitlesAndSubtitles) {
    struct Row {
        const char* name;
        std::string issuer, label;
        bool exists;
        std::optional<std::string> refused;
        std::string title;
        std::optional<std::string> subtitle;
    };
    // The title is the issuer, or the label without one. The subtitle is the label, with "já está
    // no cofre" added when the code exists. A refusal's reason takes the subtitle's place.
    const std::vector<Row> rows = {
        {"service and account", "Acme", "alice", false, {}, "Acme", "alice"},
        {"both, already there", "Acme", "alice", true, {}, "Acme", "alice · já está no cofre"},
        {"account only", "", "alice", false, {}, "alice", std::nullopt},
        {"account only, already there", "", "alice", true, {}, "alice", "Já está no cofre"},
        {"refused", "Acme", "alice", false, "Nome longo demais", "Acme", "Nome longo demais"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ImportRow r;
        r.account.issuer = row.issuer;
        r.account.label = row.label;
        r.exists = row.exists;
        r.refused = row.refused;
        EXPECT_EQ(import_row_title(r), row.title);
        EXPECT_EQ(import_row_subtitle(r), row.subtitle);
        EXPECT_EQ(import_row_switch_label(r), "Importar " + row.title);
    }
}

}  // namespace
}  // namespace brenlow
