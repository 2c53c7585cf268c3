/*
 * Runs onboarding on the main thread. The two entry points dismiss the panel, start music that
 * fades out after a delay, and show the overlay. `startOnboardingVideo` publishes a player through
 * the shared state and fades it in. A boundary-time observer on that player launches a
 * screen-capture demonstration, while end and failure observers hide the video. After a further
 * delay a prompt is typed out one character cluster at a time and later hidden. Timers and
 * observer tokens are stored so the stop methods can cancel them, and `VideoOriginScope` overrides
 * the video origin under a mutex.
 */
#include "companion/OnboardingFlow.h"

#include <mutex>
#include <stdexcept>

#include "companion/PushToTalkController.h"
#include "companion/ScreenshotPointing.h"
#include "platform/foundation/Bundle.h"
#include "platform/base/Logger.h"
#include "platform/base/URLComponents.h"
#include "platform/foundation/Unicode.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/runtime/MainThreadBound.h"
#include "platform/runtime/NotificationCenter.h"

using namespace std::chrono_literals;

#ifndef VELMO_ONBOARDING_VIDEO_ORIGIN
// An empty origin makes `onboardingVideoURL` fall back to the bundled video folder.
#define VELMO_ONBOARDING_VIDEO_ORIGIN ""
#endif

namespace velmo {

namespace {
// A process-wide override read and written only while its mutex is held.
struct VideoOrigin {
    std::mutex mutex;
    std::optional<std::string> override;
};
VideoOrigin& videoOrigin() {
    static VideoOrigin origin;
    return origin;
}

std::string configuredVideoOrigin() {
    auto& o = videoOrigin();
    std::lock_guard lock(o.mutex);
    // Any override, even an empty one, takes precedence over the compile-time origin.
    return o.override.value_or(VELMO_ONBOARDING_VIDEO_ORIGIN);
}

// "file://" and the folder of the rendition the build puts in the bundle.
std::optional<std::string> bundledVideoOrigin() {
    std::string folder = Bundle::main().bundlePath() + "/Contents/Resources/video";
    // A relative bundle path yields no origin. The folder is never empty, because of the appended
    // suffix.
    if (folder[0] != '/') return std::nullopt;
    URLComponents c;
    c.scheme = "file";
    // An empty host still counts as present, so `onboardingVideoURL` accepts this file origin.
    c.host = "";
    // Splits on '/' and escapes each non-empty component, so doubled slashes collapse and names
    // with spaces or '#' cannot change the URL's structure. For example, "/a//b c" gives the
    // segment "a" and the escaped "b c".
    std::size_t start = 1;
    while (start <= folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        if (end > start) c.percentEncodedPath += "/" + URLComponents::percentEncode(folder.substr(start, end - start));
        start = end + 1;
    }
    return c.url();
}
}  // namespace

// Saves the previous override and restores it on destruction, so nested scopes unwind in order.
OnboardingFlow::VideoOriginScope::VideoOriginScope(std::string origin) {
    auto& o = videoOrigin();
    std::lock_guard lock(o.mutex);
    previous_ = o.override;
    o.override = std::move(origin);
}

OnboardingFlow::VideoOriginScope::~VideoOriginScope() {
    auto& o = videoOrigin();
    std::lock_guard lock(o.mutex);
    o.override = previous_;
}

std::optional<std::string> OnboardingFlow::onboardingVideoURL() {
    std::string origin = configuredVideoOrigin();
    if (origin.empty()) {
        auto bundled = bundledVideoOrigin();
        if (!bundled) return std::nullopt;
        origin = *bundled;
    }
    auto c = URLComponents::fromString(origin);
    // An origin needs a scheme and a host and must have no query or fragment, because the video
    // path is appended to it.
    if (!c || c->scheme.empty() || !c->host || c->percentEncodedQuery || c->percentEncodedFragment) return std::nullopt;
    while (!c->percentEncodedPath.empty() && c->percentEncodedPath.back() == '/') c->percentEncodedPath.pop_back();
    c->percentEncodedPath += onboardingVideoPath;
    return c->url();
}

std::shared_ptr<OnboardingFlow> OnboardingFlow::create(Dependencies dependencies) {
    // All eight dependencies are checked before any object is built.
    if (!dependencies.state || !dependencies.clients || !dependencies.events || !dependencies.showOverlayOnEveryScreen ||
        !dependencies.forgetOverlayShown || !dependencies.screens || !dependencies.audioPlayers || !dependencies.videoPlayers)
        throw std::invalid_argument(
            "OnboardingFlow: the published state, the service clients, the usage events, the overlay's two actions, the screen "
            "layer and the audio and video player factories are needed");
    // The private tag limits construction to `create`. The flow must be shared-owned, because
    // later steps call `shared_from_this` and `weak_from_this`.
    return makeMainBound<OnboardingFlow>(PrivateTag{}, std::move(dependencies));
}

OnboardingFlow::OnboardingFlow(PrivateTag, Dependencies dependencies)
    : state_(std::move(dependencies.state)),
      clients_(std::move(dependencies.clients)),
      events_(std::move(dependencies.events)),
      showOverlayOnEveryScreen_(std::move(dependencies.showOverlayOnEveryScreen)),
      forgetOverlayShown_(std::move(dependencies.forgetOverlayShown)),
      screens_(std::move(dependencies.screens)),
      audioPlayers_(std::move(dependencies.audioPlayers)),
      videoPlayers_(std::move(dependencies.videoPlayers)) {}

const std::shared_ptr<AudioPlayer>& OnboardingFlow::onboardingMusicPlayer() const {
    sequenceChecker_.check();
    return onboardingMusicPlayer_;
}

const std::shared_ptr<Timer>& OnboardingFlow::onboardingMusicFadeTimer() const {
    sequenceChecker_.check();
    return onboardingMusicFadeTimer_;
}

const std::shared_ptr<Timer>& OnboardingFlow::onboardingPromptTypingTimer() const {
    sequenceChecker_.check();
    return onboardingPromptTypingTimer_;
}

// True while any of the three video observers is registered. `startOnboardingVideo` uses this to
// tear down an earlier run first.
bool OnboardingFlow::hasOnboardingVideoObservers() const {
    sequenceChecker_.check();
    return onboardingDemoTimeObserver_.has_value() || bool(onboardingVideoEndObserver_) || bool(onboardingVideoFailureObserver_);
}

// ---- the two entry points ----

void OnboardingFlow::triggerOnboarding() {
    sequenceChecker_.check();
    NotificationCenter::defaultCenter().post(velmoDismissPanel);
    // Only the first trigger writes this flag; a replay leaves it as it is.
    UserDefaults::standard().setBool("hasCompletedOnboarding", true);
    events_->onboardingStarted();
    startOnboardingMusic();
    showOverlayOnEveryScreen_();  // the first showing plays the welcome, then the video
}

void OnboardingFlow::replayOnboarding() {
    sequenceChecker_.check();
    NotificationCenter::defaultCenter().post(velmoDismissPanel);
    events_->onboardingReplayed();
    startOnboardingMusic();
    forgetOverlayShown_();  // so the welcome, and the video, play again
    showOverlayOnEveryScreen_();
}

// ---- music ----

void OnboardingFlow::startOnboardingMusic() {
    sequenceChecker_.check();
    // Stops any earlier player and its fade timer, so a restart never leaves two tracks playing.
    stopOnboardingMusic();
    auto path = Bundle::main().pathForResource("ff", "mp3");
    // With no resource, nothing plays and the fields stay cleared by the stop above.
    if (!path) {
        logLine("⚠️ Velmo: ff.mp3 not found in bundle");
        return;
    }
    std::shared_ptr<AudioPlayer> player;
    try {
        player = audioPlayers_->playerWithContentsOfFile(*path);
    } catch (...) {
        logLine("⚠️ Velmo: Failed to play onboarding music: " + describeException(std::current_exception()));
        return;
    }
    player->setVolume(onboardingMusicVolume);
    player->play();
    // Stored only after the factory succeeded, so a throwing factory leaves both fields null.
    onboardingMusicPlayer_ = player;
    std::weak_ptr<OnboardingFlow> weak = weak_from_this();
    // Captures a weak reference, so the delay timer does not keep the flow alive; if the flow is
    // gone, nothing fades.
    onboardingMusicFadeTimer_ = Timer::scheduled(onboardingMusicFadeDelay, false, [weak](Timer&) {
        if (auto self = weak.lock()) self->fadeOutOnboardingMusic();
    });
}

void OnboardingFlow::stopOnboardingMusic() {
    sequenceChecker_.check();
    if (onboardingMusicFadeTimer_) onboardingMusicFadeTimer_->invalidate();
    onboardingMusicFadeTimer_.reset();
    if (onboardingMusicPlayer_) onboardingMusicPlayer_->stop();
    onboardingMusicPlayer_.reset();
}

void OnboardingFlow::fadeOutOnboardingMusic() {
    sequenceChecker_.check();
    std::shared_ptr<AudioPlayer> player = onboardingMusicPlayer_;
    if (!player) return;
    // Thirty steps of 0.1 s fade the current volume to zero over 3 s. For example, volume 0.3
    // gives a step of 0.01.
    const float step = player->volume() / 30.0f;
    // Shared, so every tick decrements the same count.
    auto ticksLeft = std::make_shared<int>(30);
    std::weak_ptr<OnboardingFlow> weak = weak_from_this();
    // Replaces the delay timer, which has already fired, so `stopOnboardingMusic` can cancel the
    // fade instead.
    onboardingMusicFadeTimer_ = Timer::scheduled(0.1s, true, [weak, player, step, ticksLeft](Timer& timer) {
        --*ticksLeft;
        player->setVolume(player->volume() - step);
        if (*ticksLeft > 0) return;
        timer.invalidate();
        player->stop();
        // The player is captured strongly and stops even if the flow is gone; the fields are
        // cleared only while the flow still exists.
        if (auto self = weak.lock()) {
            self->onboardingMusicPlayer_.reset();
            self->onboardingMusicFadeTimer_.reset();
        }
    });
}

// ---- video ----

void OnboardingFlow::startOnboardingVideo() {
    sequenceChecker_.check();
    auto url = onboardingVideoURL();
    // Without a usable URL, no player or observer is created.
    if (!url) return;
    // A second start while one plays replaces it whole: two players, or an old end observer
    // still registered, would run the rest of onboarding twice.
    if (state_->onboardingVideoPlayer.get() || hasOnboardingVideoObservers()) stopOnboardingVideo();

    std::shared_ptr<VideoPlayer> player = videoPlayers_->playerWithURL(*url);
    // The video starts unmuted at volume 0 so `fadeVolume` can raise it.
    player->setMuted(false);
    player->setVolume(0);
    state_->onboardingVideoPlayer = player;
    state_->showOnboardingVideo = true;
    state_->onboardingVideoOpacity = 0.0;
    player->play();

    auto self = shared_from_this();
    // After 0.2 s the video becomes visible and its volume rises to 1 over 2 s. This happens only
    // if the same player is still published.
    MainLoop::postToMainAfter(0.2s, [self, player] {
        if (self->state_->onboardingVideoPlayer.get() != player) return;  // stopped or replaced meanwhile
        self->state_->onboardingVideoOpacity = 1.0;
        fadeVolume(player, 1.0f, 2.0s);
    });

    std::weak_ptr<OnboardingFlow> weak = self;
    // `events` is copied into the closure, so the demo event is recorded even if the flow is gone;
    // the demo itself starts only while the flow exists.
    onboardingDemoTimeObserver_ = player->addBoundaryTimeObserver({onboardingDemoTime}, [weak, events = events_] {
        events->onboardingDemoTriggered();
        if (auto self = weak.lock()) self->startOnboardingDemo();
    });
    // Used only to compare against a notification's object. The failure path calls it only after
    // confirming the shared state still holds this player.
    const VideoPlayer* item = player.get();
    onboardingVideoEndObserver_ =
        NotificationCenter::defaultCenter().addObserver(VideoPlayer::didPlayToEndTimeNotification, [weak, item](const Notification& n) {
            auto self = weak.lock();
            // The pointer form of `any_cast` yields null for objects of another type, so
            // notifications from other senders are ignored.
            if (!self || std::any_cast<const VideoPlayer*>(&n.object) == nullptr || std::any_cast<const VideoPlayer*>(n.object) != item)
                return;
            self->onboardingVideoDidFinish();
        });
    // A video that cannot load or play must still end: while it shows, the chord is ignored.
    onboardingVideoFailureObserver_ =
        NotificationCenter::defaultCenter().addObserver(VideoPlayer::failedToPlayNotification, [weak, item](const Notification& n) {
            auto self = weak.lock();
            if (!self || std::any_cast<const VideoPlayer*>(&n.object) == nullptr || std::any_cast<const VideoPlayer*>(n.object) != item ||
                self->state_->onboardingVideoPlayer.get().get() != item)
                return;
            self->endOnboardingVideoAfterFailure(item->error());
        });
}

void OnboardingFlow::fadeVolume(std::shared_ptr<VideoPlayer> player, float target, Seconds duration) {
    // Twenty steps. For example, going from 0 to 1 over 2 s ticks every 0.1 s by 0.05, and the
    // last tick sets the exact target to absorb float rounding.
    const Seconds interval = duration / 20.0;
    const float step = (target - player->volume()) / 20.0f;
    auto ticksLeft = std::make_shared<int>(20);
    // The timer is not stored; its closure holds the player until the twentieth tick.
    Timer::scheduled(interval, true, [player, target, step, ticksLeft](Timer& timer) {
        --*ticksLeft;
        player->setVolume(player->volume() + step);
        if (*ticksLeft > 0) return;
        timer.invalidate();
        player->setVolume(target);
    });
}

// Opacity drops now, and teardown waits 2 s while the view fades.
void OnboardingFlow::onboardingVideoDidFinish() {
    sequenceChecker_.check();
    events_->onboardingVideoCompleted();
    state_->onboardingVideoOpacity = 0.0;
    auto self = shared_from_this();
    MainLoop::postToMainAfter(2.0s, [self] { self->finishOnboardingVideo(); });
}

// Takes the same path as a normal end, but records no completion event.
void OnboardingFlow::endOnboardingVideoAfterFailure(const std::string& message) {
    logLine("⚠️ Velmo: Onboarding video failed: " + message);
    state_->onboardingVideoOpacity = 0.0;
    auto self = shared_from_this();
    MainLoop::postToMainAfter(2.0s, [self] { self->finishOnboardingVideo(); });
}

void OnboardingFlow::finishOnboardingVideo() {
    sequenceChecker_.check();
    // The prompt appears 0.3 s after the video is torn down.
    stopOnboardingVideo();
    auto self = shared_from_this();
    MainLoop::postToMainAfter(0.3s, [self] { self->presentOnboardingPrompt(); });
}

void OnboardingFlow::stopOnboardingVideo() {
    sequenceChecker_.check();
    state_->showOnboardingVideo = false;
    // Read before the shared state is cleared, so the time observer is removed from the player
    // that holds it.
    std::shared_ptr<VideoPlayer> player = state_->onboardingVideoPlayer.get();
    if (onboardingDemoTimeObserver_) {
        if (player) player->removeTimeObserver(*onboardingDemoTimeObserver_);
        onboardingDemoTimeObserver_.reset();
    }
    if (player) player->pause();
    state_->onboardingVideoPlayer = nullptr;
    if (onboardingVideoEndObserver_) NotificationCenter::defaultCenter().removeObserver(onboardingVideoEndObserver_);
    // Default tokens make `hasOnboardingVideoObservers` false again.
    onboardingVideoEndObserver_ = NotificationCenter::Token();
    if (onboardingVideoFailureObserver_) NotificationCenter::defaultCenter().removeObserver(onboardingVideoFailureObserver_);
    onboardingVideoFailureObserver_ = NotificationCenter::Token();
}

// ---- the demonstration ----

void OnboardingFlow::startOnboardingDemo() {
    sequenceChecker_.check();
    const CompanionVoiceState state = state_->voiceState;
    // Only the idle and responding voice states run the demo; any other state skips it silently.
    if (state != CompanionVoiceState::idle && state != CompanionVoiceState::responding) return;
    auto self = shared_from_this();
    startTask([self]() -> Task<void> { co_await runOnboardingDemo(self); });
}

// `self` keeps the flow alive across both awaits. A failure in the capture or the reply is logged
// and ends the task.
Task<void> OnboardingFlow::runOnboardingDemo(std::shared_ptr<OnboardingFlow> self) {
    auto captured = co_await outcomeOf(captureAllDisplays(self->screens_));
    if (captured.error) {
        logLine("⚠️ Onboarding demo error: " + describeException(captured.error));
        co_return;
    }
    const CompanionScreenCapture* cursor = cursorCaptureIn(*captured.value);
    if (!cursor) {
        logLine("🎯 Onboarding demo: no cursor screen found");
        co_return;
    }
    // The cursor display's capture is kept to map the reply's coordinate back to the screen.
    const CompanionScreenCapture record = *cursor;
    std::vector<ClaudeAPI::Image> images{labelledImageOf(record)};
    auto replied = co_await outcomeOf(self->clients_->claudeAPI()->streamMessage(
        std::move(images), onboardingDemoSystemPrompt, {}, "look around my screen and find something interesting to point at"));
    if (replied.error) {
        logLine("⚠️ Onboarding demo error: " + describeException(replied.error));
        co_return;
    }
    self->handleOnboardingDemoResponse(*replied.value, record);
}

void OnboardingFlow::handleOnboardingDemoResponse(const std::string& reply, const CompanionScreenCapture& c) {
    sequenceChecker_.check();
    ParsedPointTag parsed = parsePointTag(reply);
    // A reply without a coordinate leaves the detected-element state untouched.
    if (!parsed.coordinate) {
        logLine("🎯 Onboarding demo: no element to point at");
        return;
    }
    state_->detectedElementBubbleText = parsed.spokenText;
    // The coordinate is converted through this capture's geometry into a screen point on that
    // display.
    state_->detectedElementScreenLocation = screenPointOf(*parsed.coordinate, c);
    state_->detectedElementDisplayFrame = c.displayFrame;
    logLine("🎯 Onboarding demo: pointing at \"" + parsed.elementLabel.value_or("element") + "\" — \"" + parsed.spokenText + "\"");
}

// ---- the prompt ----

void OnboardingFlow::invalidateOnboardingPromptTyping() {
    // Called from checked methods and from timer ticks, so this method does no check of its own.
    if (onboardingPromptTypingTimer_) onboardingPromptTypingTimer_->invalidate();
    onboardingPromptTypingTimer_.reset();
}

void OnboardingFlow::presentOnboardingPrompt() {
    sequenceChecker_.check();
    invalidateOnboardingPromptTyping();  // one prompt types into the field at a time
    state_->onboardingPromptText = std::string();
    state_->showOnboardingPrompt = true;
    state_->onboardingPromptOpacity = 0.0;
    state_->onboardingPromptOpacity = 1.0;  // the cursor view eases it in
    // Split into grapheme clusters, so characters built from several code points appear whole.
    onboardingPromptCharacters_ = graphemeClusters(onboardingPromptMessage);
    onboardingPromptCharacterIndex_ = 0;
    auto self = shared_from_this();
    // One cluster every 30 ms; for example, 100 clusters take about 3 s. The timer holds `self`
    // until it is invalidated.
    onboardingPromptTypingTimer_ = Timer::scheduled(0.03s, true, [self](Timer&) { self->typeOnboardingPromptTick(); });
}

void OnboardingFlow::typeOnboardingPromptTick() {
    // After the last cluster, one further tick stops the timer and schedules the hide 10 s later.
    if (onboardingPromptCharacterIndex_ < onboardingPromptCharacters_.size()) {
        state_->onboardingPromptText = state_->onboardingPromptText.get() + onboardingPromptCharacters_[onboardingPromptCharacterIndex_];
        ++onboardingPromptCharacterIndex_;
        return;
    }
    invalidateOnboardingPromptTyping();
    auto self = shared_from_this();
    MainLoop::postToMainAfter(10.0s, [self] { self->hideOnboardingPrompt(); });
}

void OnboardingFlow::hideOnboardingPrompt() {
    sequenceChecker_.check();
    // Returns at once if the prompt is already hidden.
    if (!state_->showOnboardingPrompt) return;
    invalidateOnboardingPromptTyping();  // or it types on into the hidden field
    state_->onboardingPromptOpacity = 0.0;  // the cursor view eases it out
    auto self = shared_from_this();
    // The flag and text are cleared 0.35 s later, after the view has faded the prompt out.
    MainLoop::postToMainAfter(0.35s, [self] {
        self->state_->showOnboardingPrompt = false;
        self->state_->onboardingPromptText = std::string();
    });
}

}  // namespace velmo
