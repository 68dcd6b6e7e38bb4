/*
 * Turns a raw key into the recovery kit and saves it. The key becomes base32 text cut into
 * dash-joined groups, and that grouped form feeds both the key-box lines and the HTML page, which
 * is built by filling placeholders in a built-in template. Buffers that held the key are wiped
 * once their text has moved elsewhere. The save step returns the toast for the caller to post.
 */
#include "ui/recovery_kit.hpp"

#include "core/base32.hpp"
#include "core/secret.hpp"
#include "core/timestamp.hpp"

namespace brenlow::assets {
extern const unsigned char kit_recovery_kit[];
extern const std::size_t kit_recovery_kit_size;
}  // namespace brenlow::assets

namespace brenlow {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // Each search resumes just past the previous match, so text inserted from `to` is never
    // searched again: "a&b" with "&" → "&amp;" gives "a&amp;b" once.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start);
    // The page holds the key: the buffer it was built in is wiped before it goes.
    wipe_string(text);
    text = std::move(out);
}

std::vector<std::string_view> split_groups(std::string_view grouped_key) {
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    while (true) {
        const std::size_t dash = grouped_key.find('-', start);
        // With no dash left, the substring runs to the end. A key with no dashes gives one group,
        // and an empty key gives one empty group.
        groups.push_back(grouped_key.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    return groups;
}

}  // namespace

std::string grouped_recovery_key(std::span<const std::uint8_t> key) {
    std::string text = base32_encode(key);
    std::string grouped;
    // The reserve adds one slot per 4 characters, which covers every dash between the groups.
    grouped.reserve(text.size() + text.size() / 4);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        if (i > 0) grouped += '-';
        // append clamps the count, so the last group holds whatever 1 to 4 characters remain.
        grouped.append(text, i, 4);
    }
    wipe_string(text);
    return grouped;
}

std::vector<WipedString> kit_key_lines(std::string_view grouped_key) {
    const std::vector<std::string_view> groups = split_groups(grouped_key);
    std::vector<WipedString> lines;
    for (std::size_t i = 0; i < groups.size(); i += 4) {
        WipedString line;
        // Groups i to i+3 form one line, and the final line may hold fewer.
        for (std::size_t j = i; j < groups.size() && j < i + 4; ++j) {
            if (j > i) line += "  ";
            line += groups[j];
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string escape_html(std::string_view text) {
    std::string out(text);
    // "&" is escaped first, so the entities added afterwards are not escaped again: "<" becomes
    // "&lt;", not "&amp;lt;".
    replace_all(out, "&", "&amp;");
    replace_all(out, "<", "&lt;");
    replace_all(out, ">", "&gt;");
    replace_all(out, "\"", "&quot;");
    return out;
}

std::string kit_date(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A negative count is treated as the epoch, and only the first 10 characters, the date, are
    // kept.
    return format_utc_ms(ms < 0 ? 0 : ms).substr(0, 10);
}

std::string recovery_kit_html(std::string_view email, std::string_view grouped_key, std::string_view date) {
    // The template is copied by its stated size, so it needs no terminator.
    std::string page(reinterpret_cast<const char*>(assets::kit_recovery_kit), assets::kit_recovery_kit_size);
    replace_all(page, "{{EMAIL}}", escape_html(email));
    replace_all(page, "{{KEY}}", grouped_key);
    replace_all(page, "{{DATE}}", date);
    return page;
}

FileDialogRequest kit_save_request() {
    return FileDialogRequest{
        .kind = FileDialogKind::Save,
        .title = "Salvar kit de recuperação",
        .proposed_name = "Kit de recuperação do Brenlow.html",
        .filters = {{.name = "Página HTML", .extensions = {"html"}, .mime_types = {"text/html"}}},
    };
}

std::string_view save_kit_file(const std::filesystem::path& path, std::string_view html,
                               const std::function<void(const std::filesystem::path&)>& open, FileWriter& writer) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(html.data()), html.size());
    // The opener is called only after the file has been written.
    if (!write_private_file(path, bytes, writer)) return kit_save_failed_toast;
    if (open) open(path);
    return kit_saved_toast;
}

std::string_view kit_dialog_failure_toast(const FileDialogResult& result) {
    if (std::holds_alternative<FileDialogUnavailable>(result)) return kit_no_dialog_toast;
    if (std::holds_alternative<FileDialogRefused>(result)) return kit_save_failed_toast;
    // A cancel, or any other answer, yields an empty view, and the caller posts nothing for it.
    return {};
}

}  // namespace brenlow
