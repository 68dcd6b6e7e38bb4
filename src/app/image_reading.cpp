/*
 * Reads QR texts for the add sheet, from an image file, from the clipboard's image or text, or
 * from the clipboard's text alone. Images are decoded and scanned by a child job whose answer is
 * serialised by encode_scan and parsed back by decode_scan. Each failure is mapped to one of the
 * sheet's messages. start_sheet_reading runs one of these bodies on a detached thread and hands
 * its result to the reading's slot. The thread never touches the sheet itself.
 */
#include "app/image_reading.hpp"

#include <cstring>
#include <utility>

#include "core/secret.hpp"
#include "platform/linux/child_job.hpp"

namespace brenlow {
namespace {

// The child's answer: one status byte (0 for texts, else 1 + the ImageError), then each text as four
// bytes of length (little-endian) and its bytes.
constexpr std::size_t max_scan_answer = 16u << 20;

std::string encode_scan(const Result<std::vector<std::string>, ImageError>& outcome) {
    // The status byte is 0 for texts, otherwise 1 plus the error's value, so a byte of 0 never
    // stands for an error.
    std::string out(1, outcome ? '\0' : static_cast<char>(1 + static_cast<int>(outcome.error())));
    if (!outcome) return out;
    for (const std::string& text : *outcome) {
        const auto size = static_cast<std::uint32_t>(text.size());
        // Little-endian length: a 300-byte text is preceded by 0x2C 0x01 0x00 0x00.
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
        out += text;
    }
    return out;
}

Result<std::vector<std::string>, ImageScanError> decode_scan(std::string_view answer) {
    if (answer.empty()) return fail(ImageScanError::Malformed);
    const auto status = static_cast<unsigned char>(answer[0]);
    if (status != 0) {
        // The byte is mapped back to an ImageError. Unreadable and any value outside the listed
        // cases fall through to Malformed.
        switch (static_cast<ImageError>(status - 1)) {
            case ImageError::Unsupported:
                return fail(ImageScanError::Unsupported);
            case ImageError::TooLarge:
                return fail(ImageScanError::TooLarge);
            case ImageError::Malformed:
            case ImageError::Unreadable:
                break;
        }
        return fail(ImageScanError::Malformed);
    }
    std::vector<std::string> texts;
    answer.remove_prefix(1);
    while (!answer.empty()) {
        // A header cut short, or a length that runs past the end, rejects the whole answer. A
        // truncated answer never yields a partial list of texts.
        if (answer.size() < 4) return fail(ImageScanError::Malformed);
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= std::uint32_t{static_cast<unsigned char>(answer[i])} << (8 * i);
        answer.remove_prefix(4);
        if (size > answer.size()) return fail(ImageScanError::Malformed);
        texts.emplace_back(answer.substr(0, size));
        answer.remove_prefix(size);
    }
    return texts;
}

// A file's or the clipboard's message for a scan that gave no texts.
std::string scan_failure_message(ImageScanError error, std::string_view unreadable) {
    // Only TooLarge and TimedOut have messages of their own. Every other error gets the caller's
    // `unreadable` message, which differs for a file and for the clipboard.
    switch (error) {
        case ImageScanError::TooLarge:
            return std::string(image_too_large_message);
        case ImageScanError::TimedOut:
            return std::string(image_read_timed_out_message);
        case ImageScanError::Unsupported:
        case ImageScanError::Malformed:
        case ImageScanError::Cancelled:
            break;
    }
    return std::string(unreadable);
}

// The message of a clipboard text that did not come: its size or its slowness; nothing when there was
// none to read (or it could not be read at all).
std::optional<std::string> text_failure_message(ClipboardError error) {
    switch (error) {
        case ClipboardError::TooLarge:
            return std::string(clipboard_text_too_large_message);
        case ClipboardError::TimedOut:
            return std::string(clipboard_timed_out_message);
        case ClipboardError::Absent:
        case ClipboardError::Unreadable:
            break;
    }
    return std::nullopt;
}

// Success passes the texts through unchanged; a failure becomes the message chosen by
// scan_failure_message.
QrScanResult scanned(Result<std::vector<std::string>, ImageScanError> outcome, std::string_view unreadable) {
    if (!outcome) return QrScanError{scan_failure_message(outcome.error(), unreadable)};
    return QrScanned{std::move(*outcome)};
}

}  // namespace

Result<std::vector<std::string>, ImageScanError> scan_image_in_child(std::vector<std::uint8_t> bytes,
                                                                     std::stop_token stop) {
    // This runs as the child job, and its only output is the encoded string. The image bytes are
    // released as soon as they are decoded.
    const auto job = [&bytes]() -> std::string {
        auto image = decode_image(bytes);
        bytes = {};
        if (!image) return encode_scan(fail(image.error()));
        return encode_scan(scan_qr_codes(std::move(*image)));
    };
    // The answer may be at most max_scan_answer, which is 16 << 20 = 16 MiB.
    auto answer = run_child_job(job, image_scan_time, max_scan_answer, std::move(stop));
    // The image may show a secret (a QR code of an account or an export).
    secure_wipe(bytes.data(), bytes.capacity());
    if (!answer) {
        switch (answer.error()) {
            case ChildJobError::Cancelled:
                return fail(ImageScanError::Cancelled);
            case ChildJobError::TimedOut:
                return fail(ImageScanError::TimedOut);
            // Failed, a child that ended abnormally, is reported as Malformed.
            case ChildJobError::Failed:
                break;
        }
        return fail(ImageScanError::Malformed);
    }
    auto texts = decode_scan(*answer);
    // The parsed texts are copies, so the raw answer can be wiped right away.
    wipe_string(*answer);  // the links the codes hold
    return texts;
}

QrScanResult read_image_file(const std::filesystem::path& path, const ImageScanner& scan, std::stop_token stop) {
    auto bytes = read_image_bytes(path);
    if (!bytes) {
        // Only a file over the size limit has its own message; every other read error becomes
        // "could not open the file".
        return QrScanError{std::string(bytes.error() == ImageError::TooLarge ? image_too_large_message
                                                                              : image_file_unreadable_message)};
    }
    return scanned(scan(std::move(*bytes), std::move(stop)), image_file_unsupported_message);
}

QrScanResult read_clipboard_codes(const ImageScanner& scan, std::stop_token stop, ClipboardDeadline deadline) {
    // A connection of this read's own: copying a code never waits for a slow owner.
    std::unique_ptr<ClipboardBackend> clipboard = open_clipboard_for_reading();
    if (!clipboard) return QrScanError{std::string(clipboard_unavailable_message)};
    auto image = clipboard->get_image(max_clipboard_image_bytes, deadline);
    if (image) {
        // A stop that arrives during a slow clipboard read skips the scan. The empty result would
        // not be delivered anyway.
        if (stop.stop_requested()) return {};
        auto outcome = scan(std::move(*image), std::move(stop));
        // When the scanner finds the image too large, the message names the clipboard's image, not
        // an image file.
        if (!outcome && outcome.error() == ImageScanError::TooLarge) {
            return QrScanError{std::string(clipboard_image_too_large_message)};
        }
        return scanned(std::move(outcome), clipboard_image_invalid_message);
    }
    switch (image.error()) {
        case ClipboardError::TooLarge:
            return QrScanError{std::string(clipboard_image_too_large_message)};
        case ClipboardError::TimedOut:
            return QrScanError{std::string(clipboard_timed_out_message)};
        case ClipboardError::Absent:
        case ClipboardError::Unreadable:
            break;  // an image not offered, or not delivered: the clipboard's text is read instead
    }
    // The text read uses the same deadline, so the image read and the text read together end by
    // it.
    auto text = clipboard->get_text(max_clipboard_text_bytes, deadline);
    // TooLarge and TimedOut get their own messages. Absent or unreadable text gets the general
    // hint to copy an image or a link.
    if (!text) return QrScanError{text_failure_message(text.error()).value_or(std::string(clipboard_nothing_message))};
    QrScanned links;
    for (std::string_view link : clipboard_link_texts(*text)) links.texts.emplace_back(link);
    // The links are copied out first, then the clipboard text is wiped.
    wipe_string(*text);
    if (links.texts.empty()) return QrScanError{std::string(clipboard_nothing_message)};
    return links;
}

QrScanResult read_clipboard_text(ClipboardDeadline deadline) {
    std::unique_ptr<ClipboardBackend> clipboard = open_clipboard_for_reading();
    if (!clipboard) return QrScanError{std::string(clipboard_unavailable_message)};
    auto text = clipboard->get_text(max_clipboard_text_bytes, deadline);
    // The whole clipboard text comes back as a single element; no link extraction happens here.
    if (text) return QrScanned{{std::move(*text)}};
    if (auto message = text_failure_message(text.error())) return QrScanError{std::move(*message)};
    // Absent or unreadable text gives no texts and no message, so the paste simply does nothing.
    return QrScanned{};  // nothing to paste
}

void start_sheet_reading(AddSheet& sheet, SheetReading::Source source, std::function<QrScanResult(std::stop_token)> body,
                         const WakeUi& wake, const DetachedLauncher& launch) {
    // The old reading is stopped before the new one starts, so at most one of them delivers a
    // result.
    cancel_reading(sheet);
    SheetReading reading;
    reading.source = source;
    // The lambda captures the slot and the stop token by value, not the sheet or the reading. This
    // lets the thread outlive both of them.
    const bool started = launch([slot = reading.slot, stop = reading.stop.get_token(), body = std::move(body), wake] {
        QrScanResult result = body(stop);
        // A reading that was cancelled (or replaced) is not delivered; its slot is gone with it anyway.
        if (!stop.stop_requested()) slot->deliver(std::move(result));
        if (wake) wake();
    });
    // When no thread starts, the earlier reading has already been cancelled. The sheet then shows
    // a message chosen by the source, and its reading field is not replaced.
    if (!started) {
        sheet.status_message = std::string(source == SheetReading::Source::ImageFile ? image_file_unreadable_message
                                                                                      : clipboard_unavailable_message);
        return;
    }
    sheet.status_message.reset();
    // The reading is stored only after the launch succeeds. The slot and stop source it carries
    // are the same ones the thread captured.
    sheet.reading = std::move(reading);
}

}  // namespace brenlow
