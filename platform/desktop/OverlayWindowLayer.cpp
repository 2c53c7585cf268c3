/*
 * Finds which pixels of a premultiplied BGRA frame pass a per-pixel test inside given boxes, and
 * returns them as rectangles. Each row is scanned for runs of passing pixels, and a row whose runs
 * match the row above makes those rectangles one row taller. opaqueRegion tests for alpha of at
 * least 128, while paintedRegion accepts any pixel that is not all zero. Separately, pixels with
 * alpha 128 to 254 inside a rectangle are converted between premultiplied and full colour. The two
 * conversions undo each other up to rounding.
 */
#include "platform/desktop/OverlayWindowLayer.h"

#include <algorithm>
#include <utility>

namespace velmo {

namespace {

// The pixels of `drawn` that `shows` keeps, as rows of bands.
template <typename Shows>
std::vector<WindowPixelRect> regionWhere(const std::uint8_t* pixels, int width, int height, int stride,
                                         const std::vector<WindowPixelRect>& drawn, Shows shows) {
    std::vector<WindowPixelRect> out;
    // The rows scanned are those the drawn boxes cover, clipped to the frame. With no boxes, top
    // stays at height and bottom at 0, so no row runs and the result is empty.
    int top = height, bottom = 0;
    for (const auto& r : drawn) {
        top = std::min(top, std::max(0, r.y));
        bottom = std::max(bottom, std::min(height, r.y + r.height));
    }
    std::vector<std::pair<int, int>> columns, spans, previous;
    std::vector<std::size_t> open;  // indices in `out` of the rectangles the previous row extends
    for (int y = top; y < bottom; ++y) {
        // The drawn boxes crossing this row, by their left edge; overlaps are scanned once.
        columns.clear();
        for (const auto& r : drawn)
            if (y >= r.y && y < r.y + r.height) {
                const int x0 = std::max(0, r.x), x1 = std::min(width, r.x + r.width);
                if (x0 < x1) columns.emplace_back(x0, x1);
            }
        // Sorting by left edge means scannedTo only grows. An overlapping box is scanned from
        // scannedTo, so boxes [0,5) and [3,8) test x 0 to 7 once each.
        std::sort(columns.begin(), columns.end());
        spans.clear();
        // stride is in bytes and each pixel takes 4, with alpha in the fourth byte.
        const std::uint8_t* row = pixels + std::size_t(y) * std::size_t(stride);
        int runStart = -1, scannedTo = 0;
        for (const auto& [x0, x1] : columns) {
            const int from = std::max(x0, scannedTo);
            // Pixels between the ranges were never tested, so an open run ends at the last scanned
            // column.
            if (from > scannedTo && runStart >= 0) {  // a gap between the ranges ends the run
                spans.emplace_back(runStart, scannedTo);
                runStart = -1;
            }
            for (int x = from; x < x1; ++x) {
                const bool shown = shows(row + std::size_t(x) * 4);
                if (shown && runStart < 0) runStart = x;
                if (!shown && runStart >= 0) {
                    spans.emplace_back(runStart, x);
                    runStart = -1;
                }
            }
            scannedTo = std::max(scannedTo, x1);
        }
        // A run still open ends at the right edge of the last range.
        if (runStart >= 0) spans.emplace_back(runStart, scannedTo);
        // In the test frame, rows 1 and 2 both give span [2,6), so {2,1,4,1} grows into {2,1,4,2}.
        if (spans == previous) {
            for (std::size_t i : open) ++out[i].height;
            continue;
        }
        open.clear();
        for (const auto& [x0, x1] : spans) {
            open.push_back(out.size());
            out.push_back({x0, y, x1 - x0, 1});
        }
        previous = spans;
    }
    return out;
}

}  // namespace

std::vector<WindowPixelRect> opaqueRegion(const std::uint8_t* pixels, int width, int height, int stride,
                                          const std::vector<WindowPixelRect>& drawn) {
    return regionWhere(pixels, width, height, stride, drawn, [](const std::uint8_t* p) { return p[3] >= 128; });
}

std::vector<WindowPixelRect> paintedRegion(const std::uint8_t* pixels, int width, int height, int stride,
                                           const std::vector<WindowPixelRect>& drawn) {
    return regionWhere(pixels, width, height, stride, drawn, [](const std::uint8_t* p) { return (p[0] | p[1] | p[2] | p[3]) != 0; });
}

namespace {
template <typename Convert>
void convertOpaque(std::uint8_t* pixels, int stride, const WindowPixelRect& r, Convert convert) {
    for (int y = r.y; y < r.y + r.height; ++y) {
        // The rectangle is not clipped here, so it must lie inside the frame.
        std::uint8_t* p = pixels + std::size_t(y) * std::size_t(stride) + std::size_t(r.x) * 4;
        for (int x = 0; x < r.width; ++x, p += 4) {
            const unsigned a = p[3];
            // Alpha 255 is skipped because both conversions leave such a pixel unchanged.
            if (a < 128 || a == 255) continue;
            for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(convert(p[c], a));
        }
    }
}
}  // namespace

void unpremultiplyOpaque(std::uint8_t* pixels, int stride, const WindowPixelRect& r) {
    // For example, blue 137 at alpha 137 gives (137*255+68)/137 = 255. The cap keeps a colour byte
    // above alpha from overflowing.
    convertOpaque(pixels, stride, r, [](unsigned c, unsigned a) { return std::min(255u, (c * 255 + a / 2) / a); });
}

void premultiplyOpaque(std::uint8_t* pixels, int stride, const WindowPixelRect& r) {
    // For example, 255 at alpha 137 gives (255*137+127)/255 = 137, the premultiplied value the
    // unpremultiply example started from.
    convertOpaque(pixels, stride, r, [](unsigned c, unsigned a) { return (c * a + 127) / 255; });
}

}  // namespace velmo
