/*
 * Tests read_canonical_event, a fast reader for events in the exact form the program writes,
 * against the general path of parse_json followed by parse_vault_event_json. Events makes random
 * events from a seeded engine, event_plaintext writes them, and describe flattens every field into
 * one string so two readings compare with a single equality. The fast reader may decline any text,
 * so expect_agreement checks only the texts it accepts. The tests feed it the program's own
 * output, hand-made departures from the canonical form and randomly damaged texts.
 */
#include "core/event_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace brenlow {
namespace {

// The general reader alone: the JSON tree, then the event.
std::optional<VaultEvent> general(std::string_view text) {
    // DuplicateMembers::Keep keeps repeated keys in the tree rather than failing the parse, and
    // the table below expects the general reader to accept a key given twice.
    auto tree = parse_json(text, DuplicateMembers::Keep);
    if (!tree) return std::nullopt;
    auto event = parse_vault_event_json(*tree);
    if (!event) return std::nullopt;
    return std::move(*event);
}

// Everything an event carries, as one comparable text.
std::string describe(const VaultEvent& e) {
    // The variant index goes first so events of different kinds never describe alike. Each string
    // below is wrapped in brackets, so the two strings a and b differ from the one string ab.
    std::string out = format_uuid(e.event_id) + "|" + format_uuid(e.client_id) + "|" + std::to_string(e.created_at) +
                      "|" + std::to_string(e.data.index()) + "|";
    auto strings = [&out](const std::vector<std::string>& v) {
        for (const auto& s : v) out += "[" + s + "]";
    };
    if (const auto* a = std::get_if<AccountAdded>(&e.data)) {
        out += a->issuer + "|" + a->label + "|" + format_uuid(a->account_id) + "|" + std::to_string(a->digits) + "|" +
               std::to_string(a->period) + "|" + std::string(otp_algorithm_text(a->algorithm)) + "|";
        for (auto b : a->secret.span()) out += std::to_string(b) + ",";
        strings(a->domains);
    } else if (const auto* r = std::get_if<AccountRenamed>(&e.data)) {
        out += r->issuer + "|" + r->label + "|" + format_uuid(r->account_id) + "|";
        strings(r->domains);
    } else if (const auto* f = std::get_if<AccountFavorited>(&e.data)) {
        out += format_uuid(f->account_id) + (f->favorite ? "|true" : "|false");
    } else {
        // Any alternative other than AccountDeleted reaching this branch makes std::get throw
        // bad_variant_access.
        out += format_uuid(std::get<AccountDeleted>(e.data).account_id);
    }
    return out;
}

// Whatever the fast reader reads, the general reader reads the same way.
void expect_agreement(std::string_view text) {
    const auto fast = read_canonical_event(text);
    // A declined text proves nothing, because declining hands the text to the general reader; only
    // an accepted text must match.
    if (!fast) return;
    const auto slow = general(text);
    ASSERT_TRUE(slow.has_value()) << "read only by the fast reader: " << text;
    EXPECT_EQ(describe(*fast), describe(*slow)) << text;
}

class Events {
public:
    explicit Events(unsigned seed) : random_(seed) {}

    // Ids come from new_uuid_v7 and new_uuid_v4 rather than the seeded engine, so only the choices
    // below repeat between runs with the same seed.
    VaultEvent next() {
        VaultEvent event;
        event.event_id = new_uuid_v7();
        event.client_id = new_uuid_v4();
        event.created_at = pick(0, 4102444800000);
        const Uuid id = new_uuid_v4();
        switch (pick(0, 3)) {
        case 0: {
            AccountAdded a;
            a.issuer = text();
            a.label = text();
            // Secrets are 1 to 40 arbitrary bytes, zero included, built as a string so they go
            // through SecretBytes' string_view constructor.
            std::string secret(static_cast<std::size_t>(pick(1, 40)), '\0');
            for (char& c : secret) c = static_cast<char>(pick(0, 255));
            a.secret = SecretBytes(std::string_view(secret));
            a.domains = domains();
            a.account_id = id;
            a.digits = pick(0, 1) ? 6 : 8;
            a.period = pick(0, 1) ? 30 : 60;
            a.algorithm = static_cast<OtpAlgorithm>(pick(0, 2));
            event.data = std::move(a);
            break;
        }
        case 1: event.data = AccountRenamed{text(), text(), domains(), id}; break;
        case 2: event.data = AccountFavorited{pick(0, 1) == 1, id}; break;
        default: event.data = AccountDeleted{id}; break;
        }
        return event;
    }

    // Both bounds are inclusive. This is public so the damage test draws positions and bytes from
    // the same engine.
    std::int64_t pick(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(random_); }

private:
    // Names as people write them: plain ASCII mostly, sometimes quotes, backslashes, control characters,
    // accented, Greek, Cyrillic, Georgian, CJK and emoji.
    std::string text() {
        static const char* pieces[] = {"GitHub", "a", "Z", " ", "0", "ç", "Ação", "Ω", "Ж", "ა", "認証", "🔑",
                                       "\"",     "\\", "\t", "\x1F", "\x7F", "/", "é"};
        std::string out;
        // Zero to six pieces, so an empty name is among the cases.
        const auto n = pick(0, 6);
        for (int i = 0; i < n; ++i) {
            auto k = pick(0, 18);
            // Indexes 12 to 18 are kept only one time in four and otherwise replaced by the first
            // piece, so most texts hold none of them.
            if (k >= 12 && pick(0, 3) != 0) k = 0;  // characters that need escapes: now and then
            out += pieces[k];
        }
        return out;
    }
    std::vector<std::string> domains() {
        std::vector<std::string> out;
        for (auto n = pick(0, 3); n > 0; --n) out.push_back(text() + ".example");
        return out;
    }

    std::mt19937_64 random_;
};

// Over 3000 events, the general reader must give back each written event, and the fast reader must
// agree whenever it reads one. Every text with no backslash must be read fast. read_fast counts
// all fast reads, so it is at least plain.
TEST(CanonicalEvent, ReadsWhatTheProgramWritesAsTheGeneralReaderDoes) {
    Events events(20261214);
    int read_fast = 0, plain = 0;
    for (int i = 0; i < 3000; ++i) {
        const VaultEvent event = events.next();
        const std::string text = event_plaintext(event);
        const auto fast = read_canonical_event(text);
        const auto slow = general(text);
        ASSERT_TRUE(slow.has_value()) << text;
        EXPECT_EQ(describe(*slow), describe(event));
        if (fast) EXPECT_EQ(describe(*fast), describe(event)) << text;
        // Without escapes the text is canonical: the fast reader must take it.
        if (text.find('\\') == std::string::npos) {
            ++plain;
            EXPECT_TRUE(fast.has_value()) << text;
        }
        read_fast += fast.has_value();
    }
    EXPECT_GT(plain, 1000) << "the generator makes mostly plain texts";
    EXPECT_GE(read_fast, plain);
}

TEST(CanonicalEvent, AnythingOutsideTheCanonicalFormIsLeftToTheGeneralReader) {
    // One added event in canonical form, with keys sorted at both levels and no white space. The
    // fast reader must accept it, and each row below departs from it in one way.
    const std::string ok =
        R"({"client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","created_at":"2000-02-29T00:00:00.123Z","data":{)"
        R"("account_id":"0f8fad5b-d9cb-469f-a165-70867728950e","algorithm":"SHA1","digits":6,"domains":[],)"
        R"("issuer":"Exemplo","label":"ana","period":30,"secret":"JBSWY3DPEHPK3PXP"},)"
        R"("event_id":"01890a5d-ac96-774b-bcce-b302099a8057","type":"account.added.v1"})";
    ASSERT_TRUE(read_canonical_event(ok).has_value());
    // Replaces the first occurrence of from, which every row takes from ok.
    auto with = [&ok](std::string_view from, std::string_view to) {
        std::string s = ok;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Row {
        const char* name;
        std::string text;
        bool general_reads;
    };
    // The fast reader refuses every row. general_reads says whether the general reader still
    // accepts the row, which separates spellings the canonical form only forbids (white space,
    // order, a repeated key, an escape) from texts that are not valid events at all.
    const Row rows[] = {
        {"white space between members", with(R"(,"data")", R"(, "data")"), true},
        {"keys out of order", with(R"("digits":6,"domains":[],)", R"("domains":[],"digits":6,)"), true},
        {"a key twice", with(R"("digits":6,)", R"("digits":6,"digits":8,)"), true},
        {"an escaped letter", with(R"("ana")", R"("\u0061na")"), true},
        {"a fraction", with(R"("digits":6,)", R"("digits":6.0,)"), false},
        {"an exponent", with(R"("period":30,)", R"("period":3e1,)"), false},
        {"a leading zero", with(R"("digits":6,)", R"("digits":06,)"), false},
        {"a negative number", with(R"("digits":6,)", R"("digits":-6,)"), false},
        {"an overlong UTF-8 sequence", with(R"("ana")", "\"\xC0\xAF\""), false},
        {"a lone surrogate in UTF-8", with(R"("ana")", "\"\xED\xA0\x80\""), false},
        {"a raw control character", with(R"("ana")", "\"a\x01\""), false},
        {"a byte-order mark", "\xEF\xBB\xBF" + ok, false},
        {"something after the object", ok + " ", true},
        {"a second value", ok + "{}", false},
        {"an unknown member holding deep arrays",
         with(R"(,"type")", R"(,"x":)" + std::string(20, '[') + "1" + std::string(20, ']') + R"(,"type")"), true},
        {"an unknown type", with("account.added.v1", "account.added.v2"), false},
        {"no data", with(R"("data":{)", R"("datum":{)"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(read_canonical_event(row.text).has_value());
        EXPECT_EQ(general(row.text).has_value(), row.general_reads);
    }
    // Members it does not know, in the canonical form, are skipped as the general reader skips them.
    const std::string extra = with(R"(,"type")", R"(,"note":{"a":[1,true,null,"x"],"b":{}},"type")");
    ASSERT_TRUE(read_canonical_event(extra).has_value());
    expect_agreement(extra);
}

// Random damage to real texts: whatever the fast reader still takes, the general reader takes the same way.
TEST(CanonicalEvent, DamagedTextsAreNeverReadDifferently) {
    // Each round makes one to three edits at random positions, overwriting, inserting or deleting
    // one byte. The byte is drawn from JSON punctuation, digits, letters, control bytes and bytes
    // that start or break UTF-8 sequences.
    Events events(7);
    const char bytes[] = {'"', '\\', ' ', ',', ':', '{', '}', '[', ']', '0', '1', '6', '-', '.', 'e', 'a', 'z', '\0',
                          '\x1F', '\x7F', '\x80', '\xC3', '\xED', '\xFF'};
    for (int i = 0; i < 4000; ++i) {
        std::string text = event_plaintext(events.next());
        for (auto n = events.pick(1, 3); n > 0; --n) {
            // A written event is far longer than three bytes, so the text never empties and size -
            // 1 never wraps.
            const auto at = static_cast<std::size_t>(events.pick(0, static_cast<std::int64_t>(text.size()) - 1));
            const char b = bytes[events.pick(0, sizeof bytes - 1)];
            switch (events.pick(0, 2)) {
            case 0: text[at] = b; break;
            case 1: text.insert(at, 1, b); break;
            default: text.erase(at, 1); break;
            }
        }
        expect_agreement(text);
        // A failed ASSERT inside expect_agreement returns only from that helper, so the loop
        // checks here to stop at the first disagreement instead of reporting thousands.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace brenlow
