/*
 * Tests the recovery kit from key to saved file: a 32-byte key turned into hyphenated base32
 * groups and the printed lines, the HTML page filled with the escaped e-mail, the key and the
 * date, the UTC day used as that date, and the saving of the page. Saving returns the toast to
 * show and calls the given opener only after a successful write, so each save test records the
 * opened paths and compares them with the toast. The link and folder ownership tests change owners
 * and users, so they skip themselves unless run as root, and run the save under another uid
 * through run_as_user.
 */
#include "ui/recovery_kit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "core/base32.hpp"
#include "core/files.hpp"
#include "core/temp_dir.hpp"
#include "support/as_user.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;

// Byte i is i*37+11 modulo 256; 37 is odd, so the 32 bytes all differ (key[0] = 11, key[1] = 48,
// key[7] = 270 - 256 = 14), and a swapped or dropped byte shows in the encoding.
std::array<std::uint8_t, 32> sample_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return key;
}

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RecoveryKit, ThirteenGroupsInFourLines) {
    const std::string grouped = grouped_recovery_key(sample_key());
    // 32 bytes are 256 bits, which base32 writes as 52 characters without padding; 13 groups of 4
    // joined by 12 hyphens give 52 + 12 = 64.
    EXPECT_EQ(grouped.size(), 64u);
    EXPECT_EQ(std::count(grouped.begin(), grouped.end(), '-'), 12);
    std::string joined = grouped;
    std::erase(joined, '-');
    EXPECT_EQ(joined, base32_encode(sample_key()));

    // Thirteen groups fill three lines of four groups and a last line with the thirteenth alone.
    const std::vector<WipedString> lines = kit_key_lines(grouped);
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        // Four groups of 4 characters with two spaces between each pair: 16 + 6 = 22 characters.
        EXPECT_EQ(lines[i].size(), 4u * 4u + 3u * 2u);
        EXPECT_EQ(lines[i].substr(4, 2), "  ");
    }
    // Group k starts at 5k in the hyphenated key, so the thirteenth (k = 12) is the 4 characters
    // from 60.
    EXPECT_EQ(lines[3].view(), grouped.substr(60));
    EXPECT_EQ(lines[0].view(), grouped.substr(0, 4) + "  " + grouped.substr(5, 4) + "  " + grouped.substr(10, 4) + "  " +
                            grouped.substr(15, 4));
}

TEST(RecoveryKit, PageFillsEmailKeyAndDate) {
    struct Row {
        const char* name;
        std::string email;
        std::string expected_account;
    };
    // Escaping turns &, <, > and " into entities but leaves the apostrophe; an e-mail that already
    // holds an entity is escaped again, and an empty e-mail leaves the account's dd empty.
    const std::vector<Row> rows = {
        {"escaped", "a&b<c>\"d'e@x.com", "<dd>a&amp;b&lt;c&gt;&quot;d'e@x.com</dd>"},
        {"entity text is escaped again", "&amp;@x.com", "<dd>&amp;amp;@x.com</dd>"},
        {"no e-mail", "", "<dt>Conta</dt><dd></dd>"},
        {"the date is filled in after the e-mail", "{{DATE}}@x.com", "<dd>2024-02-29@x.com</dd>"},
    };
    const std::string grouped = grouped_recovery_key(sample_key());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The e-mail goes into the page before the date, so a {{DATE}} typed inside the e-mail is
        // replaced by the date too.
        const std::string page = recovery_kit_html(row.email, grouped, "2024-02-29");
        EXPECT_NE(page.find(row.expected_account), std::string::npos) << page;
        EXPECT_NE(page.find("<div class=\"key\">" + grouped + "</div>"), std::string::npos);
        EXPECT_NE(page.find("<dt>Gerado em</dt><dd>2024-02-29</dd>"), std::string::npos);
        // No placeholder is left anywhere in the page, whatever the e-mail holds.
        EXPECT_EQ(page.find("{{"), std::string::npos) << "every placeholder is filled";
        EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"pt-BR\">\n"));
        EXPECT_TRUE(page.ends_with("</html>\n"));
    }
    const std::string page = recovery_kit_html("ana@x.com", grouped, "2024-02-29");
    // Fixed texts are matched verbatim, leading indentation included, so a change to the
    // template's wording or layout shows here.
    for (const char* text :
         {"<title>Kit de recuperação do Brenlow</title>", "<meta charset=\"utf-8\">",
          "  <h1>Kit de recuperação do Brenlow</h1>",
          "  <p class=\"sub\">Guarde este documento impresso ou num lugar seguro, fora deste computador.</p>",
          "  <h2 style=\"font-size:16px;margin-top:28px\">Quando usar</h2>",
          "    <li>Se esquecer a senha mestra, abra o Brenlow e escolha <b>Esqueci a senha: usar a chave de "
          "recuperação</b>.</li>",
          "    <li>Digite a chave acima (maiúsculas ou minúsculas, com ou sem hífens).</li>",
          "  <p class=\"warn\">Quem tiver esta chave e acesso ao seu e-mail consegue abrir o cofre. Não envie por "
          "mensagem nem guarde junto da senha do e-mail.</p>",
          "  .key { font: 600 20px/1.7 \"Cascadia Mono\", Consolas, monospace;"}) {
        EXPECT_NE(page.find(text), std::string::npos) << text;
    }
}

TEST(RecoveryKit, DateIsTheUtcDayAndTheEpochBefore1970) {
    using std::chrono::system_clock;
    // 1709251199999 ms is the last millisecond of 2024-02-29 in UTC (2024-03-01 starts at
    // 1709251200 s), so the date must not be rounded up or read in local time.
    EXPECT_EQ(kit_date(system_clock::time_point(std::chrono::milliseconds(1709251199999))), "2024-02-29");
    EXPECT_EQ(kit_date(system_clock::time_point(std::chrono::milliseconds(0))), "1970-01-01");
    // A time 400 days before the epoch still gives the epoch's own day rather than a day in 1969.
    EXPECT_EQ(kit_date(system_clock::time_point(-std::chrono::hours(24 * 400))), "1970-01-01");
}

TEST(RecoveryKit, SavingWritesAPrivateFileAndOpensItOnlyWhenWritten) {
    test::TempDir dir;
    std::vector<fs::path> opened;
    auto open = [&](const fs::path& path) { opened.push_back(path); };
    auto mode_of = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 0777;
    };

    const fs::path fresh = dir.path() / "Kit de recuperação do Brenlow.html";
    // A new file is written with owner-only mode 0600 and handed once to the opener.
    EXPECT_EQ(save_kit_file(fresh, "<html>1</html>\n", open), kit_saved_toast);
    EXPECT_EQ(content_of(fresh), "<html>1</html>\n");
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(opened, std::vector<fs::path>{fresh});

    const fs::path existing = dir.path() / "kit antigo.html";
    // The older content is longer than the new page, so an exact match shows the file is truncated
    // and not just overwritten from its start; its 0644 mode also becomes 0600.
    std::ofstream(existing) << "an older kit, longer than the new one";
    ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
    EXPECT_EQ(save_kit_file(existing, "<html>2</html>\n", open), kit_saved_toast);
    EXPECT_EQ(content_of(existing), "<html>2</html>\n");
    EXPECT_EQ(mode_of(existing), 0600u);

    // Cleared so the failing saves below can be checked to open nothing.
    opened.clear();
    // Root writes into read-only folders: a folder that does not exist, and a folder at the target, fail.
    EXPECT_EQ(save_kit_file(dir.path() / "no such folder" / "kit.html", "x", open), kit_save_failed_toast);
    // A directory sits at the target path, so the write must fail even for root.
    fs::create_directories(dir.path() / "taken.html" / "inside");
    EXPECT_EQ(save_kit_file(dir.path() / "taken.html", "x", open), kit_save_failed_toast);
    EXPECT_TRUE(opened.empty()) << "nothing is opened after a failed save";
}

// Another user's link planted in a shared folder such as /tmp is not saved through.
TEST(RecoveryKit, APlantedLinkIsRefusedWithTheSaveFailure) {
    test::TempDir dir;
    const fs::path shared = dir.path() / "tmp";
    const fs::path own = dir.path() / ".bashrc";
    fs::create_directories(shared);
    std::ofstream(own) << "the user's file";
    fs::create_symlink(own, shared / "kit.html");
    // Giving the link another owner needs root; any other user skips instead of testing an
    // ordinary link.
    if (::lchown((shared / "kit.html").c_str(), 64123, 64123) != 0) {
        GTEST_SKIP() << "giving a link to another user needs root (CI runs the tests as root)";
    }
    // Mode 01777 makes the folder world-writable and sticky, as a shared temporary folder is.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    std::vector<fs::path> opened;
    EXPECT_EQ(save_kit_file(shared / "kit.html", "<html>kit</html>\n", [&](const fs::path& p) { opened.push_back(p); }),
              "Não foi possível salvar o kit.");
    // The link's target is untouched, so the save neither followed the link nor replaced it.
    EXPECT_EQ(content_of(own), "the user's file");
    EXPECT_TRUE(opened.empty());
}

// The person saves through a link to one of their files. The kit goes there only when the link is the
// person's own and lies in a folder the person may write; a folder another account made for itself, or
// that account's link, is refused with the save failure, writing and opening nothing.
TEST(RecoveryKit, ALinkIsSavedThroughOnlyWhenItAndItsFolderAreThePersons) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the save as another user needs root (CI runs the tests as root)";
    constexpr uid_t person = 64120;
    constexpr uid_t other = 64123;
    struct Row {
        const char* name;
        uid_t link_owner;
        uid_t folder_owner;
        mode_t folder_mode;
        bool saved;
    };
    // A save goes through only for the person's own link, in a folder that is the person's or is
    // sticky and world-writable; a folder another account owns without the sticky bit, or another
    // account's link, fails.
    const Row rows[] = {
        {"own link, own folder 1777", person, person, 01777, true},
        {"own link, own folder 0755", person, person, 0755, true},
        {"own link, own folder 0700", person, person, 0700, true},
        {"own link, other's folder 1777", person, other, 01777, true},
        {"own link, other's folder 0755", person, other, 0755, false},
        {"own link, other's folder 0700", person, other, 0700, false},
        {"other's link, own folder 1777", other, person, 01777, false},
        {"other's link, own folder 0755", other, person, 0755, false},
        {"other's link, own folder 0700", other, person, 0700, false},
        {"other's link, other's folder 1777", other, other, 01777, false},
        {"other's link, other's folder 0755", other, other, 0755, false},
        {"other's link, other's folder 0700", other, other, 0700, false},
    };
    const std::string kit = "<html>kit</html>\n";
    const auto names_in = [](const fs::path& d) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(d)) names.push_back(entry.path().filename().string());
        return names;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the person may pass through
        const fs::path home = dir.path() / "home";
        const fs::path file = home / "notas.txt";
        const fs::path folder = dir.path() / "pasta";
        // The link sits in the row's folder and points at the person's file in their home.
        const fs::path link = folder / "kit.html";
        fs::create_directories(home);
        fs::create_directories(folder);
        std::ofstream(file) << "the person's file";
        fs::create_symlink(file, link);
        // The folder's owner and mode are set last, after the file and link were made inside it as
        // root.
        ASSERT_EQ(::chown(home.c_str(), person, person), 0);
        ASSERT_EQ(::chown(file.c_str(), person, person), 0);
        ASSERT_EQ(::lchown(link.c_str(), row.link_owner, row.link_owner), 0);
        ASSERT_EQ(::chown(folder.c_str(), row.folder_owner, row.folder_owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.folder_mode), 0);

        // The toast, then each path handed to the opener, one a line.
        const std::optional<std::string> report = test::run_as_user(person, person, [&] {
            std::vector<fs::path> opened;
            std::string out(save_kit_file(link, kit, [&](const fs::path& p) { opened.push_back(p); }));
            for (const fs::path& p : opened) out += "\n" + p.string();
            return out;
        });
        ASSERT_TRUE(report.has_value()) << "the save did not run as the person";
        // The opener receives the link's path, not the path of the file the link points to.
        const std::string saved_report = std::string(kit_saved_toast) + "\n" + link.string();
        EXPECT_EQ(*report, row.saved ? saved_report : std::string(kit_save_failed_toast));
        EXPECT_EQ(content_of(file), row.saved ? kit : "the person's file");
        // The link is still a link afterwards, and neither folder gains a leftover temporary file,
        // on success or refusal alike.
        EXPECT_TRUE(fs::is_symlink(link)) << "the link stays";
        EXPECT_EQ(names_in(home), std::vector<std::string>{"notas.txt"}) << "no temporary file is left";
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"kit.html"}) << "no temporary file is left";
    }
}

TEST(RecoveryKit, DialogAnswersThatChoseNothing) {
    // A cancelled dialog gives an empty toast, while an unavailable portal and a refused choice
    // each give their own message.
    EXPECT_EQ(kit_dialog_failure_toast(FileDialogCancelled{}), "");
    EXPECT_EQ(kit_dialog_failure_toast(FileDialogUnavailable{}), "Não foi possível abrir a janela de arquivos.");
    EXPECT_EQ(kit_dialog_failure_toast(FileDialogRefused{}), "Não foi possível salvar o kit.");
    // The save dialog proposes the same file name as the page the first save test writes, with a
    // single HTML filter.
    const FileDialogRequest request = kit_save_request();
    EXPECT_EQ(request.kind, FileDialogKind::Save);
    EXPECT_EQ(request.title, "Salvar kit de recuperação");
    EXPECT_EQ(request.proposed_name, "Kit de recuperação do Brenlow.html");
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "Página HTML");
    EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{"html"});
}

}  // namespace
}  // namespace brenlow
