#pragma once

#include <functional>
#include <memory>

#include "companion/CompanionManager.h"
#include "interface/CompanionPanelModel.h"
#include "interface/PanelContentView.h"
#include "interface/drawing/ChangeObserver.h"
#include "platform/desktop/Workspace.h"

namespace velmo {

// The panel's content: re-derives its model at the end of every main-loop turn in which the
// companion object published, and re-lays out only when the model changed (the permission
// poll and the audio level publish far more often than the panel changes).
// Bound to the main thread.
class CompanionPanelView : public PanelContentView {
public:
    // Settings pages and the bundle are shown through `workspace`.
    CompanionPanelView(std::shared_ptr<CompanionManager> companionManager, std::shared_ptr<Workspace> workspace);

    // Called after each re-layout.
    void setNeedsDisplayHandler(std::function<void()> handler) override { needsDisplay_ = std::move(handler); }

    const CompanionPanelModel& model() const { return model_; }
    const LayoutNode& tree() const { return tree_; }
    // Re-layouts since construction, the first included.
    int layoutCount() const { return layoutCount_; }

    // A click at a point of the view: runs the action of the button under it, if any.
    void click(Point p) override;

    double fittingHeight() const override { return size_.height; }
    // Room for the card's shadows.
    PanelMargins margins() const override { return picture_.margins; }
    PanelPixels render(Size size) const override;
    std::vector<Rect> pointerCursorRegions(Size size) const override;

private:
    CompanionPanelInputs inputs() const;
    void reevaluate();
    // Lays the tree out at the panel's width and builds its picture.
    void relayout();
    void perform(const std::string& buttonId);
    std::optional<Task<void>> screenContentRequest_;

    std::shared_ptr<CompanionManager> companionManager_;
    std::shared_ptr<Workspace> workspace_;
    ChangeObserver observer_;
    CompanionPanelModel model_;
    LayoutNode tree_;
    Size size_;
    CompanionPanelPicture picture_;
    int layoutCount_ = 0;
    std::function<void()> needsDisplay_;
};

}  // namespace velmo
