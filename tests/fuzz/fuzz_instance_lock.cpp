// Fuzzes the single-instance guard's readers: the text of instance.lock, and the request line the
// instance server reads from any local process, both how its bytes are put together into one line
// and how that line is read. A lock that reads is written back and reads the same; a line is
// assembled alike however its bytes were split, within the cap; a request is accepted only with the
// instance's token, and what the client sends for an accepted request is read back as that request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/instance_guard.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace brenlow;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

void check_lock(std::string_view text) {
    const auto info = parse_instance_lock(text);
    if (!info) return;
    FUZZ_CHECK(!info->token.empty());
    const std::string written = format_instance_lock(*info);
    const auto again = parse_instance_lock(written);
    FUZZ_CHECK(again && again->port == info->port && again->token == info->token);
    FUZZ_CHECK(format_instance_lock(*again) == written);
}

// `request` was accepted for `line` under `token`.
void check_accepted(std::string_view line, std::string_view token, const InstanceRequest& request) {
    FUZZ_CHECK(line.starts_with(std::string(token) + " "));
    if (request.kind == InstanceRequest::Kind::Url) FUZZ_CHECK(request.url.size() <= max_forwarded_link_bytes);
    // Any other token of the same length is refused.
    std::string other(token);
    other[other.size() - 1] = other.back() == 'x' ? 'y' : 'x';
    FUZZ_CHECK(!decode_request_line(line, other));
    // The client's line for this request reads back as the same request.
    const std::optional<std::string> link =
        request.kind == InstanceRequest::Kind::Url ? std::optional<std::string>(request.url) : std::nullopt;
    if (link_fits_request(link)) {
        const auto again = decode_request_line(encode_request_line(token, link), token);
        FUZZ_CHECK(again && again->kind == request.kind && again->url == request.url);
    }
}

void check_request_line(std::string_view line) {
    if (const auto request = decode_request_line(line, kToken)) check_accepted(line, kToken, *request);
    // The client sends any link that fits; the server reads it without its trailing white space (a
    // link of white space only is then no link, and refused).
    const std::string link(line);
    if (link_fits_request(link) && !trim_white_space(link).empty()) {
        const auto sent = decode_request_line(encode_request_line(kToken, link), kToken);
        FUZZ_CHECK(sent && sent->kind == InstanceRequest::Kind::Url);
        FUZZ_CHECK(link.starts_with(sent->url) && trim_white_space(std::string_view(link).substr(sent->url.size())).empty());
    }
    // The line's own first word as the token, so the command part is reached too.
    const std::string_view first = line.substr(0, line.find(' '));
    if (first.empty() || first.size() == line.size()) return;
    if (const auto request = decode_request_line(line, first)) {
        check_accepted(line, first, *request);
    }
}

// Feeds `bytes` to assemble_line in the chunks of `sizes` (the rest in one chunk), stopping as the
// server does at the first outcome that is not NeedMore.
LineAssembly assemble_in_chunks(std::string& line, std::string_view bytes, const std::vector<std::size_t>& sizes,
                                std::size_t cap) {
    LineAssembly outcome = LineAssembly::NeedMore;
    std::size_t at = 0;
    for (std::size_t i = 0; outcome == LineAssembly::NeedMore && (i == 0 || at < bytes.size()); ++i) {
        const std::size_t size = i < sizes.size() ? sizes[i] : bytes.size() - at;
        outcome = assemble_line(line, bytes.substr(at, size), cap);
        at += std::min(size, bytes.size() - at);
    }
    return outcome;
}

// What the server's line assembly must give for `bytes` read in any chunks: the line up to and
// including the first "\n" when it fits the cap, else a refusal; without a line end, the bytes so far.
void check_line_assembly(std::string_view bytes, std::size_t cap, const std::vector<std::size_t>& sizes) {
    const std::size_t end = bytes.find('\n');
    const std::string_view first = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
    const LineAssembly expected = first.size() > cap              ? LineAssembly::TooLong
                                  : end != std::string_view::npos ? LineAssembly::Whole
                                                                  : LineAssembly::NeedMore;
    for (const auto& split : {std::vector<std::size_t>{}, std::vector<std::size_t>(bytes.size(), 1), sizes}) {
        std::string line;
        const LineAssembly outcome = assemble_in_chunks(line, bytes, split, cap);
        FUZZ_CHECK(outcome == expected);
        FUZZ_CHECK(line.size() <= cap && first.starts_with(line));
        if (outcome != LineAssembly::TooLong) FUZZ_CHECK(line == first);
        if (outcome == LineAssembly::Whole) FUZZ_CHECK(line.find('\n') == line.size() - 1);
    }
}

// Chunk sizes (1 to 64 bytes) taken from the input's bytes, read backwards.
std::vector<std::size_t> chunk_sizes(std::string_view bytes) {
    std::vector<std::size_t> sizes;
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) sizes.push_back(1 + static_cast<unsigned char>(*it) % 64);
    return sizes;
}

void check_request_bytes(std::string_view bytes) {
    const std::vector<std::size_t> sizes = chunk_sizes(bytes);
    check_line_assembly(bytes, max_request_line_bytes, sizes);
    check_line_assembly(bytes, max_reply_line_bytes, sizes);
    // A small cap from the first byte, so that refusals are reached with short inputs too.
    if (!bytes.empty()) check_line_assembly(bytes.substr(1), static_cast<unsigned char>(bytes[0]), sizes);
    // The server's whole path: any line the client sends for a link that fits is assembled whole
    // within the cap, whatever follows it and however it is split, and reads back as that link.
    const std::string link(bytes.substr(0, bytes.find('\n')));
    if (!link_fits_request(link) || trim_white_space(link).empty()) return;
    const std::string sent = encode_request_line(kToken, link);
    std::string line;
    FUZZ_CHECK(assemble_in_chunks(line, sent + std::string(bytes), sizes, max_request_line_bytes) ==
               LineAssembly::Whole);
    FUZZ_CHECK(line == sent);
    const auto request = decode_request_line(line, kToken);
    FUZZ_CHECK(request && request->kind == InstanceRequest::Kind::Url && link.starts_with(request->url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_lock(text);
    check_request_line(text);
    check_request_bytes(text);
    return 0;
}
