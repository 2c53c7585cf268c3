/*
 * Watches the X connection for changes in whether composites() holds, and calls changed_ only when
 * that answer differs from the last one reported. It follows the owner of the default screen's
 * _NET_WM_CM_S selection through XFixes, and root-level map, unmap and destroy events of windows
 * that isServerWindow accepts. Windows mapped right after creation, and an owner that goes away,
 * are counted only after the kMappingSettles delay. report runs at the end of each connection read
 * and after each delayed step, and the destructor cancels the pending tasks, which capture this.
 */
#include "platform/desktop/X11CompositingManagerWatch.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <string>

namespace velmo {

X11CompositingManagerWatch::X11CompositingManagerWatch(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {
    Display* d = connection_->display();
    root_ = DefaultRootWindow(d);
    // The selection name carries the default screen's number, so only that screen's compositing
    // manager is followed.
    selection_ = XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
    resourceMask_ = xcb_get_setup(XGetXCBConnection(d))->resource_id_mask;
    eventHandler_ = connection_->addEventHandler([this](XEvent& event) { handle(event); });
    readEndHandler_ = connection_->addReadEndHandler([this] { report(); });
    // Selected before the owner is asked for, so no change falls between.
    int fixesError = 0;
    if (XFixesQueryExtension(d, &xfixesEventBase_, &fixesError)) {
        XFixesSelectSelectionInput(
            d, root_, selection_,
            XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask | XFixesSelectionClientCloseNotifyMask);
    } else {
        // Without XFixes no owner change is ever reported, and handle skips the selection branch.
        xfixesEventBase_ = -1;
    }
    connection_->selectRootInput(SubstructureNotifyMask);
    owner_ = XGetSelectionOwner(d, selection_);
    // A manager that already owns the selection may have its overlay mapped with no MapNotify ever
    // seen. That assumption holds until an unseen window is unmapped or the owner goes.
    unseenOverlayMapped_ = owner_ != 0;
    // The starting state is recorded, so changed_ fires only on later changes.
    reported_ = composites();
}

X11CompositingManagerWatch::~X11CompositingManagerWatch() {
    for (auto& [window, settles] : settling_) settles.cancel();
    ownerGone_.cancel();
    connection_->removeEventHandler(eventHandler_);
    connection_->removeReadEndHandler(readEndHandler_);
}

void X11CompositingManagerWatch::handle(const XEvent& event) {
    if (xfixesEventBase_ >= 0 && event.type == xfixesEventBase_ + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        // Only the set-owner subtype carries an owner; window-destroy and client-close subtypes
        // mean the selection is now unowned, so they pass 0.
        if (notify.selection == selection_) ownerChanged(notify.subtype == XFixesSetSelectionOwnerNotify ? notify.owner : 0);
        return;
    }
    switch (event.type) {
        case CreateNotify:
            if (event.xcreatewindow.parent != root_ || !isServerWindow(event.xcreatewindow.window)) break;
            seenServerWindows_.insert(event.xcreatewindow.window);
            madeUnmapped_.insert(event.xcreatewindow.window);
            break;
        case MapNotify: {
            const Window w = event.xmap.window;
            if (event.xmap.event != root_ || !isServerWindow(w)) break;
            seenServerWindows_.insert(w);
            // A window mapped right after its CreateNotify waits for the settling delay before it
            // counts; one mapped again later counts at once.
            const bool asMade = madeUnmapped_.erase(w) > 0;
            if (owner_ == 0) break;  // the screen saver, with nothing composited beneath
            if (!asMade) {
                mappedServerWindows_.insert(w);
                break;
            }
            // A pending settle for the same window is replaced. On expiry the window counts only
            // if an owner still exists.
            settling_[w] = MainLoop::postToMainAfter(kMappingSettles, [this, w] {
                settling_.erase(w);
                if (owner_ != 0) mappedServerWindows_.insert(w);
                report();
            });
            break;
        }
        case UnmapNotify:
            if (event.xunmap.event == root_ && isServerWindow(event.xunmap.window)) unmapped(event.xunmap.window, false);
            break;
        case DestroyNotify:  // unmapped first, when it was mapped
            if (event.xdestroywindow.event == root_ && isServerWindow(event.xdestroywindow.window))
                unmapped(event.xdestroywindow.window, true);
            break;
        default:
            break;
    }
}

void X11CompositingManagerWatch::ownerChanged(unsigned long owner) {
    owner_ = owner;
    // Any pending "owner gone" step is cancelled, so a quick replacement never clears the state. A
    // new owner is reported at the end of the current read.
    ownerGone_.cancel();
    if (owner_ != 0) return;
    // A manager that replaces another may take over its overlay window as it stands, mapped;
    // one that quits lets go of the selection before it stops drawing, or as it does.
    ownerGone_ = MainLoop::postToMainAfter(kMappingSettles, [this] {
        unseenOverlayMapped_ = false;
        mappedServerWindows_.clear();
        report();
    });
}

void X11CompositingManagerWatch::unmapped(unsigned long window, bool destroyed) {
    // An unmap before the settling delay ends cancels that window's pending count.
    if (auto settles = settling_.find(window); settles != settling_.end()) {
        settles->second.cancel();
        settling_.erase(settles);
    }
    mappedServerWindows_.erase(window);
    madeUnmapped_.erase(window);
    if (destroyed) {
        seenServerWindows_.erase(window);
    } else if (seenServerWindows_.insert(window).second) {
        unseenOverlayMapped_ = false;
    }
}

void X11CompositingManagerWatch::report() {
    const bool now = composites();
    if (now == reported_) return;
    reported_ = now;
    if (changed_) {
        // A copy is called, so the callback may replace changed_ without destroying the function
        // that is running.
        auto call = changed_;
        call();
    }
}

}  // namespace velmo
