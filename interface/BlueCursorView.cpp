/*
 * Draws and animates the companion's blue cursor on each screen of an overlay: a glyph that
 * follows the pointer below and to the right, a welcome typed in a bubble on first appearance, and
 * a curved flight to a detected element followed by a typed pointing bubble and the flight back.
 * Whatever timers and posted callbacks change lives in Shared, which they hold instead of the view
 * (weakly for repeating timers); each change goes through changed(), which asks for at most one
 * posted commit at a time. Presentation's commit gathers that state with the companion manager's
 * values, compares them with the last commit and moves animated values towards them; layers()
 * builds the layer list from those values. BlueCursorOverlay makes one view per screen, all
 * sharing one engine, pointer reader and random source, and clears targets no screen takes. A view
 * tracks the pointer only between appear() and disappear().
 */
#include "interface/BlueCursorView.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "interface/OnboardingVideoPlayerView.h"
#include "interface/drawing/CompanionPalette.h"
#include "interface/drawing/CursorGlyphs.h"
#include "interface/drawing/Painter.h"
#include "platform/desktop/ScreenLayer.h"
#include "platform/foundation/Unicode.h"
#include "platform/runtime/MainLoop.h"
#include "platform/runtime/Timer.h"

using namespace std::chrono_literals;

namespace velmo {

// These phrases are typed in the pointing bubble when the companion gives no text of its own;
// arriveAtTarget picks one with the random source.
const std::array<const char*, 6> BlueCursorView::navigationPointerPhrases{"right here!", "this one!",   "over here!",
                                                                          "click this!", "here it is!", "found it!"};

namespace {

constexpr double kPi = std::numbers::pi;

// Where the view reads the pointer: its own reader, else the layer that announces its moves.
std::function<Point()> pointerOf(const BlueCursorView::Environment& environment) {
    // The view's own reader wins. Otherwise the pointer-motion layer is asked at each read, and
    // having neither is an error.
    if (environment.mouseLocation) return environment.mouseLocation;
    if (!environment.pointerMotion) throw std::invalid_argument("BlueCursorView: a mouse location or a pointer-motion layer is needed");
    return [screens = environment.pointerMotion] { return screens->mouseLocation(); };
}
// Added in local coordinates, where y grows downward, it puts the cursor 35 right of and 25 below
// the pointer. In global coordinates, where y grows upward, the 25 is subtracted instead.
const Point kFollowOffset{35, 25};
// How far a glyph and its glow reach from its centre, and how far inside an edge with no
// screen beyond it the glyph is kept: to a pixel's centre, where the pointer's points lie, so a
// glyph held there is drawn with the same pixels as one that moves freely.
constexpr double kGlyphReach = 12;
constexpr double kGlyphEdgeInset = 10.5;

Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

const Animation& followSpring() {
    static const Animation a = Animation::spring(Seconds(0.2), 0.6);
    return a;
}

const Font& bubbleFont() {
    static const Font f{"sans-serif", 11, 500};
    return f;
}

// The bubble style: white text padded 8 x 4 on a blue rounded card with a blue glow.
Size bubbleSizeFor(const std::string& text) {
    Size t = Painter::measureText(text, bubbleFont());
    return {t.width + 16, t.height + 8};
}

// A bubble is two layers: a card, and its text under the same id with ".text" added. They share
// centre, scale and opacity, so they move as one. A negative shadow radius is raised to 0.
void appendBubble(LayerList& out, const std::string& id, const std::string& text, Point center, double scale, double opacity,
                  double shadowOpacity, double shadowRadius) {
    Layer card;
    card.id = id;
    card.kind = Layer::Kind::RoundedRect;
    card.center = center;
    card.size = bubbleSizeFor(text);
    card.cornerRadius = 6;
    card.fill = CompanionPalette::cursorBlue();
    card.shadow = Shadow{CompanionPalette::cursorBlue(), shadowOpacity, std::max(0.0, shadowRadius), {0, 0}};
    card.scale = scale;
    card.opacity = opacity;
    Layer label;
    label.id = id + ".text";
    label.kind = Layer::Kind::Text;
    label.center = center;
    label.size = Painter::measureText(text, bubbleFont());
    label.text = text;
    label.font = bubbleFont();
    label.fill = Color::white();
    label.scale = scale;
    label.opacity = opacity;
    out.push_back(std::move(card));
    out.push_back(std::move(label));
}

// The default clock for the waveform's timeline.
double wallClockReferenceSeconds() { return secondsSinceReferenceDate(std::chrono::system_clock::now()); }

}  // namespace

// Everything scheduled callbacks read and write: they hold this, never the view.
struct BlueCursorView::Shared : std::enable_shared_from_this<BlueCursorView::Shared> {
    Rect screenFrame;
    std::vector<Rect> screens;  // every screen of the overlay, this one included
    bool isFirstAppearance = false;
    // Weak, so the view never keeps the companion manager alive; each use locks it and does
    // nothing when it is gone.
    std::weak_ptr<CompanionManager> companion;
    std::function<Point()> mouseLocation;
    std::shared_ptr<CursorRandomSource> random;
    std::shared_ptr<ScreenLayer> pointerMotion;
    std::shared_ptr<OverlayWindowLayer> pointerWarps;
    Cancellable pointerMoves;
    Cancellable pointerWarped;
    std::optional<Point> lastMouse;  // as the last follow tick read it
    // Not owned; it is read only so the follow timer keeps ticking while animations run.
    AnimationEngine* engine = nullptr;

    State state;
    // The repeating follow timer, null before appearing and after disappearing. changed() copies
    // whether it and the flight timer exist into the state.
    std::shared_ptr<Timer> timer;
    std::shared_ptr<Timer> navigationAnimationTimer;
    std::optional<Animation> cursorOpacityAnimation;  // explicit, taken by the next commit
    std::optional<Animation> bubbleOpacityAnimation;
    bool appeared = false;
    // Set once, by stopTrackingCursor. The welcome steps, target handling and new flights check it
    // and end.
    bool disappeared = false;

    // Set by the view to post a commit. It is nulled when the view is destroyed, so callbacks
    // still holding this state no longer post commits.
    std::function<void()> requestCommit;

    // Every state change ends here. The timer flags are refreshed first, so a timer started or
    // stopped counts as a change when the commit compares states.
    void changed() {
        state.hasTimer = timer != nullptr;
        state.hasNavigationAnimationTimer = navigationAnimationTimer != nullptr;
        if (requestCommit) requestCommit();
    }

    // Global coordinates have y growing upward; local ones grow downward from the screen's
    // top-left. For a frame at x 1440, y 0, height 900, the global point (1500, 800) becomes (60,
    // 100).
    Point local(Point g) const { return {g.x - screenFrame.minX(), screenFrame.minY() + screenFrame.height - g.y}; }
    Point mouse() const { return mouseLocation(); }

    // The pointer is read once and the cursor and glyph are placed before the first tick, so the
    // first commit already has a position.
    void startTrackingCursor() {
        Point m = mouse();
        lastMouse = m;
        state.isCursorOnThisScreen = screenFrame.contains(m);
        state.cursorPosition = local(m) + kFollowOffset;
        placeGlyph(m);
        // The repeating timers are kept here, so they hold the state weakly (no cycle).
        std::weak_ptr<Shared> weak = weak_from_this();
        // Once the shared state is gone, the next tick stops the timer itself.
        timer = Timer::scheduled(followInterval, true, [weak](Timer& t) {
            if (auto self = weak.lock())
                self->updateCursorPosition();
            else
                t.invalidate();
        });
        // Moves and warps announced by the layers bring back a follow timer that
        // restFollowTimerIfQuiet suspended.
        auto wake = [weak] {
            auto self = weak.lock();
            if (self && self->timer && self->timer->isSuspended()) self->timer->resume();
        };
        if (pointerMotion) pointerMoves = pointerMotion->observePointerMotion(wake);
        if (pointerWarps) pointerWarped = pointerWarps->observePointerWarps(wake);
        auto self = shared_from_this();
        // Only on the first appearance, and only on the screen holding the pointer, does the
        // cursor fade in over 2 s and the welcome start 2 s later. The posted step holds the state
        // strongly, and startWelcomeAnimation checks disappeared itself. On every other screen or
        // appearance the cursor shows at once.
        if (isFirstAppearance && state.isCursorOnThisScreen) {
            cursorOpacityAnimation = Animation::easeIn(Seconds(2.0));
            state.cursorOpacity = 1.0;
            MainLoop::postToMainAfter(2.0s, [self] { self->startWelcomeAnimation(); });
        } else {
            state.cursorOpacity = 1.0;
        }
        changed();
    }

    void updateCursorPosition() {
        Point m = mouse();
        // Compared with the previous tick's reading, before that reading is overwritten.
        const bool still = lastMouse == m;
        lastMouse = m;
        State before = state;
        state.isCursorOnThisScreen = screenFrame.contains(m);
        // On the flight back, if the pointer moves more than 100 local points from where the
        // return began, the flight is cancelled and the cursor follows again. While flying to a
        // target or pointing, the pointer does not move the cursor.
        if (state.mirrinNavigationMode == MirrinNavigationMode::navigatingToTarget && state.isReturningToCursor) {
            if (distance(local(m), state.cursorPositionWhenNavigationStarted) > 100) cancelReturnToCursor();
        } else if (state.mirrinNavigationMode == MirrinNavigationMode::followingCursor) {
            state.cursorPosition = local(m) + kFollowOffset;
        }
        placeGlyph(m);
        // A changed state is committed. An unchanged one with a still pointer may let the timer
        // rest; an unchanged one with a moving pointer keeps it ticking.
        if (!(before == state)) {
            changed();
        } else if (still) {
            restFollowTimerIfQuiet();
        }
    }

    // The glyph sits below-right of the pointer, so near a right or bottom edge it would leave
    // the screens: it is held whole inside them at the nearest place, so it slides along an edge
    // as the pointer moves. Every screen it reaches draws it (both do while it straddles a seam).
    void placeGlyph(Point m) {
        // In global coordinates this is 35 right of the pointer and, with y upward, 25 below it.
        const Point g{m.x + kFollowOffset.x, m.y - kFollowOffset.y};
        const bool onAScreen = std::any_of(screens.begin(), screens.end(), [&](const Rect& r) { return r.contains(m); });
        // With the pointer on no screen of the overlay, only a glyph that needs no holding shows.
        const Point p = onAScreen ? wholeGlyphPlace(screens, g) : g;
        // The glyph is drawn on this screen when its 12-point reach overlaps the frame. For
        // example, on a screen spanning x 0 to 1440 with another screen to its right, a glyph
        // centred at x 1450 still overlaps, since 1450 - 12 = 1438 < 1440.
        state.isGlyphOnThisScreen = (onAScreen || isWhole(screens, g)) && p.x + kGlyphReach > screenFrame.minX() &&
                                    p.x - kGlyphReach < screenFrame.maxX() && p.y + kGlyphReach > screenFrame.minY() &&
                                    p.y - kGlyphReach < screenFrame.maxY();
        state.glyphPosition = local(p);
    }

    // Whether a glyph centred on `g` lies wholly on the screens.
    static bool isWhole(const std::vector<Rect>& screens, Point g) {
        // A 21-point square around `g`.
        return covered({g.x - kGlyphEdgeInset, g.y - kGlyphEdgeInset, 2 * kGlyphEdgeInset, 2 * kGlyphEdgeInset}, screens, 0);
    }
    // Subtracts the screens one by one. An empty box is covered. Otherwise the part overlapping
    // screens[from] is removed, and each of the up to four leftover bands must be covered by the
    // later screens. For two side-by-side screens and a box across their seam, the first screen
    // removes its part and the right band lies wholly on the second.
    static bool covered(const Rect& box, const std::vector<Rect>& screens, std::size_t from) {
        if (box.width <= 0 || box.height <= 0) return true;
        if (from == screens.size()) return false;
        const Rect& s = screens[from];
        const double x0 = std::max(box.minX(), s.minX()), x1 = std::min(box.maxX(), s.maxX());
        const double y0 = std::max(box.minY(), s.minY()), y1 = std::min(box.maxY(), s.maxY());
        // With no overlap on this screen, the whole box goes on to the next.
        if (x0 >= x1 || y0 >= y1) return covered(box, screens, from + 1);
        // What this screen leaves of the box: the bands below and above it, then left and right.
        const Rect rest[] = {{box.minX(), box.minY(), box.width, y0 - box.minY()},
                             {box.minX(), y1, box.width, box.maxY() - y1},
                             {box.minX(), y0, x0 - box.minX(), y1 - y0},
                             {x1, y0, box.maxX() - x1, y1 - y0}};
        return std::all_of(std::begin(rest), std::end(rest), [&](const Rect& r) { return covered(r, screens, from + 1); });
    }

    // The place nearest `g` where the glyph lies whole: `g` itself, else `g` held inside one
    // screen along one axis or both.
    static Point wholeGlyphPlace(const std::vector<Rect>& screens, Point g) {
        // For each screen, three candidates are tried: `g` held along y, along x, and along both.
        // The nearest one that lies whole wins. On one screen 1440 wide, g at x 1470 gives x
        // 1429.5, 40.5 away. A screen narrower than 21 points offers its middle.
        if (isWhole(screens, g)) return g;
        auto inside = [](double v, double min, double extent) {
            return extent < 2 * kGlyphEdgeInset ? min + extent / 2 : std::clamp(v, min + kGlyphEdgeInset, min + extent - kGlyphEdgeInset);
        };
        std::optional<Point> best;
        auto consider = [&](Point c) {
            // Candidates no nearer than the best so far are skipped, so on a tie the earlier
            // screen's candidate stays.
            if (best && distance(c, g) >= distance(*best, g)) return;
            if (isWhole(screens, c)) best = c;
        };
        for (const Rect& s : screens) {
            const double x = inside(g.x, s.minX(), s.width), y = inside(g.y, s.minY(), s.height);
            consider({g.x, y});
            consider({x, g.y});
            consider({x, y});
        }
        if (best) return *best;
        // Screens too small to hold it: the middle of the first.
        return screens.empty() ? g : Point{screens[0].midX(), screens[0].midY()};
    }

    // Nothing a tick reads can change before the pointer moves, and the announced move brings
    // back the tick that is due next.
    void restFollowTimerIfQuiet() {
        // Resting needs three things: a pointer-motion layer that announces moves, a warp layer
        // (if there is one) that announces warps, and an animation engine that is not running.
        // Otherwise the timer keeps ticking.
        if (!timer || !pointerMotion || (engine && engine->isRunning()) || !pointerMotion->announcesPointerMotion()) return;
        if (pointerWarps && !pointerWarps->announcesPointerWarps()) return;
        timer->suspend();
    }

    void startWelcomeAnimation() {
        // A view taken away must not type on, nor start a second onboarding video.
        if (disappeared) return;
        // Writing 0 then 1 in one turn, with an explicit fade, lets the commit see the animation
        // and fade the welcome in from 0.
        state.bubbleOpacity = 0;
        bubbleOpacityAnimation = Animation::easeIn(Seconds(0.4));
        state.bubbleOpacity = 1.0;
        changed();
        // The welcome is typed by grapheme clusters, one every 0.03 s, so no character made of
        // several code points is split. The timer holds the state strongly and stops only by
        // invalidating itself.
        auto characters = std::make_shared<std::vector<std::string>>(graphemeClusters(fullWelcomeMessage));
        auto counter = std::make_shared<std::size_t>(0);
        auto self = shared_from_this();
        Timer::scheduled(0.03s, true, [self, characters, counter](Timer& t) {
            if (self->disappeared) {
                t.invalidate();
                return;
            }
            if (*counter < characters->size()) {
                self->state.welcomeText += (*characters)[*counter];
                ++*counter;
                self->changed();
                return;
            }
            // After the last character, the bubble stays for 2 s and fades, and the welcome ends
            // half a second later.
            t.invalidate();
            MainLoop::postToMainAfter(2.0s, [self] {
                if (self->disappeared) return;
                self->state.bubbleOpacity = 0;
                self->changed();
            });
            MainLoop::postToMainAfter(2.5s, [self] { self->finishWelcome(); });
        });
    }

    void finishWelcome() {
        if (disappeared) return;
        state.showWelcome = false;
        changed();
        // Ending the welcome asks the companion manager to start the onboarding video.
        if (auto c = companion.lock()) c->startOnboardingVideo();
    }

    void stopTrackingCursor() {
        // Marked first, so any step already posted finds the view gone. Then the observations and
        // both timers end, a last commit is requested and the onboarding video is stopped.
        disappeared = true;
        pointerMoves.cancel();
        pointerWarped.cancel();
        if (timer) timer->invalidate();
        timer.reset();
        if (navigationAnimationTimer) navigationAnimationTimer->invalidate();
        navigationAnimationTimer.reset();
        changed();
        if (auto c = companion.lock()) c->stopOnboardingVideo();
    }

    void handleDetectedElementLocationChange(const std::optional<Point>& v) {
        // Only a new, non-empty location is acted on, and only by the screen that takes the
        // companion's display frame.
        if (!v || disappeared) return;
        auto c = companion.lock();
        if (!c) return;
        std::optional<Rect> f = c->detectedElementDisplayFrame().get();
        if (!f) return;
        if (BlueCursorOverlay::screenTakesTarget(screenFrame, *f)) navigateToDetectedElement(*v);
    }

    void navigateToDetectedElement(Point v) {
        if (state.showWelcome && !state.welcomeText.empty()) {
            // Refused for good: cleared, or every screen's cursor would stay hidden behind it.
            if (auto c = companion.lock()) c->clearDetectedElementLocation();
            return;
        }
        Point lv = local(v);
        // The target is 8 right of and 12 below the element, kept at least 20 points inside the
        // screen. On a screen 1440 wide, an element at local x 1435 gives min(1420, 1443) = 1420.
        Point target{std::max(20.0, std::min(screenFrame.width - 20, lv.x + 8)),
                     std::max(20.0, std::min(screenFrame.height - 20, lv.y + 12))};
        state.cursorPositionWhenNavigationStarted = local(mouse());
        state.mirrinNavigationMode = MirrinNavigationMode::navigatingToTarget;
        state.isReturningToCursor = false;
        auto self = shared_from_this();
        // The landing counts only if the mode is still flying to the target, since
        // finishNavigation may have ended it meanwhile.
        startNavigation(target, [self] {
            if (self->state.mirrinNavigationMode == MirrinNavigationMode::navigatingToTarget) self->arriveAtTarget();
        });
    }

    // Any flight under way is stopped first, so only one timer moves the cursor.
    void startNavigation(Point p1, std::function<void()> completion) {
        if (navigationAnimationTimer) navigationAnimationTimer->invalidate();
        navigationAnimationTimer.reset();
        // A view taken away flies no more: its steps still pending end here.
        if (disappeared) return;
        Point p0 = state.cursorPosition;
        double d = distance(p0, p1);
        // The flight moves at 800 points a second, its time held between 0.6 and 1.4 s, in steps
        // of a sixtieth of a second: 1000 points take 1.25 s, about 75 frames. The curve's control
        // point lies over the midpoint, raised by a fifth of the distance but at most 80 points.
        double duration = std::min(std::max(d / 800, 0.6), 1.4);
        int frames = int(duration / (1.0 / 60.0));
        Point control{(p0.x + p1.x) / 2, (p0.y + p1.y) / 2 - std::min(0.2 * d, 80.0)};
        auto n = std::make_shared<int>(0);
        std::weak_ptr<Shared> weak = weak_from_this();
        // The timer holds the state weakly and stops when the state is gone.
        navigationAnimationTimer = Timer::scheduled(flightFrameInterval, true, [weak, n, frames, p0, p1, control, completion](Timer& t) {
            auto self = weak.lock();
            if (!self) {
                t.invalidate();
                return;
            }
            *n += 1;
            State& s = self->state;
            // Past the last frame, the cursor lands exactly on p1 at normal scale. The field is
            // cleared only when it still refers to this timer, and the completion runs after the
            // commit is requested.
            if (*n > frames) {
                t.invalidate();
                if (self->navigationAnimationTimer.get() == &t) self->navigationAnimationTimer.reset();
                s.cursorPosition = p1;
                s.mirrinFlightScale = 1.0;
                self->changed();
                completion();
                return;
            }
            double tt = double(*n) / frames;
            // The smoothstep e = 3t² - 2t³ eases the curve's parameter, a, b and c are the
            // quadratic Bézier weights, and the heading follows the curve's tangent.
            double e = tt * tt * (3 - 2 * tt);
            double a = (1 - e) * (1 - e), b = 2 * (1 - e) * e, c = e * e;
            s.cursorPosition = {a * p0.x + b * control.x + c * p1.x, a * p0.y + b * control.y + c * p1.y};
            Point tangent{2 * (1 - e) * (control.x - p0.x) + 2 * e * (p1.x - control.x),
                          2 * (1 - e) * (control.y - p0.y) + 2 * e * (p1.y - control.y)};
            s.triangleRotationDegrees = std::atan2(tangent.y, tangent.x) * 180 / kPi + 90;
            // The glyph swells to 1.3 at the flight's midpoint and shrinks back to 1.
            s.mirrinFlightScale = 1 + 0.3 * std::sin(kPi * tt);
            self->changed();
        });
        changed();
    }

    void arriveAtTarget() {
        // Pointing starts with an empty bubble at half scale and full opacity, which the typing
        // then fills.
        state.mirrinNavigationMode = MirrinNavigationMode::pointingAtTarget;
        state.triangleRotationDegrees = -35;
        state.navigationBubbleText.clear();
        state.navigationBubbleOpacity = 1.0;
        state.navigationBubbleSize = {0, 0};
        state.navigationBubbleScale = 0.5;
        changed();
        std::string text;
        auto c = companion.lock();
        if (c && c->detectedElementBubbleText().get()) {
            text = *c->detectedElementBubbleText().get();
        } else {
            std::size_t count = navigationPointerPhrases.size();
            // For example, a unit of 0.99 times 6 gives 5.94, so phrase 5 is chosen. min keeps a
            // unit of 1.0 from indexing past the end.
            std::size_t i = std::min(count - 1, std::size_t(random->unit() * double(count)));
            text = count ? navigationPointerPhrases[i] : "right here!";
        }
        auto characters = std::make_shared<const std::vector<std::string>>(graphemeClusters(text));
        auto self = shared_from_this();
        typeNavigationBubbleText(characters, 0, [self] { self->holdNavigationBubble(); });
    }

    void typeNavigationBubbleText(std::shared_ptr<const std::vector<std::string>> text, std::size_t i, std::function<void()> completion) {
        // Each step stops if pointing has ended. The first character sets full scale, which the
        // commit turns into the bubble springing up from half size. The delays between characters
        // vary from 0.03 to 0.06 s.
        if (state.mirrinNavigationMode != MirrinNavigationMode::pointingAtTarget) return;
        if (i >= text->size()) {
            completion();
            return;
        }
        state.navigationBubbleText += (*text)[i];
        if (i == 0) state.navigationBubbleScale = 1.0;
        changed();
        const Seconds delay(0.03 + random->unit() * 0.03);
        auto self = shared_from_this();
        MainLoop::postToMainAfter(delay, [self, text, i, completion] { self->typeNavigationBubbleText(text, i + 1, completion); });
    }

    void holdNavigationBubble() {
        auto self = shared_from_this();
        // The bubble stays for 6 s, then fades over the commit's 0.5 s, and the flight back starts
        // half a second later. Each step runs only if the view is still pointing.
        MainLoop::postToMainAfter(6.0s, [self] { self->fadeOutNavigationBubble(); });
    }

    void fadeOutNavigationBubble() {
        if (state.mirrinNavigationMode != MirrinNavigationMode::pointingAtTarget) return;
        state.navigationBubbleOpacity = 0;
        changed();
        auto self = shared_from_this();
        MainLoop::postToMainAfter(0.5s, [self] {
            if (self->state.mirrinNavigationMode == MirrinNavigationMode::pointingAtTarget) self->returnToCursor();
        });
    }

    void returnToCursor() {
        // The flight back aims at the pointer's place when it starts, plus the follow offset. It
        // is marked as returning, so updateCursorPosition can cancel it if the pointer moves far.
        Point l = local(mouse());
        state.cursorPositionWhenNavigationStarted = l;
        state.mirrinNavigationMode = MirrinNavigationMode::navigatingToTarget;
        state.isReturningToCursor = true;
        auto self = shared_from_this();
        startNavigation(l + kFollowOffset, [self] { self->finishNavigation(); });
    }

    void cancelReturnToCursor() {
        // The flight is stopped and the bubble cleared before finishNavigation, and the cursor
        // follows the pointer again from the next tick.
        if (navigationAnimationTimer) navigationAnimationTimer->invalidate();
        navigationAnimationTimer.reset();
        state.navigationBubbleText.clear();
        state.navigationBubbleOpacity = 0;
        state.navigationBubbleScale = 1.0;
        state.mirrinFlightScale = 1.0;
        finishNavigation();
    }

    void finishNavigation() {
        if (navigationAnimationTimer) navigationAnimationTimer->invalidate();
        navigationAnimationTimer.reset();
        // Every path ends in following. Clearing the companion's detected location also lets
        // isCursorGlyphVisible show the glyph again.
        state.mirrinNavigationMode = MirrinNavigationMode::followingCursor;
        state.isReturningToCursor = false;
        state.triangleRotationDegrees = -35;
        state.mirrinFlightScale = 1.0;
        state.navigationBubbleText.clear();
        state.navigationBubbleOpacity = 0;
        state.navigationBubbleScale = 1.0;
        changed();
        if (auto c = companion.lock()) c->clearDetectedElementLocation();
    }

    bool isCursorGlyphVisible() const {
        // The glyph is visible throughout a flight and while pointing. While following, it is
        // hidden whenever the companion has a detected location, and otherwise shown only if it
        // reaches this screen.
        if (state.mirrinNavigationMode != MirrinNavigationMode::followingCursor) return true;
        auto c = companion.lock();
        if (c && c->detectedElementScreenLocation().get()) return false;
        return state.isGlyphOnThisScreen;
    }
};

// What is drawn: the animated layer values, moved to the state at the end of each turn.
struct BlueCursorView::Presentation {
    // Everything the layers follow; a commit that finds it unchanged draws nothing.
    struct Inputs {
        // Compared with the defaulted ==, so any state field counts, the timer flags included. The
        // video player is compared by its address.
        State state;
        bool glyphVisible = false;
        CompanionVoiceState voiceState = CompanionVoiceState::idle;
        double audioPowerLevel = 0;
        double onboardingVideoOpacity = 0;
        const VideoPlayer* onboardingVideoPlayer = nullptr;
        bool showOnboardingPrompt = false;
        std::string onboardingPromptText;
        double onboardingPromptOpacity = 0;
        bool operator==(const Inputs&) const = default;
    };

    // Layers begin at the origin, the cursor at rotation -35, and everything but the welcome
    // hidden; the first commit then jumps the anchors to the cursor.
    explicit Presentation(AnimationEngine& e, std::shared_ptr<Shared> s)
        : engine(e),
          shared(std::move(s)),
          welcomeAnchor(e, {}),
          welcomeOpacity(e, 1.0),
          videoAnchor(e, {}),
          videoOpacity(e, 0),
          promptAnchor(e, {}),
          promptOpacity(e, 0),
          bubbleAnchor(e, {}),
          bubbleScale(e, 1.0),
          bubbleOpacity(e, 0),
          triangleCenter(e, {}),
          triangleRotation(e, -35),
          triangleOpacity(e, 0),
          waveformCenter(e, {}),
          waveformOpacity(e, 0),
          waveformLevel(e, 0),
          spinnerCenter(e, {}),
          spinnerOpacity(e, 0) {}

    AnimationEngine& engine;
    std::shared_ptr<Shared> shared;
    std::function<void()> needsDisplay;
    // Hosts the companion's video player; its pictures fill the video layer.
    std::unique_ptr<AVPlayerNSView> videoView = OnboardingVideoPlayerView{nullptr}.makeView();
    Cancellable frames;
    FrameHold waveformHold;
    FrameHold spinnerHold;
    double spinStart = 0;
    // At most one commit is posted per run of changes. The flag is cleared at the start of commit,
    // so changes made after it post a new one.
    bool commitPosted = false;
    // Whether the pointing bubble was shown at the last commit, used to tell when it appears.
    bool bubbleWasPresent = false;
    std::optional<Inputs> last;

    Animated<Point> welcomeAnchor;
    Animated<double> welcomeOpacity;
    Animated<Point> videoAnchor;
    Animated<double> videoOpacity;
    Animated<Point> promptAnchor;
    Animated<double> promptOpacity;
    Animated<Point> bubbleAnchor;
    Animated<double> bubbleScale;
    Animated<double> bubbleOpacity;
    Animated<Point> triangleCenter;
    Animated<double> triangleRotation;
    Animated<double> triangleOpacity;
    Animated<Point> waveformCenter;
    Animated<double> waveformOpacity;
    Animated<double> waveformLevel;  // the bars' shaped level, gliding between levels
    Animated<Point> spinnerCenter;
    Animated<double> spinnerOpacity;
    std::function<double()> referenceDateSeconds;
    CompanionVoiceState voiceState = CompanionVoiceState::idle;
    double audioPowerLevel = 0;
    bool showOnboardingPrompt = false;
    std::string onboardingPromptText;

    bool welcomePresent() const {
        const State& s = shared->state;
        return s.isCursorOnThisScreen && s.showWelcome && !s.welcomeText.empty();
    }
    bool promptPresent() const { return shared->state.isCursorOnThisScreen && showOnboardingPrompt && !onboardingPromptText.empty(); }
    bool pointingBubblePresent() const {
        const State& s = shared->state;
        return s.mirrinNavigationMode == MirrinNavigationMode::pointingAtTarget && !s.navigationBubbleText.empty();
    }

    void commit() {
        commitPosted = false;
        auto c = shared->companion.lock();
        State& s = shared->state;
        Inputs in;
        if (c) {
            in.voiceState = c->voiceState().get();
            in.audioPowerLevel = c->currentAudioPowerLevel().get();
            in.onboardingVideoOpacity = c->onboardingVideoOpacity().get();
            in.onboardingVideoPlayer = c->onboardingVideoPlayer().get().get();
            in.showOnboardingPrompt = c->showOnboardingPrompt().get();
            in.onboardingPromptText = c->onboardingPromptText().get();
            in.onboardingPromptOpacity = c->onboardingPromptOpacity().get();
        }
        // This runs before the early return, so the video view follows the player on every commit.
        OnboardingVideoPlayerView{c ? c->onboardingVideoPlayer().get() : nullptr}.updateView(*videoView);
        voiceState = in.voiceState;
        audioPowerLevel = in.audioPowerLevel;
        showOnboardingPrompt = in.showOnboardingPrompt;
        onboardingPromptText = in.onboardingPromptText;
        // The bubbles report their measured sizes while they are shown.
        if (welcomePresent()) s.bubbleSize = bubbleSizeFor(s.welcomeText);
        if (promptPresent()) s.bubbleSize = bubbleSizeFor(onboardingPromptText);
        if (pointingBubblePresent()) s.navigationBubbleSize = bubbleSizeFor(s.navigationBubbleText);
        in.state = s;
        in.glyphVisible = shared->isCursorGlyphVisible();
        // Both explicit animations are taken now, so each applies to one commit only.
        auto cursorOpacityAnimation = std::exchange(shared->cursorOpacityAnimation, std::nullopt);
        auto bubbleOpacityAnimation = std::exchange(shared->bubbleOpacityAnimation, std::nullopt);
        // The fade-in writes 0 then 1 in one turn: the state is unchanged but the bubble fades.
        if (last && *last == in && !bubbleOpacityAnimation) return;
        Inputs before = last.value_or(Inputs{});
        bool first = !last;
        last = in;

        bool moved = first || !(before.state.cursorPosition == s.cursorPosition);
        auto spring = [&](bool changed) { return changed ? std::optional<Animation>(followSpring()) : std::nullopt; };
        auto ifChanged = [](bool changed, Animation a) { return changed ? std::optional<Animation>(a) : std::nullopt; };
        // On the first commit the anchors jump to the cursor, so they do not spring in from the
        // origin.
        if (first) {
            for (auto* a : {&welcomeAnchor, &videoAnchor, &promptAnchor, &bubbleAnchor, &triangleCenter, &waveformCenter, &spinnerCenter})
                a->jump(s.cursorPosition);
        }
        welcomeAnchor.set(s.cursorPosition, spring(moved));
        videoAnchor.set(s.cursorPosition, spring(moved));
        promptAnchor.set(s.cursorPosition, spring(moved));
        bubbleAnchor.set(s.cursorPosition, spring(moved));
        bool following = s.mirrinNavigationMode == MirrinNavigationMode::followingCursor;
        bool wasFollowing = before.state.mirrinNavigationMode == MirrinNavigationMode::followingCursor;
        // While following, the glyph's layers sit at the glyph's held place; during a flight or
        // while pointing, they sit at the cursor position.
        Point glyphAt = following ? s.glyphPosition : s.cursorPosition;
        Point glyphWas = wasFollowing ? before.state.glyphPosition : before.state.cursorPosition;
        bool glyphMoved = first || !(glyphWas == glyphAt);
        if (first) {
            for (auto* a : {&triangleCenter, &waveformCenter, &spinnerCenter}) a->jump(glyphAt);
        }
        waveformCenter.set(glyphAt, spring(glyphMoved));
        spinnerCenter.set(glyphAt, spring(glyphMoved));
        // During a flight, the triangle takes each frame's position as it is, since the flight
        // timer already moves it step by step.
        triangleCenter.set(glyphAt, following ? spring(glyphMoved) : std::nullopt);
        // The bars glide to a new level instead of jumping to it.
        waveformLevel.set(BlueCursorWaveformView::shapedLevel(in.audioPowerLevel),
                          first ? std::nullopt : ifChanged(before.audioPowerLevel != in.audioPowerLevel, Animation::linear(Seconds(0.08))));

        auto withExplicit = [](const std::optional<Animation>& a, const std::function<void()>& body) {
            if (a)
                withAnimation(*a, body);
            else
                body();
        };
        if (bubbleOpacityAnimation) {
            // The welcome's own fade-in: from 0 with its explicit curve, over the layer's fade.
            welcomeOpacity.jump(0);
            welcomeOpacity.set(s.bubbleOpacity, bubbleOpacityAnimation);
        } else {
            welcomeOpacity.set(s.bubbleOpacity, ifChanged(before.state.bubbleOpacity != s.bubbleOpacity, Animation::easeOut(Seconds(0.5))));
        }
        // The video is shown only on the screen holding the pointer, and it fades over 2 s when
        // its opacity changes.
        videoOpacity.set(s.isCursorOnThisScreen ? in.onboardingVideoOpacity : 0,
                         ifChanged(before.onboardingVideoOpacity != in.onboardingVideoOpacity, Animation::easeInOut(Seconds(2.0))));
        promptOpacity.set(in.onboardingPromptOpacity,
                          ifChanged(before.onboardingPromptOpacity != in.onboardingPromptOpacity, Animation::easeOut(Seconds(0.4))));
        // Arrival sets half size and the first character full size in one turn: the bubble
        // still appears at half size and springs up.
        bool bubbleAppears = pointingBubblePresent() && !bubbleWasPresent;
        bubbleWasPresent = pointingBubblePresent();
        if (bubbleAppears && s.navigationBubbleScale == 1.0) bubbleScale.jump(0.5);
        bubbleScale.set(s.navigationBubbleScale, ifChanged(bubbleAppears || before.state.navigationBubbleScale != s.navigationBubbleScale,
                                                           Animation::spring(Seconds(0.4), 0.6)));
        bubbleOpacity.set(s.navigationBubbleOpacity,
                          ifChanged(before.state.navigationBubbleOpacity != s.navigationBubbleOpacity, Animation::easeOut(Seconds(0.5))));
        bool navigating = s.mirrinNavigationMode == MirrinNavigationMode::navigatingToTarget;
        // While flying, the rotation follows each frame without animation; otherwise a change
        // turns over 0.3 s.
        triangleRotation.set(
            s.triangleRotationDegrees,
            navigating ? std::nullopt
                       : ifChanged(before.state.triangleRotationDegrees != s.triangleRotationDegrees, Animation::easeInOut(Seconds(0.3))));

        bool voiceChanged = !first && before.voiceState != in.voiceState;
        // A layer takes the cursor's opacity when the glyph is visible and the layer matches the
        // voice state: the triangle while idle or responding, the waveform while listening, the
        // spinner while processing. Otherwise its opacity is 0.
        auto group = [&](bool member) { return in.glyphVisible && member ? s.cursorOpacity : 0.0; };
        CompanionVoiceState v = in.voiceState;
        // When the first appearance's fade-in is present, it applies to all three layers;
        // otherwise they fade only when the voice state changes.
        withExplicit(cursorOpacityAnimation, [&] {
            triangleOpacity.set(group(v == CompanionVoiceState::idle || v == CompanionVoiceState::responding),
                                ifChanged(voiceChanged, Animation::easeIn(Seconds(0.25))));
            waveformOpacity.set(group(v == CompanionVoiceState::listening), ifChanged(voiceChanged, Animation::easeIn(Seconds(0.15))));
            spinnerOpacity.set(group(v == CompanionVoiceState::processing), ifChanged(voiceChanged, Animation::easeIn(Seconds(0.15))));
        });
        updateHolds();
        // A running clock draws this on its next frame: one frame for the tick, whatever
        // changed in it.
        if (needsDisplay && !engine.isRunning()) needsDisplay();
    }

    // The waveform's timeline and the spinner's turn run only while they can be seen.
    void updateHolds() {
        // The target counts too, so a layer fading in from 0 holds frames from its first step.
        bool wave = waveformOpacity.value() > 0 || waveformOpacity.target() > 0;
        bool spin = spinnerOpacity.value() > 0 || spinnerOpacity.target() > 0;
        if (wave && !waveformHold) waveformHold = engine.holdFrames();
        if (!wave && waveformHold) waveformHold.release();
        if (spin && !spinnerHold) spinnerHold = engine.holdFrames();
        if (!spin && spinnerHold) spinnerHold.release();
    }

    // The list is built fresh from the animated values at each call, in the local coordinates of
    // this view's screen.
    LayerList layers(const Rect& screenFrame) const {
        const State& s = shared->state;
        LayerList out;
        Layer background;
        background.id = "background";
        background.kind = Layer::Kind::RoundedRect;
        background.size = {screenFrame.width, screenFrame.height};
        background.center = {screenFrame.width / 2, screenFrame.height / 2};
        background.fill = Color{0, 0, 0, 0.001};
        out.push_back(background);

        if (welcomePresent()) {
            double o = welcomeOpacity.value();
            Point a = welcomeAnchor.value();
            // Each bubble's left edge sits 10 right of its anchor, and its centre sits 18 below
            // it: a bubble 100 wide is centred at a.x + 60.
            if (o > 0) appendBubble(out, "welcome", s.welcomeText, {a.x + 10 + s.bubbleSize.width * 0.5, a.y + 18}, 1.0, o, 0.5, 6);
        }
        if (double o = videoOpacity.value(); o > 0) {
            Point a = videoAnchor.value();
            Layer video;
            video.id = "video";
            video.kind = Layer::Kind::Image;
            video.center = {a.x + 10 + onboardingVideoPlayerWidth / 2, a.y + 18 + onboardingVideoPlayerHeight / 2};
            video.size = {onboardingVideoPlayerWidth, onboardingVideoPlayerHeight};
            video.clipCornerRadius = 10;
            video.shadow = Shadow{Color::black(), 0.4 * o, 12, {0, 6}};
            video.opacity = o;
            video.image = videoView->currentImage();
            out.push_back(std::move(video));
        }
        if (promptPresent()) {
            double o = promptOpacity.value();
            Point a = promptAnchor.value();
            if (o > 0) appendBubble(out, "prompt", onboardingPromptText, {a.x + 10 + s.bubbleSize.width * 0.5, a.y + 18}, 1.0, o, 0.5, 6);
        }
        if (pointingBubblePresent()) {
            double o = bubbleOpacity.value();
            double k = bubbleScale.value();
            Point a = bubbleAnchor.value();
            // Smaller bubbles glow more: at scale 0.5 the shadow has opacity 1.0 and radius 14; at
            // scale 1.0 it has opacity 0.5 and radius 6.
            if (o > 0)
                appendBubble(out, "bubble", s.navigationBubbleText, {a.x + 10 + s.navigationBubbleSize.width * 0.5, a.y + 18}, k, o,
                             1.5 - k, (1 - k) * 16 + 6);
        }
        if (double o = triangleOpacity.value(); o > 0) {
            Layer t = Triangle::layer(triangleCenter.value(), triangleRotation.value());
            // The glow grows with the flight scale: at 1.3 its radius is 14.
            t.shadow = Shadow{CompanionPalette::cursorBlue(), 1.0, (s.mirrinFlightScale - 1) * 20 + 8, {0, 0}};
            t.scale = s.mirrinFlightScale;
            t.opacity = o;
            out.push_back(std::move(t));
        }
        if (double o = waveformOpacity.value(); o > 0) {
            // A timeline of at most 36 updates a second.
            double t = std::floor(referenceDateSeconds() * 36) / 36;
            BlueCursorWaveformView wave{audioPowerLevel, 5, {0.4, 0.7, 1.0, 0.7, 0.4}};
            Layer w = wave.layerAtShapedLevel(waveformCenter.value(), waveformLevel.value(), t);
            w.opacity = o;
            out.push_back(std::move(w));
        }
        if (double o = spinnerOpacity.value(); o > 0) {
            // The spinner's angle is the fraction of a turn elapsed on the engine's clock since
            // the view was made.
            double turns = (engine.now() - spinStart) / BlueCursorSpinnerView::turnDuration.count();
            Layer sp = BlueCursorSpinnerView::layer(spinnerCenter.value(), 360 * (turns - std::floor(turns)));
            sp.opacity = o;
            out.push_back(std::move(sp));
        }
        return out;
    }
};

BlueCursorView::BlueCursorView(Rect screenFrame, bool isFirstAppearance, CompanionManager& companionManager, Environment environment)
    : screenFrame_(screenFrame),
      shared_(std::make_shared<Shared>()) {
    // Without a list of the overlay's screens, this screen is the only one the glyph is held
    // inside.
    shared_->screenFrame = screenFrame;
    shared_->screens = environment.screenFrames.empty() ? std::vector<Rect>{screenFrame} : environment.screenFrames;
    shared_->isFirstAppearance = isFirstAppearance;
    shared_->companion = companionManager.weak_from_this();
    shared_->mouseLocation = pointerOf(environment);
    shared_->pointerMotion = std::move(environment.pointerMotion);
    shared_->pointerWarps = std::move(environment.pointerWarps);
    // Without a given source, one is seeded from std::random_device.
    shared_->random =
        environment.random ? std::move(environment.random) : std::make_shared<SeededCursorRandomSource>(std::random_device{}());
    AnimationEngine* engine = environment.engine;
    // Without a given engine, the view owns one.
    if (!engine) {
        ownEngine_ = std::make_unique<AnimationEngine>();
        engine = ownEngine_.get();
    }
    shared_->engine = engine;
    presentation_ = std::make_shared<Presentation>(*engine, shared_);
    // By default, wall-clock seconds since the reference date.
    presentation_->referenceDateSeconds =
        environment.referenceDateSeconds ? std::move(environment.referenceDateSeconds) : std::function<double()>(wallClockReferenceSeconds);
    presentation_->spinStart = engine->now();
    std::weak_ptr<Presentation> weak = presentation_;
    presentation_->videoView->setFrame({0, 0, onboardingVideoPlayerWidth, onboardingVideoPlayerHeight});
    presentation_->videoView->layout();
    // The video asks for a redraw only while the video layer can be seen.
    presentation_->videoView->setNeedsDisplayHandler([weak] {
        auto p = weak.lock();
        if (p && p->needsDisplay && p->videoOpacity.value() > 0) p->needsDisplay();
    });
    // Posts at most one commit to the main loop per run of changes. It holds the presentation
    // weakly, so a commit posted after the presentation is gone does nothing.
    shared_->requestCommit = [weak] {
        auto p = weak.lock();
        if (!p || p->commitPosted) return;
        p->commitPosted = true;
        MainLoop::postToMain([weak] {
            if (auto p = weak.lock()) p->commit();
        });
    };
    // Each engine frame refreshes the holds and asks for a redraw.
    presentation_->frames = engine->onFrame([weak] {
        auto p = weak.lock();
        if (!p) return;
        p->updateHolds();
        if (p->needsDisplay) p->needsDisplay();
    });

    std::weak_ptr<Shared> weakShared = shared_;
    // Only the detected location has its own handler. The other values are watched so that any
    // change to them leads, through onAnyChange, to a commit.
    observer_.onChange(companionManager.detectedElementScreenLocation(),
                       [weakShared](const std::optional<Point>&, const std::optional<Point>& now) {
                           if (auto s = weakShared.lock()) s->handleDetectedElementLocationChange(now);
                       });
    observer_.watch(companionManager.voiceState());
    observer_.watch(companionManager.currentAudioPowerLevel());
    observer_.watch(companionManager.detectedElementDisplayFrame());
    observer_.watch(companionManager.detectedElementBubbleText());
    observer_.watch(companionManager.onboardingVideoOpacity());
    observer_.watch(companionManager.onboardingVideoPlayer());
    observer_.watch(companionManager.showOnboardingPrompt());
    observer_.watch(companionManager.onboardingPromptText());
    observer_.watch(companionManager.onboardingPromptOpacity());
    observer_.onAnyChange([weakShared] {
        if (auto s = weakShared.lock()) s->changed();
    });
}

BlueCursorView::~BlueCursorView() {
    // A view still showing is made to disappear, which stops its timers. Callbacks that still hold
    // the state then have no commit to request.
    if (shared_->appeared && !shared_->disappeared) disappear();
    shared_->requestCommit = nullptr;
}

void BlueCursorView::appear() {
    // Repeated calls do nothing; a view appears once.
    if (shared_->appeared) return;
    shared_->appeared = true;
    shared_->startTrackingCursor();
}

void BlueCursorView::disappear() {
    // Only after appear, and only once.
    if (!shared_->appeared || shared_->disappeared) return;
    shared_->stopTrackingCursor();
}

const BlueCursorView::State& BlueCursorView::state() const { return shared_->state; }
bool BlueCursorView::isCursorGlyphVisible() const { return shared_->isCursorGlyphVisible(); }
Point BlueCursorView::local(Point global) const { return shared_->local(global); }

LayerList BlueCursorView::layers() const { return presentation_->layers(screenFrame_); }

void BlueCursorView::setNeedsDisplayHandler(std::function<void()> handler) { presentation_->needsDisplay = std::move(handler); }

void BlueCursorView::commit() { presentation_->commit(); }

// ---- the overlay's views ----

bool BlueCursorOverlay::screenTakesTarget(const Rect& screenFrame, const Rect& displayFrame) {
    // A screen takes a target when the display frame's centre lies on it, or when the display
    // frame is the screen's own. A display frame at x 1440, y 0, 1920 x 1080 has its centre at
    // (2400, 540), so it is taken by a screen spanning x 1440 to 3360.
    return screenFrame.contains({displayFrame.midX(), displayFrame.midY()}) || displayFrame == screenFrame;
}

BlueCursorOverlay::BlueCursorOverlay(const std::vector<Rect>& screenFrames, bool isFirstAppearance, CompanionManager& companionManager,
                                     BlueCursorView::Environment environment)
    : companion_(companionManager.weak_from_this()),
      engine_(std::make_unique<AnimationEngine>()),
      frames_(screenFrames) {
    // The environment is completed once, so every view shares the engine, the list of screens, the
    // pointer reader and the random source. pointerOf throws when there is no way to read the
    // pointer.
    if (!environment.engine) environment.engine = engine_.get();
    if (environment.screenFrames.empty()) environment.screenFrames = screenFrames;
    environment.mouseLocation = pointerOf(environment);
    if (!environment.random) environment.random = std::make_shared<SeededCursorRandomSource>(std::random_device{}());
    for (const Rect& frame : screenFrames)
        views_.push_back(std::make_unique<BlueCursorView>(frame, isFirstAppearance, companionManager, environment));
    // A target no view takes: cleared when it arrives. One already set when the overlay is
    // shown is taken by no view either (they fly only to new targets).
    observer_.onChange(companionManager.detectedElementScreenLocation(),
                       [this](const std::optional<Point>&, const std::optional<Point>& now) {
                           // Only new, non-empty locations are checked.
                           if (now) clearUnownedTarget();
                       });
    // Views appear only after the overlay's observer is in place.
    for (auto& view : views_) view->appear();
    if (companionManager.detectedElementScreenLocation().get()) companionManager.clearDetectedElementLocation();
}

BlueCursorOverlay::~BlueCursorOverlay() = default;

// Clears the location when no display frame is known, or when no screen of the overlay takes it.
void BlueCursorOverlay::clearUnownedTarget() {
    auto c = companion_.lock();
    if (!c || !c->detectedElementScreenLocation().get()) return;
    std::optional<Rect> f = c->detectedElementDisplayFrame().get();
    bool taken = f && std::any_of(frames_.begin(), frames_.end(), [&](const Rect& screen) { return screenTakesTarget(screen, *f); });
    if (!taken) c->clearDetectedElementLocation();
}

}  // namespace velmo
