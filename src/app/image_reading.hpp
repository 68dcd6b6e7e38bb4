#pragma once
// Reading an image file or the clipboard for the add sheet, off the GUI thread: the clipboard is read
// with a deadline through a connection of its own, and images are decoded and scanned in a child process
// that is killed when it takes too long or the person cancels. Nothing here holds the shared state.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/screen_scan_start.hpp"
#include "app/shared_state.hpp"
#include "core/import/import_session.hpp"
#include "core/import/qr_scan.hpp"
#include "core/import/qr_scan_slot.hpp"
#include "core/result.hpp"
#include "platform/linux/clipboard.hpp"

namespace brenlow {

// The add sheet's messages for what it reads.
inline constexpr std::string_view clipboard_unavailable_message = "Área de transferência indisponível.";
inline constexpr std::string_view clipboard_nothing_message = "Copie uma imagem com o QR code ou um link otpauth://.";
inline constexpr std::string_view clipboard_image_too_large_message =
    "A imagem da área de transferência é grande demais.";
inline constexpr std::string_view clipboard_text_too_large_message = "O texto da área de transferência é grande demais.";
inline constexpr std::string_view clipboard_timed_out_message = "A área de transferência demorou demais para responder.";
inline constexpr std::string_view image_file_unreadable_message = "Não foi possível abrir o arquivo.";
inline constexpr std::string_view image_read_timed_out_message = "A leitura da imagem demorou demais.";

// How long decoding one image and looking for its QR codes may take before it is stopped.
inline constexpr std::chrono::seconds image_scan_time{5};

// Why image bytes gave no QR texts.
enum class ImageScanError {
    Unsupported,  // no image, or a format that is not read
    TooLarge,     // over the decoder's limits
    Malformed,    // the data does not decode (or the decoder failed on it)
    TimedOut,     // it took longer than image_scan_time
    Cancelled,    // the stop was requested
};

// Decodes image bytes and scans them for QR codes (decode_image, then scan_qr_codes).
using ImageScanner = std::function<Result<std::vector<std::string>, ImageScanError>(std::vector<std::uint8_t> bytes,
                                                                                   std::stop_token stop)>;

// The program's scanner: decode_image and scan_qr_codes in a child process, stopped at image_scan_time or
// on `stop`. A child that ends abnormally (a decoder that failed on hostile bytes) counts as Malformed.
[[nodiscard]] Result<std::vector<std::string>, ImageScanError> scan_image_in_child(std::vector<std::uint8_t> bytes,
                                                                                   std::stop_token stop);

// The bodies of the reading thread; each blocks until it has its result. An image file: its QR texts, or
// the message for why there are none ("Não foi possível abrir o arquivo.", "Este arquivo não é uma imagem
// suportada.", "A imagem é grande demais.", "A leitura da imagem demorou demais.").
[[nodiscard]] QrScanResult read_image_file(const std::filesystem::path& path, const ImageScanner& scan,
                                           std::stop_token stop);

// The clipboard card (and Ctrl+V in the QR mode): a PNG image's QR texts (its text is then never read),
// else the links of its text (clipboard_link_texts), else the message for why there are none. The whole
// read ends by `deadline`.
[[nodiscard]] QrScanResult read_clipboard_codes(const ImageScanner& scan, std::stop_token stop,
                                                ClipboardDeadline deadline);

// A paste into the link field: the clipboard's text as one text (none when it holds no text), or the
// message when it is over max_clipboard_text_bytes, does not arrive by `deadline` or cannot be read.
[[nodiscard]] QrScanResult read_clipboard_text(ClipboardDeadline deadline);

// Starts reading for the sheet, replacing (and stopping) a reading already running: `body` runs on a
// detached thread with the new reading's stop token, its result is delivered to the reading's slot
// unless the reading was stopped meanwhile, and the GUI is woken. When no thread starts, the sheet is
// not left reading: its status message says the image could not be read.
void start_sheet_reading(AddSheet& sheet, SheetReading::Source source, std::function<QrScanResult(std::stop_token)> body,
                         const WakeUi& wake, const DetachedLauncher& launch = launch_detached);

}  // namespace brenlow
