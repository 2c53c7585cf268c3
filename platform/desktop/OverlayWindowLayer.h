#pragma once

// What the cursor overlay needs of the desktop: transparent, click-through windows above
// everything, one per screen, that show premultiplied ARGB frames.
//
// All of it lives on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/desktop/Geometry.h"
#include "platform/runtime/Published.h"

namespace velmo {

// Whole pixels of a window, origin top-left, y down.
struct WindowPixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowPixelRect&) const = default;
};

// The parts of a premultiplied BGRA frame that are mostly opaque (alpha of at least 128), as
// rectangles, looked for only inside `drawn`. Without a compositing manager the server ignores
// alpha, so this is what an overlay window may show: soft shadows and glows would otherwise come
// out as black boxes. Rows with the same spans are joined into one taller rectangle.
std::vector<WindowPixelRect> opaqueRegion(const std::uint8_t* pixels, int width, int height, int stride,
                                          const std::vector<WindowPixelRect>& drawn);

// The parts of a premultiplied BGRA frame that a compositing manager draws (every pixel that is
// not all zero: one of alpha 0 may still add its colour), looked for only inside `drawn`, in the
// same form. A window shaped to it looks the same blended as unshaped, and should the manager
// stop drawing it, what the server then shows as it stands is no more than that.
std::vector<WindowPixelRect> paintedRegion(const std::uint8_t* pixels, int width, int height, int stride,
                                           const std::vector<WindowPixelRect>& drawn);

// Without a compositing manager the server shows a pixel's colour bytes as they stand: a
// premultiplied edge pixel of what opaqueRegion keeps would come out darker than both the
// drawing and what lies beneath. This gives those pixels (alpha 128 to 254) inside `r` their
// own colour at full strength; `premultiplyOpaque` turns them back for a compositing manager.
void unpremultiplyOpaque(std::uint8_t* pixels, int stride, const WindowPixelRect& r);
void premultiplyOpaque(std::uint8_t* pixels, int stride, const WindowPixelRect& r);

class OverlayPlatformWindow {
public:
    virtual ~OverlayPlatformWindow() = default;
    // Premultiplied ARGB32 pixels of the whole window, `stride` bytes a row; only `damaged`
    // changed since the last frame. `drawn` covers everything that is not transparent: the
    // desktop may leave the rest of the window out (on X11 it is shaped to what of `drawn` shows).
    virtual void present(const std::uint8_t* pixels, int width, int height, int stride, const std::vector<WindowPixelRect>& damaged,
                         const std::vector<WindowPixelRect>& drawn) = 0;
    // Above other windows, whether or not the application is active; never focused.
    virtual void orderFrontRegardless() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    virtual Rect frame() const = 0;  // global points
};

class OverlayWindowLayer {
public:
    virtual ~OverlayWindowLayer() = default;
    // A hidden window covering `frame` (global points).
    virtual std::shared_ptr<OverlayPlatformWindow> makeOverlayWindow(const Rect& frame) = 0;
    // Calls `warped` on the main loop after a program moved the pointer by asking the desktop
    // to (moves that pointer motion does not announce), while the returned subscription lives.
    // Only where `announcesPointerWarps()` holds is no such move missed; by default none is heard.
    virtual Cancellable observePointerWarps(std::function<void()> warped) {
        (void)warped;
        return {};
    }
    virtual bool announcesPointerWarps() { return false; }
};

}  // namespace velmo
