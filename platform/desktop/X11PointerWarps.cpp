#include "platform/desktop/X11PointerWarps.h"

#include <X11/Xproto.h>
#include <X11/extensions/XI2proto.h>
#include <xcb/record.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>

#include "platform/base/Logger.h"
#include "platform/desktop/X11Connection.h"

namespace velmo {

namespace {
// What the recording's replies say (the RECORD protocol's categories).
constexpr std::uint8_t fromClient = 1;
constexpr std::uint8_t startOfData = 4;
const char* const xinputName = "XInputExtension";
}  // namespace

// The data connection is XCB's: the recording blocks it for anything else, and the server drops
// the context with the client that made it, so closing it ends the recording. Nothing on it is
// waited for: each request is sent, and its answer taken when the descriptor says it came.
struct X11PointerWarps::Recording {
    xcb_connection_t* connection = nullptr;
    xcb_query_extension_cookie_t xinputQuery{};
    bool enabled = false;  // the context is made and enabled: its replies are the recording
    unsigned enableSequence = 0;
    bool started = false;  // the server said the recording runs
    bool gone = false;  // refused, or the server went away
    bool refused = false;  // one of the set-up requests failed
    FdWatch watch;

    ~Recording() {
        watch.cancel();
        if (connection) xcb_disconnect(connection);
    }

    // What XCB already holds beyond the recording's replies (which every read takes) are
    // events; this connection selects none, so each is an error of its own requests.
    bool holdsErrors() { return !gone && takeQueuedErrors(); }
    bool takeQueuedErrors() {
        bool any = false;
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection)) {
            any = true;
            if (event->response_type == 0) refused = true;
            std::free(event);
        }
        return any;
    }

    // Takes every reply that has arrived, reading the socket until it has no more; whether one
    // told of a warp.
    bool readWarps() {
        bool warped = false;
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        while (xcb_poll_for_reply(connection, enableSequence, &reply, &error) && (reply || error)) {
            const std::uint8_t category = reply ? static_cast<xcb_record_enable_context_reply_t*>(reply)->category : 0;
            if (category == fromClient) warped = true;
            if (category == startOfData) started = true;
            if (error) refused = true;
            std::free(reply);
            std::free(error);
            reply = nullptr;
            error = nullptr;
        }
        takeQueuedErrors();
        if (refused || xcb_connection_has_error(connection)) gone = true;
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

bool X11PointerWarps::announces() const { return recording_ && recording_->started && !recording_->gone && warps_.subscriberCount() > 0; }

void X11PointerWarps::open() {
    if (recording_ || serverLacksRecord_ || !connection_) return;
    auto loop = MainLoop::current();
    if (!loop) return;
    auto recording = std::make_unique<Recording>();
    xcb_connection_t* c = recording->connection = xcb_connect(connection_->displayName().c_str(), nullptr);
    if (xcb_connection_has_error(c)) return;
    // Both asked at once: the RECORD extension's answer has come once the later one has.
    xcb_prefetch_extension_data(c, &xcb_record_id);
    recording->xinputQuery = xcb_query_extension(c, std::uint16_t(std::strlen(xinputName)), xinputName);
    xcb_flush(c);
    std::weak_ptr<X11PointerWarps> weak = weak_from_this();
    Recording* r = recording.get();
    recording->watch = loop->watchFd(
        xcb_get_file_descriptor(c), FdReadable,
        [weak](unsigned) {
            if (auto self = weak.lock()) self->read();
        },
        [r] { return r->holdsErrors(); });
    recording_ = std::move(recording);
}

void X11PointerWarps::read() {
    if (!recording_) return;
    Recording& r = *recording_;
    xcb_connection_t* c = r.connection;
    if (!r.enabled) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (!xcb_poll_for_reply(c, r.xinputQuery.sequence, &reply, &error)) {
            if (xcb_connection_has_error(c)) close();
            return;
        }
        auto* xinput = static_cast<xcb_query_extension_reply_t*>(reply);
        const bool hasXInput = xinput && xinput->present;
        const std::uint8_t xinputOpcode = hasXInput ? xinput->major_opcode : 0;
        std::free(reply);
        std::free(error);
        const xcb_query_extension_reply_t* record = xcb_get_extension_data(c, &xcb_record_id);
        if (!record || !record->present) {
            if (!xcb_connection_has_error(c)) {
                serverLacksRecord_ = true;
                logLine("⚠️ Velmo: The X11 display has no RECORD extension; the cursor follows the pointer by polling");
            }
            close();
            return;
        }
        xcb_discard_reply(c, xcb_record_query_version(c, XCB_RECORD_MAJOR_VERSION, XCB_RECORD_MINOR_VERSION).sequence);
        // XWarpPointer, and XIWarpPointer where the server has XInput.
        xcb_record_range_t ranges[2] = {};
        std::uint32_t count = 1;
        ranges[0].core_requests = {X_WarpPointer, X_WarpPointer};
        if (hasXInput) {
            ranges[1].ext_requests.major = {xinputOpcode, xinputOpcode};
            ranges[1].ext_requests.minor = {X_XIWarpPointer, X_XIWarpPointer};
            count = 2;
        }
        const xcb_record_context_t context = xcb_generate_id(c);
        const xcb_record_client_spec_t clients = XCB_RECORD_CS_ALL_CLIENTS;
        // A refused context comes back as an error, and the enabling that follows fails too.
        xcb_record_create_context(c, context, 0, 1, count, &clients, ranges);
        // Other clients' requests are recorded once the server has enabled the context, which
        // it says with a first reply: until it has come, warps are not announced.
        r.enableSequence = xcb_record_enable_context(c, context).sequence;
        r.enabled = true;
        xcb_flush(c);
    }
    const bool warped = r.readWarps();
    if (r.gone) {
        // Warps are no longer heard: listeners must ask for the pointer again.
        r.watch.cancel();
        return;
    }
    if (warped && r.started) warps_.send(true);
}

void X11PointerWarps::close() { recording_.reset(); }

}  // namespace velmo
