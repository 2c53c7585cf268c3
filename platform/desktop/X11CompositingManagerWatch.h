#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "platform/desktop/X11Connection.h"
#include "platform/runtime/Duration.h"
#include "platform/runtime/MainLoop.h"

namespace velmo {

// Whether a compositing manager draws the screen now: only then is a 32-bit window blended over
// what lies beneath; otherwise the server shows its pixels as they stand, the clear ones black.
// Owning the screen's _NET_WM_CM_S<n> selection does not tell: a manager takes it some time
// before it redirects the windows and paints a first frame, it may stop drawing (to let a
// full-screen window through) while it keeps the selection, and one that quits may let go of the
// selection before it stops drawing. What does tell is the Composite overlay window, a window the
// server makes itself (its id carries no client's bits) and keeps above all others: a manager
// holds it mapped while it draws. So the screen counts as composited from a mapping of one of the
// server's own windows at the root while the selection has an owner, until that window is
// unmapped (the screen saver's window counts too while a manager runs; it hides everything).
//
// The server maps the overlay window as it makes it for the first manager that asks, and a
// manager may take it down again at once until it has redirected the windows (picom does); the
// server still shows the windows as they stand meanwhile. A mapping that comes with the window's
// making counts only once it has stood for `kMappingSettles`; a later one at once.
//
// The server keeps the overlay window out of the window tree, so a manager already running when
// the watch starts is taken to draw; a window of the server's that is unmapped unknown to the
// watch was its overlay. A manager that let go of the selection is taken to have stopped drawing
// once its overlay window went, or `kMappingSettles` later where that cannot be seen.
//
// Main thread only, on the shared connection.
class X11CompositingManagerWatch {
public:
    static constexpr Seconds kMappingSettles{0.5};

    // Watches the selection and the root's children from now on.
    explicit X11CompositingManagerWatch(std::shared_ptr<X11Connection> connection);
    ~X11CompositingManagerWatch();
    X11CompositingManagerWatch(const X11CompositingManagerWatch&) = delete;
    X11CompositingManagerWatch& operator=(const X11CompositingManagerWatch&) = delete;

    bool composites() const { return unseenOverlayMapped_ || !mappedServerWindows_.empty(); }
    // `changed` is called on the main loop when composites() differs from what it was at the last
    // call: at the end of a read of the connection's events, or when a wait above ended.
    void onChange(std::function<void()> changed) { changed_ = std::move(changed); }

private:
    void handle(const union _XEvent& event);
    void ownerChanged(unsigned long owner);
    void unmapped(unsigned long window, bool destroyed);
    void report();
    bool isServerWindow(unsigned long window) const { return window != 0 && (window & ~resourceMask_) == 0; }

    std::shared_ptr<X11Connection> connection_;
    X11Connection::HandlerToken eventHandler_ = 0;
    X11Connection::HandlerToken readEndHandler_ = 0;
    unsigned long root_ = 0;
    unsigned long selection_ = 0;
    unsigned long owner_ = 0;  // of the selection, 0 for none
    unsigned long resourceMask_ = 0;  // the part of an id a client chooses; the server's own ids have nothing beyond it
    int xfixesEventBase_ = -1;
    std::set<unsigned long> seenServerWindows_;  // made or mapped while watched
    std::set<unsigned long> madeUnmapped_;  // made while watched and not mapped since
    std::map<unsigned long, WorkItem> settling_;  // mapped as they were made, not counted yet
    std::set<unsigned long> mappedServerWindows_;  // counted
    bool unseenOverlayMapped_ = false;  // the overlay window of a manager that ran before the watch
    WorkItem ownerGone_;  // ends what still counts, for a manager that let go of the selection
    bool reported_ = false;
    std::function<void()> changed_;
};

}  // namespace velmo
