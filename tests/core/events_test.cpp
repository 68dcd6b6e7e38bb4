/*
 * Tests the event writer, reader and sealer. event_plaintext must write a fixed canonical text,
 * and parse_vault_event must read every kind back, refuse each broken field and accept other
 * spellings. seal_vault_event must seal under the vault key, with the user and event ids as
 * associated data. The sealing tests also cover the client id written to the vault file before the
 * first event, the failures that write nothing, and the size limit, where sealed_event_size's
 * prediction must match the sealed size. fixed_event pins the ids and the time so texts compare
 * byte for byte.
 */
#include "core/events.hpp"

#include <gtest/gtest.h>

#include "core/seal.hpp"
#include "core/vault_fixtures.hpp"

namespace brenlow {
namespace {

using testing::ScratchDir;
using testing::read_file;
using testing::uuid_text;

std::span<const std::uint8_t> bytes(std::string_view text) { return byte_span(text); }

// Fixed ids and a time whose canonical spelling is the time stamp in kAddedText, so the written
// text can be compared as a whole.
VaultEvent fixed_event(EventData data) {
    VaultEvent event;
    event.event_id = uuid_text("01890a5d-ac96-774b-bcce-b302099a8057");
    event.client_id = uuid_text("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    event.created_at = 951782400123;
    event.data = std::move(data);
    return event;
}

AccountAdded sample_added() {
    AccountAdded added;
    added.issuer = "Exemplo";
    added.label = "a\"b\\c\td\xC3\xA9\x1F/\x7F";
    added.secret = SecretBytes(std::string_view("Hello!\xDE\xAD\xBE\xEF"));
    added.domains = {"example.com", "b.example"};
    added.account_id = uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e");
    added.digits = 8;
    added.period = 60;
    added.algorithm = OtpAlgorithm::SHA256;
    return added;
}

// Raw literals keep the backslashes the writer emits as text, while the ordinary literals between
// them put the UTF-8 letter and 0x7F in as raw bytes.
constexpr std::string_view kAddedText =
    R"({"client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","created_at":"2000-02-29T00:00:00.123Z","data":{)"
    R"("account_id":"0f8fad5b-d9cb-469f-a165-70867728950e","algorithm":"SHA256","digits":8,)"
    R"("domains":["example.com","b.example"],"issuer":"Exemplo","label":"a\"b\\c\td)"
    "\xC3\xA9"
    R"(\u001f/)"
    "\x7F"
    R"(","period":60,"secret":"JBFHX9CSUMMI2IFV"},"event_id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
    R"("type":"account.added.v1"})";

TEST(VaultEvent, PlaintextIsCanonicalWithSortedKeysAndTheEventEscapes) {
    EXPECT_EQ(event_plaintext(fixed_event(sample_added())), kAddedText);
    EXPECT_EQ(event_plaintext(fixed_event(AccountFavorited{true, uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e")})),
              R"({"client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","created_at":"2000-02-29T00:00:00.123Z",)"
              R"("data":{"account_id":"0f8fad5b-d9cb-469f-a165-70867728950e","favorite":true},)"
              R"("event_id":"01890a5d-ac96-774b-bcce-b302099a8057","type":"account.favorited.v1"})");
}

// Each of the four kinds is written, read back and compared on its shared fields, then written
// again to cover the fields of its own kind.
TEST(VaultEvent, EveryTypeReadsBackFromItsPlaintext) {
    const Uuid id = uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e");
    std::vector<EventData> all;
    all.emplace_back(sample_added());
    all.emplace_back(AccountRenamed{"i", "l", {}, id});
    all.emplace_back(AccountFavorited{false, id});
    all.emplace_back(AccountDeleted{id});
    for (auto& data : all) {
        const VaultEvent event = fixed_event(std::move(data));
        SCOPED_TRACE(std::string(event_type_text(event.data)));
        const std::string text = event_plaintext(event);
        auto read = parse_vault_event(bytes(text));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->event_id, event.event_id);
        EXPECT_EQ(read->client_id, event.client_id);
        EXPECT_EQ(read->created_at, event.created_at);
        ASSERT_EQ(read->data.index(), event.data.index());
        EXPECT_EQ(event_plaintext(*read), text);  // every field survived
    }
}

// A well-formed added event with one part of its text replaced.
std::string added_with(std::string_view from, std::string_view to) {
    std::string text(kAddedText);
    const auto at = text.find(from);
    // A missing pattern fails the test here and returns the text unchanged, so a stale pattern
    // cannot pass unnoticed as a valid event.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(VaultEvent, ReaderRejectsEveryBrokenField) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Each case breaks one rule of a valid text. Numbers must be plain integers within range,
    // digits and period take only certain values, an id must be a UUID string, the time stamp
    // needs its fraction, and strings and lists must have their types. The oversize digits case
    // checks that a value past the 64-bit range is refused rather than wrapped.
    const Case cases[] = {
        {"not JSON", "{"},
        {"an array", "[]"},
        {"trailing text", std::string(kAddedText) + "x"},
        {"unknown type", added_with("account.added.v1", "account.added.v2")},
        {"type in upper case", added_with("account.added.v1", "ACCOUNT.ADDED.V1")},
        {"event id not a UUID", added_with("01890a5d-ac96-774b-bcce-b302099a8057", "01890a5d")},
        {"client id a number", added_with(R"("7c9e6679-7425-40de-944b-e07fc1f90ae7")", "7")},
        {"time stamp without fraction", added_with("2000-02-29T00:00:00.123Z", "2000-02-29T00:00:00Z")},
        {"data not an object", added_with(R"("data":{)", R"("data":[],"x":{)")},
        {"account id missing", added_with(R"("account_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)", "")},
        {"digits 7", added_with(R"("digits":8)", R"("digits":7)")},
        {"digits above 2^63 - 1", added_with(R"("digits":8)", R"("digits":9223372036854775816)")},
        {"digits quoted", added_with(R"("digits":8)", R"("digits":"8")")},
        {"period 30.0", added_with(R"("period":60)", R"("period":30.0)")},
        {"period 45", added_with(R"("period":60)", R"("period":45)")},
        {"empty secret", added_with(R"("secret":"JBSWY3DPEHPK3PXP")", R"("secret":"")")},
        {"secret of one symbol", added_with(R"("secret":"JBSWY3DPEHPK3PXP")", R"("secret":"J")")},
        {"secret with a stray character", added_with(R"("secret":"JBSWY3DPEHPK3PXP")", R"("secret":"JBSW!")")},
        {"algorithm in lower case", added_with(R"("algorithm":"SHA256")", R"("algorithm":"sha256")")},
        {"no domains", added_with(R"("domains":["example.com","b.example"],)", "")},
        {"a domain that is not a string", added_with(R"(["example.com","b.example"])", R"(["example.com",1])")},
        {"issuer null", added_with(R"("issuer":"Exemplo")", R"("issuer":null)")},
        {"favorite not a boolean",
         R"({"client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","created_at":"1970-01-01T00:00:00.000Z","data":{"account_id":"0f8fad5b-d9cb-469f-a165-70867728950e","favorite":1},"event_id":"01890a5d-ac96-774b-bcce-b302099a8057","type":"account.favorited.v1"})"},
        {"rename without label",
         R"({"client_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","created_at":"1970-01-01T00:00:00.000Z","data":{"account_id":"0f8fad5b-d9cb-469f-a165-70867728950e","issuer":"","domains":[]},"event_id":"01890a5d-ac96-774b-bcce-b302099a8057","type":"account.renamed.v1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_vault_event(bytes(c.text)).has_value());
    }
}

TEST(VaultEvent, ReaderAcceptsOtherInstallationsSpellings) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Every case must still read as the same event, with ids, time and secret compared against the
    // canonical values. So an offset time stamp must land on the same millisecond, and the
    // lower-case secret with blanks must decode to the same bytes.
    const Case cases[] = {
        {"secret in lower case with blanks", added_with(R"("secret":"JBSWY3DPEHPK3PXP")", R"("secret":"jbsw y3dp ehpk 3pxp")")},
        {"ids in other UUID forms", added_with(R"("event_id":"01890a5d-ac96-774b-bcce-b302099a8057")",
                                               R"("event_id":"{01890A5D-AC96-774B-BCCE-B302099A8057}")")},
        {"unknown keys at both levels", added_with(R"("data":{)", R"("x":[1,{}],"data":{"y":null,)")},
        {"time stamp with an offset", added_with("2000-02-29T00:00:00.123Z", "2000-02-29T01:00:00.123+01:00")},
        {"white space around", " \n" + std::string(kAddedText) + "\t"},
        {"digits 6 and period 30", added_with(R"("digits":8)", R"("digits":6)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_vault_event(bytes(c.text));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->event_id, uuid_text("01890a5d-ac96-774b-bcce-b302099a8057"));
        EXPECT_EQ(read->created_at, 951782400123);
        const auto& added = std::get<AccountAdded>(read->data);
        EXPECT_EQ(added.secret, SecretBytes(std::string_view("Hello!\xDE\xAD\xBE\xEF")));
    }
}

// Sealing gives a version 7 event id and repeats the event's ids beside the blob. The blob opens
// with the vault key and the event_aad of the user id and event id, giving exactly the event's
// plaintext.
TEST(SealVaultEvent, SealedEventOpensUnderTheVaultKeyWithUserAndEventIds) {
    Vault vault = testing::unlocked_vault();
    auto sealed = seal_vault_event(vault, AccountDeleted{uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e")});
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->event_id, sealed->event.event_id);
    EXPECT_EQ(sealed->client_id, sealed->event.client_id);
    EXPECT_EQ(uuid_version(sealed->event_id), 7u);
    auto blob = parse_sealed_blob(sealed->blob);
    ASSERT_TRUE(blob.has_value());
    auto plaintext = open_blob(*blob, *vault.vault_key, event_aad(vault.user_id, sealed->event_id));
    ASSERT_TRUE(plaintext.has_value());
    EXPECT_EQ(plaintext->view(), event_plaintext(sealed->event));
    EXPECT_EQ(event_aad(vault.user_id, sealed->event_id).size(), 73u);
    // The store was given no row: sealing stores nothing.
    EXPECT_TRUE(vault.store->snapshot().events.empty());
}

// The first seal writes a version 4 client id into the vault file before returning, and the next
// seal reuses it while its event id differs.
TEST(SealVaultEvent, ClientIdIsWrittenBeforeTheFirstEventAndReused) {
    ScratchDir dir;
    Vault vault = testing::unlocked_vault(dir / "vault.json");
    auto first = seal_vault_event(vault, AccountDeleted{new_uuid_v4()});
    ASSERT_TRUE(first.has_value());
    auto on_disk = parse_vault_file(read_file(dir / "vault.json"));
    ASSERT_TRUE(on_disk.has_value());
    ASSERT_TRUE(on_disk->client_id.has_value());
    EXPECT_EQ(*on_disk->client_id, first->client_id);
    EXPECT_EQ(uuid_version(first->client_id), 4u);
    auto second = seal_vault_event(vault, AccountDeleted{new_uuid_v4()});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->client_id, first->client_id);
    EXPECT_NE(second->event_id, first->event_id);
}

// Three failures, in order of where they stop. With no key, it stops before any write. With an
// unwritable file, it stops after trying to store the client id. With a too-large event, it stops
// after the client id is stored but before any event is.
TEST(SealVaultEvent, FailuresWriteNothing) {
    ScratchDir dir;
    const auto path = dir / "vault.json";
    {
        SCOPED_TRACE("locked: not even a client id");
        Vault vault = testing::unlocked_vault(path);
        // Dropping the vault key makes the vault count as locked.
        vault.vault_key.reset();
        auto sealed = seal_vault_event(vault, AccountDeleted{new_uuid_v4()});
        ASSERT_FALSE(sealed.has_value());
        EXPECT_EQ(sealed.error(), EditError::Locked);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    {
        SCOPED_TRACE("the client id cannot be written");
        Vault vault = testing::unlocked_vault(path);
        // The block on this path must be lifted before the third block reuses the path.
        testing::block_writes_of(path);
        auto sealed = seal_vault_event(vault, AccountDeleted{new_uuid_v4()});
        ASSERT_FALSE(sealed.has_value());
        EXPECT_EQ(sealed.error(), EditError::Storage);
        EXPECT_FALSE(vault.store->snapshot().client_id.has_value());
        testing::unblock_writes_of(path);
    }
    {
        SCOPED_TRACE("too large: the client id stays, the log is unchanged");
        Vault vault = testing::unlocked_vault(path);
        AccountRenamed rename{"issuer", "label", {}, new_uuid_v4()};
        rename.domains.assign(300, std::string(200, 'd'));  // about 60 KB of plaintext, 80 KB sealed
        auto sealed = seal_vault_event(vault, std::move(rename));
        ASSERT_FALSE(sealed.has_value());
        EXPECT_EQ(sealed.error(), EditError::TooLarge);
        EXPECT_TRUE(vault.store->snapshot().client_id.has_value());
        EXPECT_TRUE(vault.store->snapshot().events.empty());
    }
}

TEST(SealVaultEvent, SealedTextOfExactlyTheLimitIsAcceptedAndOneByteMoreIsNot) {
    // A plaintext of 49,073 bytes seals to exactly 65,536 bytes of JSON; one byte more gives 65,540.
    Vault vault = testing::unlocked_vault();
    // The plaintext length with an empty label. Since x needs no escape, a label of n of them adds
    // n bytes, so 49073 - overhead makes the plaintext 49073 bytes. This holds given that ids and
    // time stamps are written at the same width in every event.
    const std::size_t overhead = event_plaintext(fixed_event(AccountRenamed{"", "", {}, new_uuid_v4()})).size();
    auto at_limit = seal_vault_event(vault, AccountRenamed{"", std::string(49073 - overhead, 'x'), {}, new_uuid_v4()});
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->blob.size(), kMaxSealedEventBytes);
    // One label byte more gives a 49074-byte plaintext, which must fail as TooLarge.
    auto over = seal_vault_event(vault, AccountRenamed{"", std::string(49074 - overhead, 'x'), {}, new_uuid_v4()});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), EditError::TooLarge);
}

TEST(SealVaultEvent, PredictedSizeIsTheSealedSize) {
    Vault vault = testing::unlocked_vault();
    const std::size_t overhead = event_plaintext(fixed_event(AccountRenamed{"", "", {}, new_uuid_v4()})).size();
    // sealed_event_size works from the data alone, before any sealing, and must match the sealed
    // blob for a few small labels and for the label at the limit.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{49073 - overhead}}) {
        SCOPED_TRACE(length);
        AccountRenamed data{"", std::string(length, 'x'), {}, new_uuid_v4()};
        const std::size_t predicted = sealed_event_size(data);
        auto sealed = seal_vault_event(vault, std::move(data));
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(predicted, sealed->blob.size());
    }
}

}  // namespace
}  // namespace brenlow
