/*
 * Turns the companion object's published state into a panel model, lays that model out as a tree
 * at the menu-bar panel's width, and paints it for the host. The constructor subscribes a change
 * observer to six published properties. Each notification calls reevaluate, which rebuilds the
 * model from inputs() and re-lays out only when the new model compares unequal, then calls the
 * needs-display handler if one is set. Clicks are hit-tested against the current tree and
 * dispatched by button id in perform, which acts through the companion object's permission helpers
 * and the workspace.
 */
#include "interface/CompanionPanelView.h"

#include "interface/MenuBarPanelManager.h"
#include "interface/WindowPositionManager.h"
#include "platform/desktop/ApplicationTermination.h"
#include "platform/desktop/Permissions.h"
#include "platform/desktop/Workspace.h"
#include "platform/media/MediaAuthorization.h"
#include "interface/drawing/Painter.h"
#include "platform/foundation/UserDefaults.h"

namespace velmo {

namespace {
// For the whole run: the first Grant click prompts, later ones open the settings page.
bool hasPromptedAccessibility = false;
// Both flags live at file scope and are never reset, so every panel view in the process shares
// them.
bool hasPromptedScreenRecording = false;
}  // namespace

CompanionPanelView::CompanionPanelView(std::shared_ptr<CompanionManager> companionManager, std::shared_ptr<Workspace> workspace)
    : companionManager_(std::move(companionManager)),
      workspace_(std::move(workspace)) {
    CompanionManager& c = *companionManager_;
    // Only these properties trigger a re-derivation; any other companion state, such as the audio
    // level, never reaches reevaluate.
    observer_.watch(c.voiceState());
    observer_.watch(c.isOverlayVisible());
    observer_.watch(c.hasMicrophonePermission());
    observer_.watch(c.hasAccessibilityPermission());
    observer_.watch(c.hasScreenRecordingPermission());
    observer_.watch(c.hasScreenContentPermission());
    // The onboarding default is read, not observed: starting onboarding also shows the overlay.
    observer_.onAnyChange([this] { reevaluate(); });
    // The first model is built directly rather than through reevaluate, so the first layout always
    // happens and counts as layout number one. The needs-display handler cannot be set yet, so it
    // is not called here.
    model_ = makeCompanionPanelModel(inputs());
    relayout();
}

CompanionPanelInputs CompanionPanelView::inputs() const {
    const CompanionManager& c = *companionManager_;
    CompanionPanelInputs in;
    in.voiceState = c.voiceState();
    in.isOverlayVisible = c.isOverlayVisible();
    in.hasMicrophonePermission = c.hasMicrophonePermission();
    in.hasAccessibilityPermission = c.hasAccessibilityPermission();
    in.hasScreenRecordingPermission = c.hasScreenRecordingPermission();
    in.hasScreenContentPermission = c.hasScreenContentPermission();
    // The onboarding flag is read fresh on every evaluation, so it only enters the model when a
    // watched property also changed.
    in.hasCompletedOnboarding = UserDefaults::standard().boolForKey("hasCompletedOnboarding");
    return in;
}

void CompanionPanelView::reevaluate() {
    CompanionPanelModel next = makeCompanionPanelModel(inputs());
    // Equal models stop here: a poll that reassigns a flag its own value costs one model
    // derivation, with no layout and no repaint.
    if (next == model_) return;
    model_ = std::move(next);
    relayout();
    if (needsDisplay_) needsDisplay_();
}

void CompanionPanelView::relayout() {
    tree_ = companionPanelLayout(model_);
    // The height follows from the content at a fixed width; fittingHeight returns it.
    size_ = layout(tree_, MenuBarPanelManager::panelWidth);
    picture_ = companionPanelPicture(tree_, size_, "panel.");
    ++layoutCount_;
}

void CompanionPanelView::click(Point p) {
    // A point outside every button does nothing.
    if (auto id = hitTestButton(tree_, p)) perform(*id);
}

void CompanionPanelView::perform(const std::string& id) {
    namespace b = companion_panel_button;
    if (id == b::grantMicrophone) {
        MediaAuthorization& media = companionManager_->mediaAuthorization();
        // Only an undecided status can still show the system prompt; any other status sends the
        // user to the microphone settings page instead.
        if (media.microphoneAuthorizationStatus() == MediaAuthorizationStatus::notDetermined) {
            // The row turns to Granted through the companion object's permission poll.
            media.requestMicrophoneAccess([](bool) {});
        } else {
            workspace_->openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
        }
    } else if (id == b::grantAccessibility) {
        DesktopPermissions& permissions = companionManager_->desktopPermissions();
        // Already trusted: the press neither prompts nor opens settings.
        if (permissions.isAccessibilityTrusted()) return;
        // The first press in the process prompts; every later press opens the accessibility
        // settings page instead.
        if (hasPromptedAccessibility) {
            WindowPositionManager::openAccessibilitySettings(*workspace_);
        } else {
            hasPromptedAccessibility = true;
            permissions.requestAccessibilityTrust();
        }
    } else if (id == b::findApp) {
        WindowPositionManager::revealAppInFinder(*workspace_);
        WindowPositionManager::openAccessibilitySettings(*workspace_);
    } else if (id == b::grantScreenRecording) {
        DesktopPermissions& permissions = companionManager_->desktopPermissions();
        // When preflight already reports access, the press only records that confirmation in user
        // defaults, with no prompt and no settings page.
        if (permissions.preflightScreenCaptureAccess()) {
            UserDefaults::standard().setBool("com.korvale.hasPreviouslyConfirmedScreenRecordingPermission", true);
        } else if (hasPromptedScreenRecording) {
            WindowPositionManager::openScreenRecordingSettings(*workspace_);
        } else {
            hasPromptedScreenRecording = true;
            permissions.requestScreenCaptureAccess();
        }
    } else if (id == b::quit) {
        ApplicationTermination::terminate();
    } else if (id == b::grantScreenContent) {
        // While a request is running, repeated presses are ignored. The flag is set before the
        // task starts, so a second press in the same turn already sees it.
        if (companionManager_->isRequestingScreenContent()) return;
        companionManager_->setRequestingScreenContent(true);
        // The task holds its own shared_ptr copy, so the companion object stays alive for as long
        // as the task runs, independent of the view.
        auto companion = companionManager_;
        screenContentRequest_ = startTask([companion]() -> Task<void> { co_await companion->requestScreenContentPermission(); });
    } else if (id == b::start) {
        companionManager_->triggerOnboarding();
    } else if (id == b::replay) {
        companionManager_->replayOnboarding();
    }
}

PanelPixels CompanionPanelView::render(Size size) const {
    // The tree is laid out at its natural size; a host may ask for another.
    const PanelMargins& m = picture_.margins;
    // The surface is the requested size plus the shadow margins, rounded to the nearest pixel. For
    // example, margins of 20 on each side at width 320 give 360.
    Surface surface(int(m.left + size.width + m.right + 0.5), int(m.top + size.height + m.bottom + 0.5));
    Painter painter;
    // This paints the layers built by the last relayout. Nothing is laid out here, so the size
    // argument only changes the surface.
    painter.paintFull(surface, picture_.layers);
    return panelPixelsOf(surface);
}

std::vector<Rect> CompanionPanelView::pointerCursorRegions(Size) const {
    std::vector<Rect> out;
    // Every button frame of the current tree becomes a hand-cursor region; the size argument is
    // ignored.
    for (const auto& [id, frame] : buttonFrames(tree_)) out.push_back(frame);
    return out;
}

}  // namespace velmo
