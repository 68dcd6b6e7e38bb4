#include "core/event_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/base32.hpp"
#include "core/import/unicode.hpp"
#include "core/timestamp.hpp"

namespace brenlow {
namespace {

// Deeper values are left to the general reader (events nest two levels).
constexpr int kMaxDepth = 16;

// A cursor over the text. Every reader fails on the first byte that is not in the canonical form; the whole
// read is then abandoned. Texts come back as views, a failure as a view without data; numbers through
// reference arguments. Not as optionals: the replay reads thousands of events, and an optional view is
// returned through memory, which stalls the processor when it reads the view back at once.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    [[nodiscard]] bool at_end() const noexcept { return pos_ == text_.size(); }

    bool take(char c) noexcept {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Whether a text reader failed.
    static bool failed(std::string_view value) noexcept { return value.data() == nullptr; }

    // A string without escapes or control characters; its bytes are its value.
    std::string_view string() {
        std::size_t at = pos_;
        if (at == text_.size() || text_[at] != '"') return {};
        const std::size_t start = ++at;
        bool ascii = true;
        for (;;) {
            at = skip_plain_ascii(at);
            if (at == text_.size()) return {};
            const auto c = static_cast<unsigned char>(text_[at]);
            if (c == '"') break;
            if (c < 0x20 || c == '\\') return {};
            ascii = ascii && c < 0x80;
            ++at;
        }
        const std::string_view value(text_.data() + start, at - start);
        pos_ = at + 1;
        if (!ascii && !is_valid_utf8(value)) return {};
        return value;
    }

    // A non-negative integer in plain decimal (no sign, no leading zero, no fraction or exponent), within
    // 18 digits.
    bool integer(std::int64_t& value) {
        const std::size_t start = pos_;
        value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (pos_ - start < 18) value = value * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        const std::size_t digits = pos_ - start;
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) return false;
        return !(pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'));
    }

    bool boolean(bool& value) {
        if (take_word("true")) {
            value = true;
            return true;
        }
        value = false;
        return take_word("false");
    }

    // An array of strings.
    bool strings(std::vector<std::string>& out) {
        out.clear();
        if (!take('[')) return false;
        if (take(']')) return true;
        // The values are found first, so that the list is allocated once.
        std::array<std::string_view, 8> found;
        std::vector<std::string_view> more;
        std::size_t count = 0;
        do {
            const std::string_view s = string();
            if (failed(s)) return false;
            if (count < found.size()) {
                found[count] = s;
            } else {
                more.push_back(s);
            }
            ++count;
        } while (take(','));
        if (!take(']')) return false;
        out.reserve(count);
        for (std::size_t i = 0; i < count && i < found.size(); ++i) out.emplace_back(found[i]);
        for (const auto s : more) out.emplace_back(s);
        return true;
    }

    // Any value whose content does not matter, checked as strictly as the rest.
    bool skip_value(int depth) {
        if (depth > kMaxDepth || pos_ >= text_.size()) return false;
        switch (text_[pos_]) {
        case '"': return !failed(string());
        case 't':
        case 'f': {
            bool ignored = false;
            return boolean(ignored);
        }
        case 'n': return take_word("null");
        case '[':
            ++pos_;
            if (take(']')) return true;
            do {
                if (!skip_value(depth + 1)) return false;
            } while (take(','));
            return take(']');
        case '{': {
            ++pos_;
            if (take('}')) return true;
            Members members;
            do {
                if (failed(next_key(members)) || !skip_value(depth + 1)) return false;
            } while (take(','));
            return take('}');
        }
        default: {
            std::int64_t ignored = 0;
            return integer(ignored);
        }
        }
    }

    // The keys read so far in one object.
    struct Members {
        std::string_view previous;
        bool first = true;
    };

    // The next member's key and its colon; keys must rise strictly (so none repeats).
    std::string_view next_key(Members& members) {
        const std::string_view key = string();
        if (failed(key) || (!members.first && !rises(members.previous, key)) || !take(':')) return {};
        members.previous = key;
        members.first = false;
        return key;
    }

private:
    // Moves from `at` over printable ASCII other than the quote and the backslash, eight bytes at a time: the
    // strings of an event are most of its text. Returns the first other byte's place (or one near the end,
    // from where the caller goes on byte by byte).
    [[nodiscard]] std::size_t skip_plain_ascii(std::size_t at) const noexcept {
        constexpr std::uint64_t ones = 0x0101010101010101;
        constexpr std::uint64_t highs = 0x8080808080808080;
        // The high bit of each byte below n; the lowest flagged byte is exact (borrows only run upwards).
        auto below = [](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x & highs; };
        while (text_.size() - at >= 8) {
            std::uint64_t x = 0;
            std::memcpy(&x, text_.data() + at, 8);
            const std::uint64_t stops = below(x, 0x20) | below(x ^ (ones * '"'), 1) | below(x ^ (ones * '\\'), 1) |
                                        (x & highs);
            if (stops != 0) {
                if constexpr (std::endian::native == std::endian::little) {
                    at += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
                }
                return at;
            }
            at += 8;
        }
        return at;
    }

    // Whether `b` comes after `a` in byte order.
    static bool rises(std::string_view a, std::string_view b) noexcept {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
        return a.size() < b.size();
    }

    bool take_word(std::string_view word) noexcept {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The members of the "data" object that an event may use, each with whether it was present.
struct DataFields {
    Uuid account_id;
    std::string_view algorithm, issuer, label, secret;
    std::int64_t digits = 0, period = 0;
    std::vector<std::string> domains;
    bool favorite = false;
    bool has_account_id = false, has_algorithm = false, has_digits = false, has_domains = false, has_favorite = false,
         has_issuer = false, has_label = false, has_period = false, has_secret = false;
};

// Reads a UUID string.
bool read_uuid(Cursor& in, Uuid& id) {
    const std::string_view text = in.string();
    return !Cursor::failed(text) && parse_uuid_to(text, id);
}

// Reads a string into a slot.
bool read_text(Cursor& in, std::string_view& slot) {
    slot = in.string();
    return !Cursor::failed(slot);
}

// Reads one known member into its slot; a value of another type ends the read.
bool read_data_member(Cursor& in, std::string_view key, DataFields& d) {
    if (key == "account_id") return d.has_account_id = read_uuid(in, d.account_id);
    if (key == "algorithm") return d.has_algorithm = read_text(in, d.algorithm);
    if (key == "digits") return d.has_digits = in.integer(d.digits);
    if (key == "domains") return d.has_domains = in.strings(d.domains);
    if (key == "favorite") return d.has_favorite = in.boolean(d.favorite);
    if (key == "issuer") return d.has_issuer = read_text(in, d.issuer);
    if (key == "label") return d.has_label = read_text(in, d.label);
    if (key == "period") return d.has_period = in.integer(d.period);
    if (key == "secret") return d.has_secret = read_text(in, d.secret);
    return in.skip_value(1);
}

// Writes the event's data for its type into `out`; false when a member the type needs is missing or wrong.
bool event_data(std::string_view type, DataFields& d, EventData& out) {
    if (!d.has_account_id) return false;
    if (type == "account.favorited.v1") {
        if (!d.has_favorite) return false;
        out = AccountFavorited{d.favorite, d.account_id};
        return true;
    }
    if (type == "account.renamed.v1") {
        if (!d.has_issuer || !d.has_label || !d.has_domains) return false;
        out = AccountRenamed{std::string(d.issuer), std::string(d.label), std::move(d.domains), d.account_id};
        return true;
    }
    if (type == "account.deleted.v1") {
        out = AccountDeleted{d.account_id};
        return true;
    }
    if (type != "account.added.v1") return false;
    if (!d.has_secret || !d.has_digits || !d.has_period || !d.has_issuer || !d.has_label || !d.has_algorithm ||
        !d.has_domains) {
        return false;
    }
    if ((d.digits != 6 && d.digits != 8) || (d.period != 30 && d.period != 60)) return false;
    const auto algorithm = parse_otp_algorithm(d.algorithm);
    if (!algorithm) return false;
    auto secret = base32_decode_lenient(d.secret);
    if (!secret || secret->empty()) return false;
    auto& added = out.emplace<AccountAdded>();
    added.issuer = std::string(d.issuer);
    added.label = std::string(d.label);
    added.secret = std::move(*secret);
    added.domains = std::move(d.domains);
    added.account_id = d.account_id;
    added.digits = static_cast<std::uint32_t>(d.digits);
    added.period = static_cast<std::uint32_t>(d.period);
    added.algorithm = *algorithm;
    return true;
}

// Reads the text into `event` (built in place: the replay reads thousands of events); false as soon as the
// text leaves the canonical form or is no usable event.
bool read_into(std::string_view text, VaultEvent& event) {
    Cursor in(text);
    bool has_event_id = false, has_client_id = false, has_created_at = false, has_type = false, has_data = false;
    std::string_view type;
    DataFields data;

    if (!in.take('{')) return false;
    Cursor::Members members;
    do {
        const std::string_view key = in.next_key(members);
        if (Cursor::failed(key)) return false;
        if (key == "client_id") {
            if (!(has_client_id = read_uuid(in, event.client_id))) return false;
        } else if (key == "event_id") {
            if (!(has_event_id = read_uuid(in, event.event_id))) return false;
        } else if (key == "created_at") {
            const std::string_view stamp = in.string();
            if (Cursor::failed(stamp)) return false;
            const auto created_at = parse_rfc3339_ms(stamp);
            if (!created_at) return false;
            event.created_at = *created_at;
            has_created_at = true;
        } else if (key == "type") {
            if (!(has_type = read_text(in, type))) return false;
        } else if (key == "data") {
            if (!in.take('{')) return false;
            has_data = true;
            if (!in.take('}')) {
                Cursor::Members data_members;
                do {
                    const std::string_view data_key = in.next_key(data_members);
                    if (Cursor::failed(data_key) || !read_data_member(in, data_key, data)) return false;
                } while (in.take(','));
                if (!in.take('}')) return false;
            }
        } else if (!in.skip_value(1)) {
            return false;
        }
    } while (in.take(','));
    if (!in.take('}') || !in.at_end()) return false;
    if (!has_event_id || !has_client_id || !has_created_at || !has_type || !has_data) return false;
    return event_data(type, data, event.data);
}

}  // namespace

std::optional<VaultEvent> read_canonical_event(std::string_view text) {
    std::optional<VaultEvent> event(std::in_place);
    if (!read_into(text, *event)) event.reset();
    return event;
}

}  // namespace brenlow
