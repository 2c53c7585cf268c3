#pragma once

#include <functional>
#include <memory>

#include "platform/runtime/Published.h"

namespace velmo {

class X11Connection;

// A program that moves the pointer by asking the server to (XWarpPointer or XIWarpPointer, as
// remote desktops, keyboard-and-mouse sharing and `xdotool mousemove` do) makes no raw motion.
// The RECORD extension tells of each such request of any client: the requests are heard on a
// connection of their own to the shared connection's display, open while anyone listens, and
// announced on the main loop. The recording is set up without waiting for the server: its
// answers come on the main loop, and warps are announced from when the server says it records.
// A server without RECORD is said once, in a line; listeners then follow the pointer by
// polling. Main thread only.
class X11PointerWarps : public std::enable_shared_from_this<X11PointerWarps> {
public:
    explicit X11PointerWarps(std::shared_ptr<X11Connection> connection);
    ~X11PointerWarps();
    X11PointerWarps(const X11PointerWarps&) = delete;
    X11PointerWarps& operator=(const X11PointerWarps&) = delete;

    // Calls `warped` on the main loop after a client asked for a warp, while the returned
    // subscription lives; one call serves the requests of one read.
    Cancellable observe(std::function<void()> warped);
    // Whether every warp is heard now: someone listens, the server has said it records, and it
    // is still there. False until the server's first answer has been read on the main loop.
    bool announces() const;

private:
    struct Recording;
    void open();
    void close();
    void read();

    std::shared_ptr<X11Connection> connection_;
    std::unique_ptr<Recording> recording_;  // while anyone listens, from the first request on
    bool serverLacksRecord_ = false;  // found once; its extensions do not change
    Subject<bool> warps_;
};

}  // namespace velmo
