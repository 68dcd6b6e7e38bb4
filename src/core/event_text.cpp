#include "core/event_text.hpp"

#include <cstdint>

#include "core/base32.hpp"
#include "core/import/unicode.hpp"
#include "core/timestamp.hpp"

namespace brenlow {
namespace {

// Deeper values are left to the general reader (events nest two levels).
constexpr int kMaxDepth = 16;

// A cursor over the text. Every reader returns none (or false) on the first byte that is not in the
// canonical form; the whole read is then abandoned.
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

    [[nodiscard]] bool peek(char c) const noexcept { return pos_ < text_.size() && text_[pos_] == c; }

    // A string without escapes or control characters; its bytes are its value.
    std::optional<std::string_view> string() {
        if (!take('"')) return std::nullopt;
        const std::size_t start = pos_;
        bool ascii = true;
        for (; pos_ < text_.size(); ++pos_) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') break;
            if (c < 0x20 || c == '\\') return std::nullopt;
            ascii = ascii && c < 0x80;
        }
        if (pos_ == text_.size()) return std::nullopt;
        const std::string_view value = text_.substr(start, pos_ - start);
        ++pos_;
        if (!ascii && !is_valid_utf8(value)) return std::nullopt;
        return value;
    }

    // A non-negative integer in plain decimal (no sign, no leading zero, no fraction or exponent), within
    // 18 digits.
    std::optional<std::int64_t> integer() {
        const std::size_t start = pos_;
        std::int64_t value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (pos_ - start < 18) value = value * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        const std::size_t digits = pos_ - start;
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) return std::nullopt;
        if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return std::nullopt;
        return value;
    }

    std::optional<bool> boolean() {
        if (take_word("true")) return true;
        if (take_word("false")) return false;
        return std::nullopt;
    }

    // An array of strings.
    std::optional<std::vector<std::string>> strings() {
        if (!take('[')) return std::nullopt;
        std::vector<std::string> out;
        if (take(']')) return out;
        do {
            auto s = string();
            if (!s) return std::nullopt;
            out.emplace_back(*s);
        } while (take(','));
        if (!take(']')) return std::nullopt;
        return out;
    }

    // Any value whose content does not matter, checked as strictly as the rest.
    bool skip_value(int depth) {
        if (depth > kMaxDepth || pos_ >= text_.size()) return false;
        switch (text_[pos_]) {
        case '"': return string().has_value();
        case 't':
        case 'f': return boolean().has_value();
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
            std::string_view previous;
            bool first = true;
            do {
                auto key = next_key(previous, first);
                if (!key || !skip_value(depth + 1)) return false;
            } while (take(','));
            return take('}');
        }
        default: return integer().has_value();
        }
    }

    // The next member's key and its colon; keys must rise strictly (so none repeats).
    std::optional<std::string_view> next_key(std::string_view& previous, bool& first) {
        auto key = string();
        if (!key || (!first && !(previous < *key)) || !take(':')) return std::nullopt;
        previous = *key;
        first = false;
        return key;
    }

private:
    bool take_word(std::string_view word) noexcept {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The members of the "data" object that an event may use.
struct DataFields {
    std::optional<Uuid> account_id;
    std::optional<std::string_view> algorithm;
    std::optional<std::int64_t> digits;
    std::optional<std::vector<std::string>> domains;
    std::optional<bool> favorite;
    std::optional<std::string_view> issuer;
    std::optional<std::string_view> label;
    std::optional<std::int64_t> period;
    std::optional<std::string_view> secret;
};

// Reads one known member into its slot; a value of another type ends the read.
bool read_data_member(Cursor& in, std::string_view key, DataFields& d) {
    auto text_into = [&in](std::optional<std::string_view>& slot) {
        slot = in.string();
        return slot.has_value();
    };
    auto integer_into = [&in](std::optional<std::int64_t>& slot) {
        slot = in.integer();
        return slot.has_value();
    };
    if (key == "account_id") {
        auto s = in.string();
        if (!s) return false;
        d.account_id = parse_uuid(*s);
        return d.account_id.has_value();
    }
    if (key == "algorithm") return text_into(d.algorithm);
    if (key == "digits") return integer_into(d.digits);
    if (key == "domains") {
        d.domains = in.strings();
        return d.domains.has_value();
    }
    if (key == "favorite") {
        d.favorite = in.boolean();
        return d.favorite.has_value();
    }
    if (key == "issuer") return text_into(d.issuer);
    if (key == "label") return text_into(d.label);
    if (key == "period") return integer_into(d.period);
    if (key == "secret") return text_into(d.secret);
    return in.skip_value(1);
}

std::optional<EventData> event_data(std::string_view type, DataFields& d) {
    if (!d.account_id) return std::nullopt;
    if (type == "account.favorited.v1") {
        if (!d.favorite) return std::nullopt;
        return AccountFavorited{*d.favorite, *d.account_id};
    }
    if (type == "account.renamed.v1") {
        if (!d.issuer || !d.label || !d.domains) return std::nullopt;
        return AccountRenamed{std::string(*d.issuer), std::string(*d.label), std::move(*d.domains), *d.account_id};
    }
    if (type == "account.deleted.v1") return AccountDeleted{*d.account_id};
    if (type != "account.added.v1") return std::nullopt;
    if (!d.secret || !d.digits || !d.period || !d.issuer || !d.label || !d.algorithm || !d.domains) return std::nullopt;
    if ((*d.digits != 6 && *d.digits != 8) || (*d.period != 30 && *d.period != 60)) return std::nullopt;
    const auto algorithm = parse_otp_algorithm(*d.algorithm);
    if (!algorithm) return std::nullopt;
    auto secret = base32_decode_lenient(*d.secret);
    if (!secret || secret->empty()) return std::nullopt;
    AccountAdded added;
    added.issuer = std::string(*d.issuer);
    added.label = std::string(*d.label);
    added.secret = std::move(*secret);
    added.domains = std::move(*d.domains);
    added.account_id = *d.account_id;
    added.digits = static_cast<std::uint32_t>(*d.digits);
    added.period = static_cast<std::uint32_t>(*d.period);
    added.algorithm = *algorithm;
    return added;
}

}  // namespace

std::optional<VaultEvent> read_canonical_event(std::string_view text) {
    Cursor in(text);
    std::optional<Uuid> event_id, client_id;
    std::optional<std::int64_t> created_at;
    std::optional<std::string_view> type;
    DataFields data;
    bool has_data = false;

    if (!in.take('{')) return std::nullopt;
    std::string_view previous;
    bool first = true;
    do {
        auto key = in.next_key(previous, first);
        if (!key) return std::nullopt;
        if (*key == "client_id" || *key == "event_id") {
            auto s = in.string();
            if (!s) return std::nullopt;
            auto id = parse_uuid(*s);
            if (!id) return std::nullopt;
            (*key == "client_id" ? client_id : event_id) = *id;
        } else if (*key == "created_at") {
            auto s = in.string();
            if (!s) return std::nullopt;
            created_at = parse_rfc3339_ms(*s);
            if (!created_at) return std::nullopt;
        } else if (*key == "type") {
            type = in.string();
            if (!type) return std::nullopt;
        } else if (*key == "data") {
            if (!in.take('{')) return std::nullopt;
            has_data = true;
            if (!in.take('}')) {
                std::string_view data_previous;
                bool data_first = true;
                do {
                    auto data_key = in.next_key(data_previous, data_first);
                    if (!data_key || !read_data_member(in, *data_key, data)) return std::nullopt;
                } while (in.take(','));
                if (!in.take('}')) return std::nullopt;
            }
        } else if (!in.skip_value(1)) {
            return std::nullopt;
        }
    } while (in.take(','));
    if (!in.take('}') || !in.at_end()) return std::nullopt;
    if (!event_id || !client_id || !created_at || !type || !has_data) return std::nullopt;

    auto event_data_value = event_data(*type, data);
    if (!event_data_value) return std::nullopt;
    VaultEvent event;
    event.event_id = *event_id;
    event.client_id = *client_id;
    event.created_at = *created_at;
    event.data = std::move(*event_data_value);
    return event;
}

}  // namespace brenlow
