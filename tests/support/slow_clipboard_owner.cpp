// A hostile X clipboard owner for tests: it takes the CLIPBOARD selection and offers one target, then
// hands its data over by the INCR protocol in chunks of a few bytes, one chunk per interval, for as long
// as a reader keeps asking; or, with CHUNK_BYTES 0, in one piece one interval after each request.
//
//   brenlow_slow_clipboard_owner TARGET FILE INTERVAL_MS [CHUNK_BYTES]
//   brenlow_slow_clipboard_owner --flood plain|incr MIB TARGET
//
// TARGET is the offered type ("UTF8_STRING", "image/png"); FILE holds the data. It prints "ready" once it
// owns the selection, "transfer" when a reader asks for the data, "chunk N" after each chunk it wrote
// and "done" after the last (empty) one (after the one piece); it runs until it is stopped or loses the
// selection.
// With --flood it appends MIB MiB to the reader's property instead, with the server grabbed (the reader
// sees all of it at once): as the answer itself (plain), or as the first chunk after announcing an INCR
// transfer of 1000 bytes (incr). It prints "flooded" then.
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : XCB_NONE;
    std::free(r);
    return atom;
}

void notify(xcb_connection_t* c, const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = property;
    xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
}

// A request answered in one piece once its time comes.
struct LateAnswer {
    xcb_selection_request_event_t request;
    xcb_atom_t property = XCB_NONE;
    Clock::time_point due{};
};

// One reader's transfer: the next chunk goes once the reader deleted the last one and the interval passed.
struct Transfer {
    xcb_window_t requestor = 0;
    xcb_atom_t property = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    std::size_t sent = 0;
    bool deleted = false;  // the reader took the last value
    bool finished = false;
    Clock::time_point next{};
};

// Replaces the property with `bytes` bytes of 'x', appended a piece at a time while the server is grabbed;
// `after_first` runs once the first piece is there (the reader's requests wait for the end of the grab).
void flood(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::size_t bytes,
           const std::function<void()>& after_first = {}) {
    // Pieces as large as a request may be (BIG-REQUESTS), up to 4 MiB: the server copies the whole value
    // on each append.
    const std::size_t most = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
    const std::vector<char> piece(std::min<std::size_t>(most, 4u << 20), 'x');
    xcb_grab_server(c);
    for (std::size_t done = 0; done < bytes; done += piece.size()) {
        const auto n = static_cast<uint32_t>(std::min(piece.size(), bytes - done));
        xcb_change_property(c, done == 0 ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND, window, property, type, 8, n,
                            piece.data());
        if (done == 0 && after_first) after_first();
    }
    xcb_ungrab_server(c);
    xcb_flush(c);
    std::printf("flooded\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool flooding = argc == 5 && std::strcmp(argv[1], "--flood") == 0;
    if (argc < 4 || (flooding && std::strcmp(argv[2], "plain") != 0 && std::strcmp(argv[2], "incr") != 0)) {
        std::fprintf(stderr, "usage: %s TARGET FILE INTERVAL_MS [CHUNK_BYTES] | --flood plain|incr MIB TARGET\n", argv[0]);
        return 2;
    }
    const bool flood_plain = flooding && std::strcmp(argv[2], "plain") == 0;
    const std::size_t flood_bytes = flooding ? static_cast<std::size_t>(std::atoi(argv[3])) << 20 : 0;
    if (flooding) argv[1] = argv[4];
    std::vector<char> data;
    if (!flooding) {
        std::ifstream in(argv[2], std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto interval = std::chrono::milliseconds(flooding ? 0 : std::atoi(argv[3]));
    const std::size_t chunk = !flooding && argc > 4 ? static_cast<std::size_t>(std::atoi(argv[4])) : 1;

    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      it.data->root_visual, 0, nullptr);
    const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
    const xcb_atom_t targets = intern(c, "TARGETS");
    const xcb_atom_t incr = intern(c, "INCR");
    const xcb_atom_t offered = intern(c, argv[1]);
    xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    const bool owning = owner != nullptr && owner->owner == window;
    std::free(owner);
    if (!owning) return 1;
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<Transfer> transfers;
    std::vector<LateAnswer> late;
    for (;;) {
        // Answers and chunks that are due.
        const Clock::time_point now = Clock::now();
        for (const LateAnswer& a : late) {
            if (now < a.due) continue;
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, a.request.requestor, a.property, offered, 8,
                                static_cast<uint32_t>(data.size()), data.data());
            notify(c, a.request, a.property);
            std::printf("chunk %zu\ndone\n", data.size());
            std::fflush(stdout);
        }
        std::erase_if(late, [&](const LateAnswer& a) { return now >= a.due; });
        for (Transfer& t : transfers) {
            if (t.finished || !t.deleted || now < t.next) continue;
            if (flooding) {
                flood(c, t.requestor, t.property, t.type, flood_bytes);
                t.finished = true;
                continue;
            }
            const std::size_t n = std::min(chunk, data.size() - t.sent);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8, static_cast<uint32_t>(n),
                                data.data() + t.sent);
            t.sent += n;
            t.deleted = false;
            if (n == 0) {
                t.finished = true;
                std::printf("done\n");
            } else {
                std::printf("chunk %zu\n", t.sent);
            }
            std::fflush(stdout);
        }
        std::erase_if(transfers, [](const Transfer& t) { return t.finished; });
        xcb_flush(c);

        int wait_ms = 1000;
        for (const LateAnswer& a : late) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(a.due - Clock::now()).count();
            wait_ms = std::clamp(static_cast<int>(left), 0, wait_ms);
        }
        for (const Transfer& t : transfers) {
            if (!t.deleted) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.next - Clock::now()).count();
            wait_ms = std::clamp(static_cast<int>(left), 0, wait_ms);
        }
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, wait_ms);
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            switch (ev->response_type & 0x7f) {
                case XCB_SELECTION_REQUEST: {
                    const auto& req = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
                    const xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
                    if (req.target == targets) {
                        const xcb_atom_t list[] = {targets, offered};
                        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32, 2,
                                            list);
                        notify(c, req, property);
                    } else if (req.target == offered && flood_plain) {
                        flood(c, req.requestor, property, offered, flood_bytes, [&] { notify(c, req, property); });
                    } else if (req.target == offered && chunk == 0) {
                        late.push_back(LateAnswer{req, property, Clock::now() + interval});
                        std::printf("transfer\n");
                        std::fflush(stdout);
                    } else if (req.target == offered) {
                        // Deletions of the property on the reader's window tell when the next chunk may go.
                        const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
                        xcb_change_window_attributes(c, req.requestor, XCB_CW_EVENT_MASK, mask);
                        const uint32_t size = flooding ? 1000 : static_cast<uint32_t>(data.size());
                        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, incr, 32, 1, &size);
                        notify(c, req, property);
                        transfers.push_back(Transfer{req.requestor, property, offered, 0, false, false, {}});
                        std::printf("transfer\n");
                        std::fflush(stdout);
                    } else {
                        notify(c, req, XCB_NONE);
                    }
                    break;
                }
                case XCB_PROPERTY_NOTIFY: {
                    const auto& n = *reinterpret_cast<xcb_property_notify_event_t*>(ev);
                    if (n.state != XCB_PROPERTY_DELETE) break;
                    for (Transfer& t : transfers) {
                        if (t.requestor == n.window && t.property == n.atom && !t.deleted) {
                            t.deleted = true;
                            t.next = Clock::now() + interval;
                        }
                    }
                    break;
                }
                case XCB_SELECTION_CLEAR:
                    std::free(ev);
                    return 0;
                default:
                    break;
            }
            std::free(ev);
        }
        if (xcb_connection_has_error(c)) return 1;
    }
}
