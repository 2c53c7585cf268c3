#include "platform/desktop/X11PointerWarps.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/record.h>

#include "platform/desktop/X11Connection.h"
#include "platform/desktop/X11ErrorTrap.h"

namespace velmo {

struct X11PointerWarps::Recording {
    Display* control = nullptr;  // the shared connection's
    Display* data = nullptr;
    XRecordContext context = 0;
    FdWatch watch;
    bool warped = false;
    bool gone = false;

    ~Recording() {
        watch.cancel();
        if (context && !x11ServerIsGone(control)) {
            X11ErrorTrap trap(control);
            XRecordDisableContext(control, context);
            XRecordFreeContext(control, context);
            trap.failed();
        }
        if (data) closeWatchedDisplay(data);
    }

    static void intercepted(XPointer closure, XRecordInterceptData* data) {
        if (data->category == XRecordFromClient) reinterpret_cast<Recording*>(closure)->warped = true;
        XRecordFreeData(data);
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
    Display* control = connection_->display();
    int major = 0, minor = 0;
    if (x11ServerIsGone(control) || !XRecordQueryVersion(control, &major, &minor)) return;
    auto recording = std::make_unique<Recording>();
    recording->control = control;
    recording->data = XOpenDisplay(connection_->displayName().c_str());
    if (!recording->data) return;
    watchX11ServerLoss(recording->data);

    // XWarpPointer, and XIWarpPointer where the server has XInput.
    XRecordRange* ranges[2] = {XRecordAllocRange(), nullptr};
    int count = 1;
    ranges[0]->core_requests.first = ranges[0]->core_requests.last = X_WarpPointer;
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(control, "XInputExtension", &opcode, &event, &error)) {
        ranges[1] = XRecordAllocRange();
        ranges[1]->ext_requests.ext_major.first = ranges[1]->ext_requests.ext_major.last = static_cast<unsigned char>(opcode);
        ranges[1]->ext_requests.ext_minor.first = ranges[1]->ext_requests.ext_minor.last = X_XIWarpPointer;
        count = 2;
    }
    XRecordClientSpec clients = XRecordAllClients;
    {
        X11ErrorTrap trap(control);
        recording->context = XRecordCreateContext(control, 0, &clients, 1, ranges, count);
        if (trap.failed()) recording->context = 0;
    }
    for (XRecordRange* range : ranges)
        if (range) XFree(range);
    if (!recording->context) return;
    Recording* r = recording.get();
    if (!XRecordEnableContextAsync(r->data, r->context, &Recording::intercepted, reinterpret_cast<XPointer>(r))) return;
    XFlush(r->data);
    std::weak_ptr<X11PointerWarps> weak = weak_from_this();
    r->watch = MainLoop::current()->watchFd(ConnectionNumber(r->data), FdReadable, [weak](unsigned) {
        auto self = weak.lock();
        if (!self || !self->recording_) return;
        Recording& r = *self->recording_;
        XRecordProcessReplies(r.data);
        if (x11ServerIsGone(r.data)) {
            // Warps are no longer heard: listeners must ask for the pointer again.
            r.gone = true;
            r.watch.cancel();
        }
        if (!r.warped) return;
        r.warped = false;
        self->warps_.send(true);
    });
    recording_ = std::move(recording);
}

void X11PointerWarps::close() { recording_.reset(); }

}  // namespace velmo
