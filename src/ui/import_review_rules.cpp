/*
 * Builds the Portuguese texts of the import review from an ImportSession and its rows, without
 * drawing anything. The batch line checks which of the expected batch indexes the session holds.
 * The unsupported line sums every batch's unsupported count. The other helpers pick singular or
 * plural forms through fill_template and choose a row's title and subtitle, which the switch label
 * reuses.
 */
#include "ui/import_review_rules.hpp"

#include "core/text.hpp"
#include <vector>

namespace brenlow {

std::optional<BatchLine> batch_line(const ImportSession& session) {
    const std::uint64_t expected = expected_batch_count(session.batches);
    // With fewer than 2 expected batches there is no multi-part progress to report.
    if (expected < 2) return std::nullopt;
    std::vector<std::uint64_t> missing;
    for (std::uint64_t i = 0; i < expected; ++i) {
        // Batch keys start at 0 while the text numbers parts from 1: with expected 3 and keys 0
        // and 2, missing is {2}, giving "Lote 2 de 3 lido. Falta o lote 2."
        if (!session.batches.contains(i)) missing.push_back(i + 1);
    }
    const std::string total = std::to_string(expected);
    if (missing.empty()) return BatchLine{fill_template("Todos os {} lotes lidos.", {total}), true};
    if (missing.size() == 1) {
        return BatchLine{fill_template("Lote {} de {} lido. Falta o lote {}.",
                                       {std::to_string(expected - 1), total, std::to_string(missing.front())}),
                         false};
    }
    std::string list;
    for (std::uint64_t number : missing) {
        if (!list.empty()) list += ", ";
        list += std::to_string(number);
    }
    return BatchLine{
        fill_template("{} de {} lotes lidos. Faltam: {}.", {std::to_string(expected - missing.size()), total, list}),
        false};
}

std::optional<std::string> unsupported_line(const ImportSession& session) {
    std::uint64_t unsupported = 0;
    for (const auto& [index, batch] : session.batches) unsupported += batch.unsupported;
    if (unsupported == 0) return std::nullopt;
    return fill_template("{} {} (HOTP ou formato antigo).",
                         {std::to_string(unsupported), unsupported == 1 ? "código não suportado" : "códigos não suportados"});
}

std::string import_button_label(std::size_t count) {
    return fill_template("Importar {} {}", {std::to_string(count), count == 1 ? "código" : "códigos"});
}

std::string import_summary_text(const ImportSummary& summary) {
    return fill_template("{} {} · {} {}", {std::to_string(summary.imported),
                                           summary.imported == 1 ? "importado" : "importados",
                                           std::to_string(summary.already),
                                           summary.already == 1 ? "já existia" : "já existiam"});
}

const std::string& import_row_title(const ImportRow& row) {
    // The result refers into the row, so the row must outlive it.
    return row.account.issuer.empty() ? row.account.label : row.account.issuer;
}

std::optional<std::string> import_row_subtitle(const ImportRow& row) {
    // A refusal reason replaces the vault note even when the code already exists.
    if (row.refused) return *row.refused;
    const NewAccount& a = row.account;
    // With only one of issuer and label set, the title already shows it, so only the vault note
    // can follow.
    if (!a.issuer.empty() && !a.label.empty()) return row.exists ? a.label + " · já está no cofre" : a.label;
    if (row.exists) return std::string("Já está no cofre");
    return std::nullopt;
}

std::string import_row_switch_label(const ImportRow& row) { return "Importar " + import_row_title(row); }

}  // namespace brenlow
