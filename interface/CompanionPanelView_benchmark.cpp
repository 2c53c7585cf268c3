/*
 * Measures two costs of the companion panel. The first is a full derive, lay out and paint of the
 * all-permissions card at double scale. The second is an update in which the polled state does not
 * actually change, run on a real panel view over a simulated companion and a virtual main loop.
 * The second run fails if any such update re-lays the view out.
 */
#include <benchmark/benchmark.h>

#include "companion/CompanionManagerTesting.h"
#include "companion/CompanionTestDoubles.h"
#include "interface/CompanionPanelView.h"
#include "interface/drawing/Painter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/SimulatedStatusBarDesktop.h"

namespace velmo {
namespace {

// Every permission is granted and the overlay is shown; the other fields keep their defaults.
CompanionPanelInputs allSet() {
    CompanionPanelInputs in;
    in.isOverlayVisible = true;
    in.hasMicrophonePermission = in.hasAccessibilityPermission = true;
    in.hasScreenRecordingPermission = in.hasScreenContentPermission = true;
    return in;
}

// Derive, lay out and paint the all-set panel at 2x, the whole card each time.
void BM_PanelLayoutAndPaint(benchmark::State& state) {
    Painter painter;
    for (auto _ : state) {
        LayoutNode tree = companionPanelLayout(makeCompanionPanelModel(allSet()));
        Size size = layout(tree, 320);
        // At scale 2, a 640-pixel surface covers the 320-point width; the doubled height is
        // rounded to the nearest pixel.
        Surface surface(640, int(size.height * 2 + 0.5), 2);
        painter.paintFull(surface, layoutLayers(tree, "panel."));
        // Reading one pixel keeps the paint from being optimized away.
        benchmark::DoNotOptimize(surface.pixel(320, 20));
    }
}
BENCHMARK(BM_PanelLayoutAndPaint)->Unit(benchmark::kMillisecond);

// The permission poll assigns a flag its own value: the view re-derives and keeps its layout.
void BM_PanelUnchangedUpdate(benchmark::State& state) {
    VirtualMainLoopScope scope;
    UserDefaults::Scope defaults;
    auto companion = CompanionManager::create(velmo::test::simulatedCompanionDependencies());
    CompanionPanelView view(companion, std::make_shared<test::SimulatedWorkspace>());
    // Lets the initial notifications settle before timing starts.
    scope.loop().runUntilIdle();
    for (auto _ : state) {
        velmo::test::writable(*companion).hasMicrophonePermission = false;
        scope.loop().runUntilIdle();
    }
    // Only the constructor's layout is expected; any higher count means an unchanged update
    // re-laid the view out.
    if (view.layoutCount() != 1) state.SkipWithError("an unchanged assignment re-laid the panel out");
}
BENCHMARK(BM_PanelUnchangedUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmo
