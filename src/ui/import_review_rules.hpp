#pragma once
// What the import review says, decided without drawing: the batch progress line, the unsupported
// line, the import button's label, the rows' titles and subtitles, and the summary toast.
#include <cstddef>
#include <optional>
#include <string>

#include "core/import/import_review.hpp"
#include "core/import/import_session.hpp"

namespace brenlow {

// The progress line of a multi-part export: its text, and whether every part has been read (drawn in
// `success`, else in `accent`).
struct BatchLine {
    std::string text;
    bool complete = false;
};

// Only when the export has 2 or more QR codes: "Todos os {} lotes lidos.", "Lote {} de {} lido. Falta o
// lote {}." or "{} de {} lotes lidos. Faltam: {}." with the missing numbers joined by ", ".
[[nodiscard]] std::optional<BatchLine> batch_line(const ImportSession& session);

// "{} código não suportado (HOTP ou formato antigo)." (plural "códigos não suportados") with the
// unsupported entries of every batch read; nothing when there are none.
[[nodiscard]] std::optional<std::string> unsupported_line(const ImportSession& session);

// "Importar {} código" / "Importar {} códigos".
[[nodiscard]] std::string import_button_label(std::size_t count);

// The toast after an import: "{} importado(s) · {} já existia(m)".
[[nodiscard]] std::string import_summary_text(const ImportSummary& summary);

// A row's title: the issuer when not empty, else the label.
[[nodiscard]] const std::string& import_row_title(const ImportRow& row);

// A row's subtitle: the refusal reason for a refused row; with issuer and label both present the
// label, or "{} · já está no cofre" when it exists; otherwise "Já está no cofre" when it exists.
[[nodiscard]] std::optional<std::string> import_row_subtitle(const ImportRow& row);

// The accessible name of a row's switch: "Importar {}" with the title.
[[nodiscard]] std::string import_row_switch_label(const ImportRow& row);

}  // namespace brenlow
