// What a large export costs the window: reading an export link of N entries into the add sheet
// (import_texts), and again (the rows rebuilt), and the CPU time of one whole frame of the window (the codes screen under the import
// review, its accessibility records included) with the review's rows, drawn without a window.
// Target: a review of 10,000 rows builds a frame in under 2 ms.
// Usage: bench_app_import_review_bench [rows, default 10000] [frames, default 300]
// Prints "read_ms R read_again_ms A frame_cpu_ms F records N" for the rows, and the same reading of 100,000 entries.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/app.hpp"
#include "core/import/proto_builder.hpp"  // tests/core
#include "core/vault.hpp"
#include "ui/add_sheet.hpp"
#include "ui/headless_gui.hpp"  // tests/ui

namespace {

using namespace brenlow;

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// An export link of `n` entries named as a person's are ("Serviço i", an e-mail), 10-byte secrets.
std::string export_link(int n) {
  std::string payload;
  for (int i = 0; i < n; ++i) {
    char secret[11];
    std::snprintf(secret, sizeof secret, "s%09d", i);
    payload += test::entry_field(
        test::Entry{.secret = secret, .name = "pessoa" + std::to_string(i) + "@exemplo.com", .issuer = "Serviço " + std::to_string(i)});
  }
  payload += test::batch_fields(1, 0);
  return "otpauth-migration://offline?data=" + test::base64(payload);
}

// Reads the link into a fresh add sheet; its CPU time in ms.
double read_ms(AddSheet& sheet, const std::string& link) {
  const std::string texts[] = {link};
  const double start = thread_cpu_ms();
  import_texts(sheet, {}, texts, link_not_two_factor_message);
  return thread_cpu_ms() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 300;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("brenlow-import-review-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("BRENLOW_DATA_DIR", dir.c_str(), 1);
  {
    test::HeadlessGui gui;
    // As the window's renderers declare: draw lists may pass 65,536 vertices.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    App app = build_app(AppStart{}, [] {});
    {
      auto state = app.shared->lock();
      state->screen = Screen::Codes;
      state->vault = std::make_shared<Vault>(nullptr, Uuid{}, Key32{});
    }

    AddSheet sheet = new_add_sheet();
    const std::string link = export_link(rows);
    const double read = read_ms(sheet, link);
    const double read_again = read_ms(sheet, link);  // the same QR read again: the rows are rebuilt
    app.sheet = Sheet(std::move(sheet));
    for (int i = 0; i < 5; ++i) (void)test::draw_window_frame(app);  // the sheet settles
    std::size_t records = 0;
    const double start = thread_cpu_ms();
    for (int i = 0; i < frames; ++i) records = test::draw_window_frame(app).size();
    const double frame = (thread_cpu_ms() - start) / frames;
    std::printf("%d rows: read_ms %.1f read_again_ms %.1f frame_cpu_ms %.3f records %zu (target: under 2 ms a frame at "
                "10,000 rows)\n",
                rows, read, read_again, frame, records);

    AddSheet huge = new_add_sheet();
    const double huge_read = read_ms(huge, export_link(100000));
    std::printf("100,000 entries: read_ms %.1f rows %zu message \"%s\"\n", huge_read,
                huge.review_rows ? huge.review_rows->size() : 0, huge.status_message.value_or("").c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
