/*
 * Builds and runs the companion. `create` checks every dependency and makes the object through
 * makeMainBound, then wires the response pipeline, the onboarding flow and the push-to-talk
 * controller, whose callbacks reach back through weak pointers. `start` subscribes to the
 * dictation manager's flags and to the shortcut monitor, refreshes the four permission flags and
 * starts a repeating permission poll that suspends itself while every source it reads announces
 * its changes; `stop` takes all of this down again. The published values live in one shared state
 * object that the parts also hold and write. Most public methods run the debug thread check and
 * then forward to one part.
 */
#include "companion/CompanionManager.h"

#include <stdexcept>
#include <tuple>

#include "platform/desktop/Permissions.h"
#include "platform/desktop/ScreenLayer.h"
#include "platform/base/Logger.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/MediaAuthorization.h"
#include "platform/runtime/MainThreadBound.h"
#include "platform/runtime/NotificationCenter.h"

namespace velmo {

namespace {
// Renders a flag as the words the permission log lines use, as in "accessibility: false".
const char* boolText(bool b) { return b ? "true" : "false"; }

// Looks up the standard defaults afresh on every call; hasCompletedOnboarding and
// hasScreenContentPermission are read this way.
bool storedBool(const std::string& key) { return UserDefaults::standard().boolForKey(key); }
}  // namespace

std::shared_ptr<CompanionManager> CompanionManager::create(Dependencies dependencies) {
    // Every null dependency is refused before anything is built, so no part is ever made with a
    // default in its place. The service-client factory counts as missing by its own negation,
    // which also rejects a factory that lacks one of its two makers.
    if (!dependencies.dictationManager || !dependencies.shortcutMonitor || !dependencies.overlayWindowManager ||
        !dependencies.serviceClients || !dependencies.desktopPermissions || !dependencies.mediaAuthorization || !dependencies.screens ||
        !dependencies.audioPlayers || !dependencies.videoPlayers)
        throw std::invalid_argument(
            "CompanionManager: a dictation manager, a shortcut monitor, an overlay window manager, the service clients' makers, the "
            "desktop permissions, the media authorization, the screen layer and the audio and video player factories are needed");
    auto companion = makeMainBound<CompanionManager>(PrivateTag{}, std::move(dependencies));
    // Wiring waits until the shared pointer exists, because weak_from_this inside the constructor
    // would give an empty pointer and every callback made from it would be dead.
    companion->wireParts();
    return companion;
}

// Members are initialised in declaration order, and state_ is declared before objectWillChange, so
// the reference binds to a state that already exists. The events recorder and the client holder
// are made here; the parts that need callbacks into the companion wait for wireParts.
CompanionManager::CompanionManager(PrivateTag, Dependencies dependencies)
    : objectWillChange(state_->objectWillChange),
      mirrinDictationManager_(std::move(dependencies.dictationManager)),
      globalPushToTalkShortcutMonitor_(std::move(dependencies.shortcutMonitor)),
      overlayWindowManager_(std::move(dependencies.overlayWindowManager)),
      desktopPermissions_(std::move(dependencies.desktopPermissions)),
      mediaAuthorization_(std::move(dependencies.mediaAuthorization)),
      screens_(std::move(dependencies.screens)),
      audioPlayers_(std::move(dependencies.audioPlayers)),
      videoPlayers_(std::move(dependencies.videoPlayers)),
      events_(makeMainBound<CompanionUsageEvents>()),
      clients_(makeMainBound<CompanionServiceClients>(std::move(dependencies.serviceClients))) {}

void CompanionManager::wireParts() {
    std::weak_ptr<CompanionManager> weak = weak_from_this();
    // The pipeline is made first because the push-to-talk controller below is handed its
    // final-transcript handler; all three parts share the same state, client holder and events
    // recorder.
    pipeline_ = ResponsePipeline::create({state_, clients_, events_, screens_});
    onboarding_ = OnboardingFlow::create({state_, clients_, events_,
                                          [weak] {
                                              // Holds the companion weakly, so the onboarding flow
                                              // never keeps it alive; a call after the companion
                                              // is gone does nothing.
                                              if (auto self = weak.lock()) self->showOverlayOnEveryScreen();
                                          },
                                          [overlay = overlayWindowManager_] { overlay->setHasShownOverlayBefore(false); }, screens_,
                                          audioPlayers_, videoPlayers_});
    // The controller reads the onboarding-video flag through a callback that holds the state
    // rather than the companion. Its press callback interrupts any answer in progress, clears the
    // pointed spot and hides the typed prompt, in that order.
    pushToTalk_ =
        PushToTalkController::create({mirrinDictationManager_, events_, [state = state_] { return state->showOnboardingVideo.get(); },
                                      [weak] {
                                          if (auto self = weak.lock()) {
                                              self->pipeline_->interrupt();
                                              self->clearDetectedElementLocation();
                                              self->onboarding_->hideOnboardingPrompt();
                                          }
                                      },
                                      pipeline_->finalTranscriptHandler()});
}

// ---- the parts ----

std::shared_ptr<ClaudeAPI> CompanionManager::claudeAPI() {
    // The thread check runs before any part is touched, so a call from another thread is reported
    // before it can do anything.
    sequenceChecker_.check();
    return clients_->claudeAPI();
}

std::shared_ptr<ElevenLabsTTSClient> CompanionManager::elevenLabsTTSClient() {
    sequenceChecker_.check();
    return clients_->elevenLabsTTSClient();
}

const std::vector<ConversationExchange>& CompanionManager::conversationHistory() const {
    sequenceChecker_.check();
    return pipeline_->conversationHistory();
}

const Task<void>& CompanionManager::currentResponseTask() const {
    sequenceChecker_.check();
    return pipeline_->currentResponseTask();
}

// Dereferences the held pointer; create refused a null one, so the reference always refers to an
// object.
MirrinDictationManaging& CompanionManager::dictationManager() {
    sequenceChecker_.check();
    return *mirrinDictationManager_;
}

PushToTalkShortcutMonitoring& CompanionManager::shortcutMonitor() {
    sequenceChecker_.check();
    return *globalPushToTalkShortcutMonitor_;
}

OverlayWindowManaging& CompanionManager::overlayWindowManager() {
    sequenceChecker_.check();
    return *overlayWindowManager_;
}

DesktopPermissions& CompanionManager::desktopPermissions() {
    sequenceChecker_.check();
    return *desktopPermissions_;
}

MediaAuthorization& CompanionManager::mediaAuthorization() {
    sequenceChecker_.check();
    return *mediaAuthorization_;
}

void CompanionManager::handleShortcutTransition(ShortcutTransition transition) {
    sequenceChecker_.check();
    // The same entry point the shortcut subscription in start uses, so a transition delivered by
    // hand goes through the same controller logic.
    pushToTalk_->handleShortcutTransition(transition);
}

void CompanionManager::submitTranscript(const std::string& transcript) {
    sequenceChecker_.check();
    // Hands the transcript straight to the pipeline, bypassing dictation and the push-to-talk
    // controller.
    pipeline_->submitTranscript(transcript);
}

// ---- start, stop, permissions ----

void CompanionManager::start() {
    sequenceChecker_.check();
    // Cleared so that, after a stop, a new start lets announced changes bring the poll back again.
    stopping_ = false;
    pipeline_->resume();
    // The refresh runs before the log line so the line reports fresh values, and the refresh
    // writes its own Permissions line first if anything changed. Example: a launch with everything
    // granted logs the Permissions line with screenContent false, because the refresh writes that
    // line before reading the stored flag, and then this line with screenContent true.
    refreshAllPermissions();
    logLine(std::string("🔑 Velmo start — accessibility: ") + boolText(state_->hasAccessibilityPermission) +
            ", screen: " + boolText(state_->hasScreenRecordingPermission) + ", mic: " + boolText(state_->hasMicrophonePermission) +
            ", screenContent: " + boolText(state_->hasScreenContentPermission) +
            ", onboarded: " + boolText(storedBool("hasCompletedOnboarding")));
    startPermissionPolling();

    std::weak_ptr<CompanionManager> weak = weak_from_this();
    // The three dictation flags are combined, so a change to any one of them recomputes the voice
    // state from all three. Delivery moves to the main loop, and every sink holds the companion
    // weakly, so a delivery that arrives after destruction does nothing.
    voiceStateCancellable_ =
        combineLatest(mirrinDictationManager_->isRecordingFromKeyboardShortcutPublisher(),
                      mirrinDictationManager_->isFinalizingTranscriptPublisher(), mirrinDictationManager_->isPreparingToRecordPublisher())
            .receiveOnMain()
            .sink([weak](const std::tuple<bool, bool, bool>& flags) {
                // Tuple order follows the combineLatest arguments: recording, finalizing,
                // preparing.
                if (auto self = weak.lock()) self->updateVoiceState(std::get<0>(flags), std::get<1>(flags), std::get<2>(flags));
            });
    audioPowerCancellable_ = mirrinDictationManager_->currentAudioPowerLevelPublisher().receiveOnMain().sink([weak](const double& level) {
        // Written straight into the published state; no other rule applies to the level.
        if (auto self = weak.lock()) self->state_->currentAudioPowerLevel = level;
    });
    shortcutTransitionCancellable_ =
        globalPushToTalkShortcutMonitor_->shortcutTransitions().receiveOnMain().sink([weak](const ShortcutTransition& t) {
            if (auto self = weak.lock()) self->handleShortcutTransition(t);
        });

    claudeAPI();  // made now so that its connection warm-up runs at launch

    // A returning user whose permissions are complete sees the overlay at once; otherwise it waits
    // for the onboarding or for completeScreenContentPermission.
    if (storedBool("hasCompletedOnboarding") && allPermissionsGranted()) {
        overlayWindowManager_->setHasShownOverlayBefore(true);  // no welcome animation
        showOverlayOnEveryScreen();
    }
}

void CompanionManager::startPermissionPolling() {
    // Watches the sources first. The repeating timer then fires every 1.5 seconds, at 1.5, 3.0 and
    // 4.5 s after start, and a suspended timer that is resumed keeps that grid: a change announced
    // at 6.1 s is read by the poll at 7.5 s.
    watchPermissionSources();
    std::weak_ptr<CompanionManager> weak = weak_from_this();
    accessibilityCheckTimer_ = Timer::scheduled(permissionPollInterval, true, [weak](Timer&) {
        if (auto self = weak.lock()) self->permissionPollDue();
    });
}

void CompanionManager::permissionPollDue() {
    std::weak_ptr<CompanionManager> weak = weak_from_this();
    // Each due poll runs the refresh as a task; the weak capture lets the task outlive the
    // companion without touching it.
    startTask([weak]() -> Task<void> {
        if (auto self = weak.lock()) {
            self->refreshAllPermissions();
            // Resting is decided only after the refresh, so each round reads every source once
            // before the poll may rest.
            self->restPermissionPollIfQuiet();
        }
        co_return;
    });
}

// Nothing the refresh reads can change unannounced: no poll is due until something changes.
void CompanionManager::restPermissionPollIfQuiet() {
    // There is nothing to suspend once stop has reset the timer. The sources check may also watch
    // the sources again and decline, which keeps the poll running for this round.
    if (!accessibilityCheckTimer_ || !permissionSourcesAnnounceChanges()) return;
    accessibilityCheckTimer_->suspend();
}

// A change brings back the poll that is due next, so what changed is published when a poll
// that never rested would have published it.
void CompanionManager::permissionSourceChanged() {
    // Ignores changes once stop has begun, or when no timer exists.
    if (!accessibilityCheckTimer_ || stopping_) return;
    accessibilityCheckTimer_->resume();
}

void CompanionManager::watchPermissionSources() {
    // Ended before the sources they belong to may go.
    desktopPermissionChanges_.cancel();
    microphoneChanges_.cancel();
    defaultsChanges_.cancel();
    std::weak_ptr<CompanionManager> weak = weak_from_this();
    // Observers may call back on any thread, so the reaction is posted to the main loop and
    // reaches the companion only if it still exists.
    auto changed = [weak] {
        MainLoop::postToMain([weak] {
            if (auto self = weak.lock()) self->permissionSourceChanged();
        });
    };
    desktopPermissionChanges_ = desktopPermissions_->observeChanges(changed);
    microphoneChanges_ = mediaAuthorization_->observeMicrophoneChanges(changed);
    // Remembers which defaults object is observed, so that a later replacement of the standard
    // defaults can be noticed by comparison.
    watchedDefaults_ = &UserDefaults::standard();
    defaultsChanges_ = watchedDefaults_->observeChanges([changed](const std::string& key) {
        // Only the stored screen-content flag matters; other keys written to the defaults never
        // wake the poll.
        if (key == "hasScreenContentPermission") changed();
    });
}

bool CompanionManager::permissionSourcesAnnounceChanges() {
    if (&UserDefaults::standard() != watchedDefaults_) {
        // Other defaults were put in place: watched from now on, and polled until they are.
        watchPermissionSources();
        return false;
    }
    // Both platform sources must vouch that they announce their changes; if either stops vouching,
    // the poll keeps going.
    return desktopPermissions_->announcesChanges() && mediaAuthorization_->announcesMicrophoneChanges();
}

void CompanionManager::stop() {
    sequenceChecker_.check();
    // Set first, so that a change posted before the observers end cannot resume the timer that is
    // being taken down.
    stopping_ = true;
    globalPushToTalkShortcutMonitor_->stop();
    mirrinDictationManager_->cancelDictation(true);
    overlayWindowManager_->hideOverlay();
    pipeline_->stop();
    shortcutTransitionCancellable_.cancel();
    voiceStateCancellable_.cancel();
    audioPowerCancellable_.cancel();
    // The timer is invalidated and released, so no poll stays pending; a later start schedules a
    // new one.
    if (accessibilityCheckTimer_) accessibilityCheckTimer_->invalidate();
    accessibilityCheckTimer_.reset();
    desktopPermissionChanges_.cancel();
    microphoneChanges_.cancel();
    defaultsChanges_.cancel();
    watchedDefaults_ = nullptr;
}

bool CompanionManager::allPermissionsGranted() const {
    sequenceChecker_.check();
    // All four flags count. Screen content is only ever set to true in this code, so once the set
    // is complete it is never withdrawn through that flag.
    return state_->hasAccessibilityPermission && state_->hasScreenRecordingPermission && state_->hasMicrophonePermission &&
           state_->hasScreenContentPermission;
}

void CompanionManager::updateVoiceState(bool recording, bool finalizing, bool preparing) {
    // While the state is responding, the dictation flags never change it; only another writer of
    // the state can move it off responding.
    if (state_->voiceState == CompanionVoiceState::responding) return;
    // Precedence is finalizing, then recording, then preparing. Recording with preparing gives
    // listening, recording with finalizing gives processing, and no flags at all gives idle.
    state_->voiceState = finalizing  ? CompanionVoiceState::processing
                         : recording ? CompanionVoiceState::listening
                         : preparing ? CompanionVoiceState::processing
                                     : CompanionVoiceState::idle;
}

void CompanionManager::refreshAllPermissions() {
    sequenceChecker_.check();
    // The old values are captured before any write, so each change is judged against what was
    // published before this refresh.
    const bool oldAccessibility = state_->hasAccessibilityPermission;
    const bool oldScreen = state_->hasScreenRecordingPermission;
    const bool oldMicrophone = state_->hasMicrophonePermission;
    const bool oldAll = allPermissionsGranted();

    const bool accessibility = desktopPermissions_->isAccessibilityTrusted();
    state_->hasAccessibilityPermission = accessibility;
    // The chord monitor follows accessibility on every refresh, so it is started or stopped once
    // per poll even when nothing has changed.
    if (accessibility) {
        globalPushToTalkShortcutMonitor_->start();
    } else {
        globalPushToTalkShortcutMonitor_->stop();
    }

    const bool screen = desktopPermissions_->preflightScreenCaptureAccess();
    // The confirmed-screen-recording key is only ever set to true here; it is never cleared.
    if (screen) UserDefaults::standard().setBool("com.korvale.hasPreviouslyConfirmedScreenRecordingPermission", true);
    state_->hasScreenRecordingPermission = screen;

    // Only an authorized status counts; any other status reads as no permission.
    const bool microphone = mediaAuthorization_->microphoneAuthorizationStatus() == MediaAuthorizationStatus::authorized;
    state_->hasMicrophonePermission = microphone;

    // Logged only when one of the three sources read above changed. Screen content is not
    // compared, and the line shows its value from before the stored flag is read below.
    if (accessibility != oldAccessibility || screen != oldScreen || microphone != oldMicrophone)
        logLine(std::string("🔑 Permissions — accessibility: ") + boolText(accessibility) + ", screen: " + boolText(screen) +
                ", mic: " + boolText(microphone) + ", screenContent: " + boolText(state_->hasScreenContentPermission));

    // Events go out only on a change from false to true: a withdrawal sends none, and a permission
    // that is granted again after a withdrawal sends its event again.
    if (!oldAccessibility && accessibility) events_->permissionGranted("accessibility");
    if (!oldScreen && screen) events_->permissionGranted("screen_recording");
    if (!oldMicrophone && microphone) events_->permissionGranted("microphone");

    // Screen content is raised from the stored flag but never lowered, so removing the stored flag
    // leaves the published permission on.
    if (!state_->hasScreenContentPermission) state_->hasScreenContentPermission = storedBool("hasScreenContentPermission");

    // Sent when a refresh completes the set. A set completed by completeScreenContentPermission is
    // already complete in the next refresh's snapshot, so no all-granted event follows it.
    if (!oldAll && allPermissionsGranted()) events_->allPermissionsGranted();
}

Task<void> CompanionManager::requestScreenContentPermission() {
    sequenceChecker_.check();
    // The coroutine keeps the companion and the screen layer alive across its suspensions.
    auto self = shared_from_this();
    auto layer = screens_;
    // Every failure is logged and clears the requesting flag, so the panel can ask again.
    auto fail = [self](const std::exception_ptr& error) {
        logLine("⚠️ Screen content permission request failed: " + describeException(error));
        self->state_->isRequestingScreenContent = false;
    };

    auto content = co_await outcomeOf(layer->shareableContent(false, true));
    if (content.error) {
        fail(content.error);
        co_return;
    }
    // With no display there is nothing to capture; the request ends quietly, without a log line.
    if (content.value->displays.empty()) {
        state_->isRequestingScreenContent = false;
        co_return;
    }
    // A 320 by 240 shot of the first display, with no windows excluded, is all that is needed to
    // show whether capture is allowed.
    auto shot = co_await outcomeOf(layer->captureImage(ContentFilter{content.value->displays.front(), {}}, StreamConfiguration{320, 240}));
    if (shot.error) {
        fail(shot.error);
        co_return;
    }
    const Image& image = *shot.value;
    // An empty image counts as refused: both sides must be at least one pixel.
    const bool didCapture = image.width >= 1 && image.height >= 1;
    logLine("🔑 Screen content capture result — width: " + std::to_string(image.width) + ", height: " + std::to_string(image.height) +
            ", didCapture: " + boolText(didCapture));
    completeScreenContentPermission(didCapture);
}

void CompanionManager::completeScreenContentPermission(bool didCapture) {
    // Cleared in every outcome, so a second press is possible after a refused capture.
    state_->isRequestingScreenContent = false;
    if (!didCapture) return;  // the user can press Grant again
    state_->hasScreenContentPermission = true;
    UserDefaults::standard().setBool("hasScreenContentPermission", true);
    events_->permissionGranted("screen_content");
    // Shows the overlay without the welcome, but only for an onboarded user whose set is now
    // complete and who is not already seeing it.
    if (storedBool("hasCompletedOnboarding") && allPermissionsGranted() && !state_->isOverlayVisible) {
        overlayWindowManager_->setHasShownOverlayBefore(true);
        showOverlayOnEveryScreen();
    }
}

void CompanionManager::showOverlayOnEveryScreen() {
    // Covers every screen the layer reports and passes the companion itself to the overlay; the
    // flag is set only after the overlay has been asked to show.
    overlayWindowManager_->showOverlay(screens_->screens(), *this);
    state_->isOverlayVisible = true;
}

void CompanionManager::clearDetectedElementLocation() {
    sequenceChecker_.check();
    // The location, frame and bubble text are cleared together, so no bubble text remains for a
    // cleared location.
    state_->detectedElementScreenLocation = std::nullopt;
    state_->detectedElementDisplayFrame = std::nullopt;
    state_->detectedElementBubbleText = std::nullopt;
}

// ---- onboarding ----

void CompanionManager::triggerOnboarding() {
    sequenceChecker_.check();
    // Each onboarding method checks the thread and forwards to the flow; the flow reaches the
    // overlay through the callbacks given to it in wireParts.
    onboarding_->triggerOnboarding();
}

void CompanionManager::replayOnboarding() {
    sequenceChecker_.check();
    onboarding_->replayOnboarding();
}

void CompanionManager::startOnboardingMusic() {
    sequenceChecker_.check();
    onboarding_->startOnboardingMusic();
}

void CompanionManager::stopOnboardingMusic() {
    sequenceChecker_.check();
    onboarding_->stopOnboardingMusic();
}

void CompanionManager::fadeOutOnboardingMusic() {
    sequenceChecker_.check();
    onboarding_->fadeOutOnboardingMusic();
}

void CompanionManager::startOnboardingVideo() {
    sequenceChecker_.check();
    onboarding_->startOnboardingVideo();
}

void CompanionManager::stopOnboardingVideo() {
    sequenceChecker_.check();
    onboarding_->stopOnboardingVideo();
}

void CompanionManager::onboardingVideoDidFinish() {
    sequenceChecker_.check();
    onboarding_->onboardingVideoDidFinish();
}

void CompanionManager::finishOnboardingVideo() {
    sequenceChecker_.check();
    onboarding_->finishOnboardingVideo();
}

void CompanionManager::presentOnboardingPrompt() {
    sequenceChecker_.check();
    onboarding_->presentOnboardingPrompt();
}

void CompanionManager::hideOnboardingPrompt() {
    sequenceChecker_.check();
    onboarding_->hideOnboardingPrompt();
}

void CompanionManager::startOnboardingDemo() {
    sequenceChecker_.check();
    onboarding_->startOnboardingDemo();
}

void CompanionManager::handleOnboardingDemoResponse(const std::string& reply, const CompanionScreenCapture& cursorCapture) {
    sequenceChecker_.check();
    onboarding_->handleOnboardingDemoResponse(reply, cursorCapture);
}

const std::shared_ptr<AudioPlayer>& CompanionManager::onboardingMusicPlayer() const {
    sequenceChecker_.check();
    // Returns a reference to the flow's own pointer, for inspection.
    return onboarding_->onboardingMusicPlayer();
}

const std::shared_ptr<Timer>& CompanionManager::onboardingMusicFadeTimer() const {
    sequenceChecker_.check();
    return onboarding_->onboardingMusicFadeTimer();
}

const std::shared_ptr<Timer>& CompanionManager::onboardingPromptTypingTimer() const {
    sequenceChecker_.check();
    return onboarding_->onboardingPromptTypingTimer();
}

bool CompanionManager::hasOnboardingVideoObservers() const {
    sequenceChecker_.check();
    return onboarding_->hasOnboardingVideoObservers();
}

}  // namespace velmo
