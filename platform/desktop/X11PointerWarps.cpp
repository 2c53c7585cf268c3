#include "platform/desktop/X11PointerWarps.h"

#include <X11/Xproto.h>
#include <X11/extensions/XI2proto.h>
#include <xcb/record.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/desktop/X11Connection.h"

namespace velmo {

namespace {
// What the recording's replies say (the RECORD protocol's categories).
constexpr std::uint8_t fromClient = 1;
constexpr std::uint8_t startOfData = 4;
// How long opening waits for the server to say the recording runs.
constexpr int startTimeoutMs = 2000;
}  // namespace

// The data connection is XCB's: the recording blocks it for anything else, and the server drops
// the context with the client that made it, so closing it ends the recording.
struct X11PointerWarps::Recording {
    xcb_connection_t* connection = nullptr;
    unsigned enableSequence = 0;
    FdWatch watch;
    bool started = false;  // the server said the recording runs
    bool gone = false;

    ~Recording() {
        watch.cancel();
        if (connection) xcb_disconnect(connection);
    }

    // Takes every reply that has arrived; whether one told of a warp.
    bool readWarps() {
        bool warped = false;
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        while (xcb_poll_for_reply(connection, enableSequence, &reply, &error) && (reply || error)) {
            const std::uint8_t category = reply ? static_cast<xcb_record_enable_context_reply_t*>(reply)->category : 0;
            if (category == fromClient) warped = true;
            if (category == startOfData) started = true;
            std::free(reply);
            std::free(error);
            reply = nullptr;
            error = nullptr;
        }
        if (xcb_connection_has_error(connection)) gone = true;
        return warped;
    }
};

X11PointerWarps::X11PointerWarps(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

X11PointerWarps::~X11PointerWarps() { close(); }

Cancellable X11PointerWarps::observe(std::function<void()> warped) {
    auto subscription = std::make_shared<Cancellable>(warps_.publisher().sink([warped = std::move(warped)](const bool&) { warped(); }));
    open();
    return Cancellable([weak = weak_from_this(), subscription] {
        subscription->cancel();
        auto self = weak.lock();
        if (self && self->warps_.subscriberCount() == 0) self->close();
    });
}

bool X11PointerWarps::announces() const { return recording_ && !recording_->gone && warps_.subscriberCount() > 0; }

void X11PointerWarps::open() {
    if (recording_ || !connection_ || !MainLoop::current()) return;
    auto recording = std::make_unique<Recording>();
    xcb_connection_t* c = recording->connection = xcb_connect(connection_->displayName().c_str(), nullptr);
    if (xcb_connection_has_error(c)) return;
    const xcb_query_extension_reply_t* record = xcb_get_extension_data(c, &xcb_record_id);
    if (!record || !record->present) return;
    std::free(xcb_record_query_version_reply(c, xcb_record_query_version(c, XCB_RECORD_MAJOR_VERSION, XCB_RECORD_MINOR_VERSION), nullptr));

    // XWarpPointer, and XIWarpPointer where the server has XInput.
    xcb_record_range_t ranges[2] = {};
    std::uint32_t count = 1;
    ranges[0].core_requests = {X_WarpPointer, X_WarpPointer};
    const char* xinput = "XInputExtension";
    if (auto* xi = xcb_query_extension_reply(c, xcb_query_extension(c, std::uint16_t(std::strlen(xinput)), xinput), nullptr)) {
        if (xi->present) {
            ranges[1].ext_requests.major = {xi->major_opcode, xi->major_opcode};
            ranges[1].ext_requests.minor = {X_XIWarpPointer, X_XIWarpPointer};
            count = 2;
        }
        std::free(xi);
    }
    const xcb_record_context_t context = xcb_generate_id(c);
    const xcb_record_client_spec_t clients = XCB_RECORD_CS_ALL_CLIENTS;
    if (xcb_generic_error_t* error = xcb_request_check(c, xcb_record_create_context_checked(c, context, 0, 1, count, &clients, ranges))) {
        std::free(error);
        return;
    }
    recording->enableSequence = xcb_record_enable_context(c, context).sequence;
    xcb_flush(c);
    // Other clients' requests are recorded only once the server has enabled the context, which it
    // says with a first reply: wait for it, so a warp asked for after this returns is heard.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMs);
    for (;;) {
        recording->readWarps();
        if (recording->started || recording->gone) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, int(left));
    }
    if (!recording->started) return;
    std::weak_ptr<X11PointerWarps> weak = weak_from_this();
    recording->watch = MainLoop::current()->watchFd(xcb_get_file_descriptor(c), FdReadable, [weak](unsigned) {
        auto self = weak.lock();
        if (!self || !self->recording_) return;
        Recording& r = *self->recording_;
        const bool warped = r.readWarps();
        // Warps are no longer heard: listeners must ask for the pointer again.
        if (r.gone) r.watch.cancel();
        if (warped) self->warps_.send(true);
    });
    recording_ = std::move(recording);
}

void X11PointerWarps::close() { recording_.reset(); }

}  // namespace velmo
