// Fuzzes the single-instance guard's two readers: the text of instance.lock and the request line the
// instance server reads from any local process. A lock that reads is written back and reads the same;
// a request is accepted only with the instance's token, and what the client sends for an accepted
// request is read back as that request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_lock(text);
    check_request_line(text);
    return 0;
}
