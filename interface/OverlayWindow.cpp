/*
 * Draws each screen's cursor view into a back buffer and hands the changed pixels to the platform
 * window; a manager builds one such window per screen. When a view reports a change, its handler
 * posts one coalesced display to the main loop. That display asks the painter for damaged
 * rectangles, clips them to the surface and presents them along with the pixel boxes of layers
 * that visibly draw. Posted tasks and handlers reach Content only through weak pointers, so a
 * window destroyed before its task runs skips the frame. The manager hides any current showing
 * before building a new one and gives all views one pointer sample per main-loop turn.
 */
#include "interface/OverlayWindow.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "interface/drawing/Painter.h"
#include "platform/runtime/MainLoop.h"

namespace velmo {

// What a window draws: its view, a back buffer and the painter that keeps it up to date.
// Repaints are posted and coalesced, so many changes in one turn draw one frame.
struct OverlayWindow::Content {
    std::weak_ptr<OverlayPlatformWindow> window;
    BlueCursorView* view = nullptr;
    std::unique_ptr<Surface> surface;
    Painter painter;
    bool displayScheduled = false;

    // The flag is set before posting, so later calls in the same turn return early. display clears
    // it first, so a change made while painting can schedule the next frame.
    void scheduleDisplay(const std::shared_ptr<Content>& self) {
        if (displayScheduled) return;
        displayScheduled = true;
        MainLoop::postToMain([weak = std::weak_ptr<Content>(self)] {
            if (auto c = weak.lock()) c->display();
        });
    }

    void display() {
        displayScheduled = false;
        auto w = window.lock();
        // Nothing is drawn when the platform window is gone, no view is set, or setContentView has
        // dropped the surface.
        if (!w || !view || !surface) return;
        LayerList layers = view->layers();
        std::vector<PixelRect> damaged = painter.paint(*surface, layers);
        // When the painter reports no damaged rectangles, no frame is presented.
        if (damaged.empty()) return;
        cairo_surface_t* s = surface->cairoSurface();
        // Flushed so pending cairo drawing is in the buffer before present reads its raw data.
        cairo_surface_flush(s);
        const int width = surface->width(), height = surface->height();
        std::vector<WindowPixelRect> damage;
        // Damage is clipped to the surface, e.g. {-5, 10, 20, 20} on a 1440-wide surface becomes
        // {0, 10, 15, 20}.
        for (const auto& r : damaged) damage.push_back(clip({r.x, r.y, r.width, r.height}, width, height));
        // A rectangle wholly outside clips to zero or negative size, e.g. x 1500 width 10 on 1440
        // gives width -60, and is dropped.
        std::erase_if(damage, [](const WindowPixelRect& r) { return r.width <= 0 || r.height <= 0; });
        std::vector<WindowPixelRect> drawn;
        for (const auto& layer : layers) {
            if (leavesNoPixel(layer)) continue;
            Rect b = Painter::bounds(layer);
            // Bounds are fractional: flooring the minimum and ceiling the maximum covers every
            // touched pixel, e.g. minX 10.3 and maxX 20.2 give x 10, width 11.
            int x0 = int(std::floor(b.minX())), y0 = int(std::floor(b.minY()));
            WindowPixelRect r = clip({x0, y0, int(std::ceil(b.maxX())) - x0, int(std::ceil(b.maxY())) - y0}, width, height);
            if (r.width > 0 && r.height > 0) drawn.push_back(r);
        }
        // Only clipped damage decides whether to present; drawn boxes alone never cause a frame.
        if (damage.empty()) return;
        w->present(cairo_image_surface_get_data(s), width, height, cairo_image_surface_get_stride(s), damage, drawn);
    }

    // A fill too faint for 8-bit alpha (the near-clear backdrop that covers the screen) draws
    // nothing, so it must not count as drawn.
    static bool leavesNoPixel(const Layer& layer) {
        using K = Layer::Kind;
        // A layer with no opacity draws nothing, whatever its kind.
        if (layer.opacity <= 0) return true;
        bool filled = layer.kind == K::Path || layer.kind == K::RoundedRect || layer.kind == K::Capsule || layer.kind == K::Text;
        // Only shadowless fills are judged by combined opacity. Below half an 8-bit step they
        // round to zero alpha, e.g. fill 0.002 at layer 0.9 gives 0.0018, under 0.00196. Other
        // kinds always count as drawn.
        return filled && !layer.shadow.visible() && layer.fill.opacity * layer.opacity < 0.5 / 255;
    }

    // Intersects r with [0, width) by [0, height); a width or height of zero or less means no
    // overlap.
    static WindowPixelRect clip(WindowPixelRect r, int width, int height) {
        int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
        int x1 = std::min(r.x + r.width, width), y1 = std::min(r.y + r.height, height);
        return {x0, y0, x1 - x0, y1 - y0};
    }
};

OverlayWindow::OverlayWindow(const Screen& screen, OverlayWindowLayer& layer)
    : window_(layer.makeOverlayWindow(screen.frame)),
      content_(std::make_shared<Content>()) {
    // Content keeps only a weak link, so the platform window's lifetime stays with OverlayWindow.
    content_->window = window_;
}

// Clears the view's handler so the view can no longer reach this window's content.
OverlayWindow::~OverlayWindow() { setContentView(nullptr); }

void OverlayWindow::setContentView(BlueCursorView* view) {
    // The old view's handler goes first, or it would keep scheduling repaints into a buffer that
    // no longer shows it.
    if (content_->view) content_->view->setNeedsDisplayHandler(nullptr);
    content_->view = view;
    content_->surface.reset();
    if (!view) return;
    const Rect f = window_->frame();
    // The buffer is sized in whole pixels from the frame, rounded, so a 1440.4-wide frame gives
    // 1440.
    content_->surface = std::make_unique<Surface>(int(std::lround(f.width)), int(std::lround(f.height)));
    view->setNeedsDisplayHandler([weak = std::weak_ptr<Content>(content_)] {
        if (auto c = weak.lock()) c->scheduleDisplay(c);
    });
    // The first frame is requested right away, without waiting for the view to report a change.
    content_->scheduleDisplay(content_);
}

void OverlayWindow::orderFrontRegardless() { window_->orderFrontRegardless(); }
void OverlayWindow::orderOut() { window_->orderOut(); }
Rect OverlayWindow::frame() const { return window_->frame(); }

// ---- the manager ----

namespace {
// One pointer sample serves every screen's view until the main loop's next turn.
std::function<Point()> sharedPointerSample(std::function<Point()> source) {
    struct Sample {
        std::optional<Point> point;
    };
    auto sample = std::make_shared<Sample>();
    return [sample, source = std::move(source)] {
        // The first call in a turn asks the source and posts a reset for the next turn. Later
        // calls return the cached point, so every screen sees one position.
        if (!sample->point) {
            sample->point = source();
            MainLoop::postToMain([weak = std::weak_ptr<Sample>(sample)] {
                if (auto s = weak.lock()) s->point.reset();
            });
        }
        return *sample->point;
    };
}
}  // namespace

OverlayWindowManager::OverlayWindowManager(std::shared_ptr<OverlayWindowLayer> layer, BlueCursorView::Environment environment)
    : layer_(std::move(layer)),
      environment_(std::move(environment)) {
    // One pointer source is required, because showOverlay builds mouseLocation from pointerMotion
    // when only that is given.
    if (!environment_.mouseLocation && !environment_.pointerMotion)
        throw std::invalid_argument("OverlayWindowManager: a mouse location or a pointer-motion layer is needed");
}

OverlayWindowManager::~OverlayWindowManager() { hideOverlay(); }

void OverlayWindowManager::showOverlay(const std::vector<Screen>& screens, CompanionManager& companion) {
    sequenceChecker_.check();
    // Any earlier showing is taken down first, so showing again replaces the windows rather than
    // adding to them.
    hideOverlay();
    // The flag is read and set before the empty check, so a showing with no screens still counts.
    const bool isFirstAppearance = !hasShownOverlayBefore_;
    hasShownOverlayBefore_ = true;
    if (screens.empty()) return;

    std::vector<Rect> frames;
    for (const auto& screen : screens) frames.push_back(screen.frame);
    BlueCursorView::Environment environment = environment_;
    // The pointer the screen layer reports: its warps are announced by the windows' layer.
    if (!environment.mouseLocation && !environment.pointerWarps) environment.pointerWarps = layer_;
    // Falls back to reading pointerMotion; the constructor ensures one of the two sources is set.
    if (!environment.mouseLocation) environment.mouseLocation = [screens = environment.pointerMotion] { return screens->mouseLocation(); };
    // Wrapped last so whichever source was chosen is sampled at most once per turn.
    environment.mouseLocation = sharedPointerSample(environment.mouseLocation);
    views_ = std::make_unique<BlueCursorOverlay>(frames, isFirstAppearance, companion, environment);
    for (std::size_t i = 0; i < screens.size(); ++i) {
        auto window = std::make_unique<OverlayWindow>(screens[i], *layer_);
        // Views come in the order of frames, which follows screens, so index i matches screen i.
        window->setContentView(views_->views()[i].get());
        overlayWindows_.push_back(std::move(window));
        overlayWindows_.back()->orderFrontRegardless();
    }
}

void OverlayWindowManager::hideOverlay() {
    sequenceChecker_.check();
    for (auto& window : overlayWindows_) {
        window->orderOut();
        window->setContentView(nullptr);
    }
    overlayWindows_.clear();
    // Reset last, because the windows hold raw pointers to views owned here, and they are detached
    // first.
    views_.reset();
}

}  // namespace velmo
