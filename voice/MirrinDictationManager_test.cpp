/*
 * Tests the dictation manager with a simulated audio engine, a simulated authorization and a
 * simulated transcription provider on a virtual main loop, where timers fire only when a test
 * advances the loop. The Dictation fixture builds a manager from those three parts and keeps
 * direct handles to them. A test presses with a task, feeds audio through the engine, answers as
 * the provider's session, releases, and then reads the manager's published flags, its log lines
 * and the recorded callbacks. TearDown unwinds prompts, held openings and running starts before it
 * drops the manager. Keyterm merging, draft composition and error wording are static helpers, so
 * those tests need no manager.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "platform/base/Error.h"
#include "platform/base/LogCapture.h"
#include "platform/base/Logger.h"
#include "platform/media/SimulatedAudioEngine.h"
#include "platform/media/SimulatedMediaAuthorization.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "voice/MirrinDictationManager.h"
#include "voice/SimulatedTranscriptionProvider.h"

using namespace std::chrono_literals;

using namespace velmo;

namespace {

// Manager log lines begin with this prefix; managerLines keeps only those, so exact line lists are
// not thrown off by other components' logging.
const std::string kPrefix = "🎙️ MirrinDictationManager: ";

// A mono buffer at 48 kHz whose every sample is `value`: its level is |value| x 10.2, at most 1.
std::shared_ptr<const AudioPCMBuffer> constantBuffer(float value, std::uint32_t channels = 1, std::uint32_t loudChannel = 0) {
    // Only `loudChannel` is filled. The two-channel level test expects channel 0 of such a buffer
    // to read as silence.
    auto b = AudioPCMBuffer::make(AudioFormat::float32Planar(48000, channels), 1024);
    std::fill(b->floatChannelData(loudChannel), b->floatChannelData(loudChannel) + 1024, value);
    // The frame length is set to the full capacity of 1024 after filling, so every filled sample
    // is counted in the level.
    b->setFrameLength(1024);
    return b;
}

// Wraps a MessageError as an exception_ptr, the form failNextStart takes, so cases can give a
// session opening an error with a chosen text.
std::exception_ptr messageError(const std::string& message) { return std::make_exception_ptr(MessageError("Test", message)); }

class Dictation : public testing::Test {
protected:
    // Declared first, so it is destroyed last and the loop outlives the manager and every task the
    // other members hold.
    VirtualMainLoopScope scope;
    LogCapture log;
    // Mono at 48 kHz, the same format constantBuffer produces; the chord test expects the tap to
    // be installed with exactly this input format.
    std::shared_ptr<SimulatedAudioEngine> engine = std::make_shared<SimulatedAudioEngine>(AudioFormat::float32Planar(48000, 1));
    std::shared_ptr<SimulatedMediaAuthorization> auth = std::make_shared<SimulatedMediaAuthorization>();
    // Points into the provider the manager was given; makeManager repoints it, so it refers to the
    // current manager's provider only.
    SimulatedTranscriptionProvider* provider = nullptr;
    std::shared_ptr<MirrinDictationManager> manager;
    // Every press's task is kept here so that TearDown can cancel those still suspended.
    std::vector<Task<void>> starts;
    std::vector<std::string> submitted, updated;
    // One entry per submission: whether the manager still reported busy, or a shortcut session
    // active or finalizing, when the submit callback ran.
    std::vector<bool> busyWhenSubmitted;
    // Counts activateApplication calls; a start that has to prompt for permission is expected to
    // bring the app forward once.
    int activations = 0;

    void SetUp() override { makeManager({}); }

    // Replaces the manager with one built around a fresh provider but the same engine and
    // authorization. The engine's counters, such as prepareCount, therefore keep counting across
    // managers. Callers cancel the old dictation first.
    void makeManager(SimulatedTranscriptionProvider::Options options) {
        auto p = std::make_unique<SimulatedTranscriptionProvider>(options);
        provider = p.get();
        MirrinDictationManager::Dependencies d;
        d.transcriptionProvider = std::move(p);
        d.audioEngine = engine;
        d.authorization = auth;
        d.activateApplication = [this] { ++activations; };
        manager = MirrinDictationManager::create(std::move(d));
    }

    // The order matters. Starts are cancelled and open prompts answered with a denial, so
    // suspended tasks can run to an end. Held openings are released until none is left, because
    // releaseHeldOpening returns false when nothing is held. The dictation is then cancelled and
    // the loop drained, both before and after the manager is dropped.
    void TearDown() override {
        for (auto& s : starts) s.cancel();
        auth->answerMicrophonePrompt(false);
        auth->answerSpeechPrompt(false);
        while (provider && provider->releaseHeldOpening()) {
        }
        manager->cancelDictation(false);
        scope.loop().runUntilIdle();
        manager.reset();
        scope.loop().runUntilIdle();
    }

    // The first callback updates the draft and the second submits it; both only record what they
    // are given.
    MirrinDictationDraftCallbacks callbacks() {
        return {[this](const std::string& s) { updated.push_back(s); },
                [this](const std::string& s) {
                    submitted.push_back(s);
                    // Read inside the submit callback, so the test can check that the manager had
                    // already reset before it handed the text over.
                    busyWhenSubmitted.push_back(manager->isDictationBusy() || *manager->isKeyboardShortcutSessionActiveOrFinalizing());
                }};
    }

    // Starts a chord dictation as the companion does: an empty draft, submission at the end.
    Task<void>& press(std::string draft = "") {
        // The returned reference points into starts and stays valid only until the next press adds
        // to that vector.
        auto cb = callbacks();
        auto m = manager;
        // The lambda captures copies of the manager pointer, the draft and the callbacks, so the
        // coroutine does not rely on press's locals after it returns.
        starts.push_back(startTask([m, draft, cb]() -> Task<void> {
            co_await m->startPushToTalkFromKeyboardShortcut(draft, cb.updateDraftText, cb.submitDraftText);
        }));
        return starts.back();
    }
    // Requires that the start reached recording with the session already open, so it suits only
    // tests where openings are not held and permissions are granted.
    void pressAndRecord(std::string draft = "") {
        press(std::move(draft));
        scope.loop().runUntilIdle();
        ASSERT_TRUE(*manager->isRecordingFromKeyboardShortcut());
        ASSERT_FALSE(*manager->isPreparingToRecord());
    }
    void release() { manager->stopPushToTalk(MirrinDictationStartSource::keyboardShortcut); }
    // The provider's most recent session, or null before any start has opened one.
    std::shared_ptr<SimulatedTranscriptionSession> session() { return provider->lastSession(); }
    // The engine hands buffers over on its own delivery thread. Waiting for that before draining
    // the loop lets the main-loop work those buffers caused run before the test checks anything.
    void deliver(std::vector<std::shared_ptr<const AudioPCMBuffer>> buffers) {
        engine->deliver(std::move(buffers));
        ASSERT_TRUE(engine->waitUntilDelivered());
        scope.loop().runUntilIdle();
    }
    // Idle means not busy, no shortcut session active or finalizing, and a level of exactly zero.
    bool idle() const {
        return !manager->isDictationBusy() && !*manager->isKeyboardShortcutSessionActiveOrFinalizing() &&
               *manager->currentAudioPowerLevel() == 0.0;
    }
    std::vector<std::string> managerLines() const { return log.linesStartingWith(kPrefix); }
};

// Records each value every watched flag publishes, as name=1 or name=0, in one list across all
// flags, so that a test can check how they interleave. The subscriptions stay alive as long as the
// recorder does.
struct FlagRecorder {
    std::vector<std::string> entries;
    std::vector<Cancellable> subscriptions;
    void watch(const Published<bool>& flag, const std::string& name) {
        subscriptions.push_back(flag.publisher().sink([this, name](const bool& v) { entries.push_back(name + (v ? "=1" : "=0")); }));
    }
};

}  // namespace

TEST_F(Dictation, AMissingTranscriptionProviderAudioEngineOrAuthorizationIsRefused) {
    // Each pass leaves exactly one of the three dependencies unset (0 is the provider, 1 the
    // engine, 2 the authorization) and expects create to refuse.
    for (int missing = 0; missing < 3; ++missing) {
        MirrinDictationManager::Dependencies d;
        if (missing != 0) d.transcriptionProvider = std::make_unique<SimulatedTranscriptionProvider>();
        if (missing != 1) d.audioEngine = engine;
        if (missing != 2) d.authorization = auth;
        EXPECT_THROW(MirrinDictationManager::create(std::move(d)), std::invalid_argument) << missing;
    }
}

TEST_F(Dictation, PublishesTheProvidersNameAndStartsIdle) {
    EXPECT_EQ(*manager->transcriptionProviderDisplayName(), "Simulated");
    EXPECT_TRUE(idle());
    // A fresh history holds 44 entries, each at the floor of 0.02 rather than at zero.
    EXPECT_EQ(*manager->recordedAudioPowerHistory(), std::vector<double>(44, 0.02));
    EXPECT_FALSE(manager->lastErrorMessage()->has_value());
}

TEST_F(Dictation, TheProviderIsReadiedOnceWhenTheManagerIsMadeAheadOfAnyPress) {
    // SetUp's manager has already readied the provider once but has not opened any session.
    EXPECT_EQ(provider->prepareCount(), 1);
    EXPECT_EQ(provider->startCount(), 0);
}

TEST_F(Dictation, AChordDictationRunsThroughItsFlagsAndLinesInOrder) {
    FlagRecorder flags;
    flags.watch(manager->isPreparingToRecord(), "preparing");
    flags.watch(manager->isRecordingFromMicrophoneButton(), "button");
    flags.watch(manager->isRecordingFromKeyboardShortcut(), "shortcut");
    flags.watch(manager->isKeyboardShortcutSessionActiveOrFinalizing(), "activeOrFinalizing");
    flags.watch(manager->isFinalizingTranscript(), "finalizing");
    flags.entries.clear();  // the current values each subscriber hears first

    pressAndRecord();
    release();
    session()->sendFinalTranscript("hello");
    scope.loop().runUntilIdle();

    // Some flags are published again with unchanged values, such as button=0 and preparing=0, and
    // the list pins those repeats too. Releasing turns finalizing on before the reset turns every
    // flag off.
    EXPECT_EQ(flags.entries, (std::vector<std::string>{
                                 "preparing=1",  // start
                                 "finalizing=0", "button=0", "shortcut=1", "activeOrFinalizing=1",  // set-up
                                 "preparing=0",  // recording
                                 "button=0", "shortcut=0", "finalizing=1",  // release
                                 "preparing=0", "button=0", "shortcut=0", "activeOrFinalizing=0", "finalizing=0",  // reset
                             }));
    // The exact list also shows that no error line and no stray line was logged across a whole
    // dictation.
    EXPECT_EQ(managerLines(), (std::vector<std::string>{
                                  kPrefix + "start requested (keyboardShortcut)",
                                  kPrefix + "opening transcription provider Simulated",
                                  kPrefix + "provider ready, starting audio engine",
                                  kPrefix + "recognition session started",
                                  kPrefix + "stop requested (keyboardShortcut)",
                              }));
    // The tap takes buffers of 1024 frames, the size constantBuffer produces.
    EXPECT_EQ(engine->lastTapBufferSize(), 1024u);
    EXPECT_EQ(engine->lastTapFormat(), engine->inputFormat());
    // The engine was started once, at the press.
    EXPECT_EQ(engine->startCount.load(), 1);
    EXPECT_EQ(activations, 0);  // nothing to prompt for
}

TEST_F(Dictation, TheStateWalksFromPreparingThroughFinalizingBackToIdle) {
    using S = MirrinDictationState;
    EXPECT_EQ(manager->dictationState(), S::idle);
    // While openings are held, a session's opening stays pending until releaseHeldOpening
    // completes it.
    provider->holdOpenings(true);
    press();
    scope.loop().runUntilIdle();
    EXPECT_EQ(manager->dictationState(), S::startingSession);
    release();
    // Released before the session opened, the state records both that the dictation is finalizing
    // and that a start is still under way.
    EXPECT_EQ(manager->dictationState(), S::finalizingWhileStarting);
    provider->releaseHeldOpening();
    scope.loop().runUntilIdle();
    // Once the held opening completes, the dictation simply finalizes and preparing is off.
    EXPECT_EQ(manager->dictationState(), S::finalizing);
    EXPECT_FALSE(*manager->isPreparingToRecord());
    session()->sendFinalTranscript("done");
    scope.loop().runUntilIdle();
    EXPECT_EQ(manager->dictationState(), S::idle);
    EXPECT_EQ(submitted, (std::vector<std::string>{"done"}));
    // No transition along this path may be refused.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("refused while"), std::string::npos) << line;
}

TEST_F(Dictation, AFallbackThatFinishesBeforeTheSessionOpensEndsThePreparingToo) {
    FlagRecorder flags;
    flags.watch(manager->isPreparingToRecord(), "preparing");
    flags.watch(manager->isFinalizingTranscript(), "finalizing");
    provider->holdOpenings(true);
    press();
    scope.loop().runUntilIdle();
    release();
    flags.entries.clear();
    scope.loop().advance(2.4s);  // no session yet: the fallback for no session
    EXPECT_TRUE(idle());
    // Preparing is published as 0 twice before finalizing turns off, all within the 2.4 s
    // no-session fallback.
    EXPECT_EQ(flags.entries, (std::vector<std::string>{"preparing=0", "preparing=0", "finalizing=0"}));
    provider->releaseHeldOpening();
    scope.loop().runUntilIdle();
    // The opening that completes after the fallback belongs to a start that was superseded, so its
    // session is cancelled once and the manager stays idle.
    EXPECT_TRUE(log.contains(kPrefix + "start request superseded"));
    EXPECT_EQ(session()->cancelCount.load(), 1);
    EXPECT_TRUE(idle());
}

TEST_F(Dictation, TheFinalTranscriptIsSubmittedOnceTrimmedAfterTheReset) {
    pressAndRecord();
    deliver({constantBuffer(0.01f), constantBuffer(0.01f)});
    // Both buffers reached the session while recording.
    EXPECT_EQ(session()->appendedBufferCount.load(), 2);
    // Appends happen on the engine's delivery thread, not on the main loop.
    for (auto id : session()->appendThreads()) EXPECT_EQ(id, engine->deliveryThreadId());
    session()->sendTranscriptUpdate("hello");
    scope.loop().runUntilIdle();
    release();
    // Releasing asks once for the final transcript and stops the engine at once, without waiting
    // for the answer.
    EXPECT_EQ(session()->requestFinalTranscriptCount.load(), 1);
    EXPECT_FALSE(engine->isRunning());
    // Only the first final transcript counts, trimmed of its spaces and newline. The second is
    // ignored, and 10 s more fire nothing.
    session()->sendFinalTranscript("  hello world \n");
    session()->sendFinalTranscript("hello again");
    scope.loop().runUntilIdle();
    scope.loop().advance(10s);

    EXPECT_EQ(submitted, (std::vector<std::string>{"hello world"}));
    // By the time submit ran, the manager had already reset to not busy.
    EXPECT_EQ(busyWhenSubmitted, (std::vector<bool>{false}));
    // With an empty draft the text is submitted; the update callback is never called.
    EXPECT_TRUE(updated.empty());
    EXPECT_TRUE(idle());
    // A finished session is still cancelled once, and no timer is left behind.
    EXPECT_EQ(session()->cancelCount.load(), 1);
    EXPECT_EQ(scope.loop().pendingTimerCount(), 0u);
}

TEST_F(Dictation, WithoutAFinalTranscriptTheFallbackFinishesAtExactlyTheSessionsDelay) {
    for (double delay : {1.8, 2.8, 8.0}) {
        manager->cancelDictation(false);
        // The session's fallback delay comes from the provider's options; each pass builds a new
        // manager whose provider has that delay.
        makeManager({.displayName = "Simulated", .requiresSpeechRecognitionPermission = false, .fallbackDelaySeconds = delay});
        submitted.clear();
        pressAndRecord();
        session()->sendTranscriptUpdate("partial words");
        scope.loop().runUntilIdle();
        release();
        // For a delay of 1.8 s, the dictation is still finalizing at 1.799 s and submits the last
        // partial, "partial words", at exactly 1.8 s.
        scope.loop().advance(Seconds(delay - 0.001));
        EXPECT_TRUE(*manager->isFinalizingTranscript()) << delay;
        EXPECT_TRUE(submitted.empty()) << delay;
        scope.loop().advance(0.001s);
        EXPECT_EQ(submitted, (std::vector<std::string>{"partial words"})) << delay;
        EXPECT_TRUE(idle()) << delay;
    }
}

TEST_F(Dictation, AFinalTranscriptWhileStillRecordingOnlyWaitsForTheRelease) {
    pressAndRecord();
    // A final transcript that arrives before the release neither stops the recording nor gets
    // submitted.
    session()->sendFinalTranscript("early words");
    scope.loop().runUntilIdle();
    EXPECT_TRUE(*manager->isRecordingFromKeyboardShortcut());
    EXPECT_TRUE(submitted.empty());
    release();
    // After the release, the early final still waits for the default 2 s fallback: nothing at
    // 1.999 s, then "early words" at 2 s.
    scope.loop().advance(1.999s);
    EXPECT_TRUE(submitted.empty());
    scope.loop().advance(0.001s);
    EXPECT_EQ(submitted, (std::vector<std::string>{"early words"}));
}

TEST_F(Dictation, AReleaseWhileTheSessionOpensWaitsTheDelayForNoSession) {
    provider->holdOpenings(true);
    press();
    scope.loop().runUntilIdle();
    EXPECT_TRUE(*manager->isPreparingToRecord());
    EXPECT_TRUE(*manager->isRecordingFromKeyboardShortcut());  // set before the session exists
    release();  // the start task is not cancelled
    // Released before any session exists, the dictation is already finalizing.
    EXPECT_TRUE(*manager->isFinalizingTranscript());
    provider->releaseHeldOpening();
    scope.loop().runUntilIdle();
    EXPECT_TRUE(log.contains(kPrefix + "recognition session started"));
    session()->sendTranscriptUpdate("late start");
    scope.loop().runUntilIdle();
    // Because there was no session at the release, the 2.4 s delay applies rather than the 2 s
    // one. The late session's update is what gets submitted, no final transcript is asked for, and
    // the session is cancelled.
    scope.loop().advance(2.399s);
    EXPECT_TRUE(*manager->isFinalizingTranscript());
    scope.loop().advance(0.001s);
    EXPECT_TRUE(idle());
    EXPECT_EQ(submitted, (std::vector<std::string>{"late start"}));
    EXPECT_EQ(session()->requestFinalTranscriptCount.load(), 0);
    EXPECT_EQ(session()->cancelCount.load(), 1);
    EXPECT_FALSE(engine->isRunning());
}

TEST_F(Dictation, WhatTheMicrophoneHearsWhileTheSessionOpensReachesItFirstInOrder) {
    provider->holdOpenings(true);
    press();
    scope.loop().runUntilIdle();
    ASSERT_TRUE(engine->isRunning());  // recording while the session is still opening
    std::vector<std::shared_ptr<const AudioPCMBuffer>> before, after;
    // Each buffer is a distinct object. appendedBuffers is compared by pointer, so the session
    // must get the very same buffers in the same order.
    for (int i = 1; i <= 5; ++i) before.push_back(constantBuffer(0.01f * float(i)));
    for (int i = 6; i <= 8; ++i) after.push_back(constantBuffer(0.01f * float(i)));
    // Delivered while the opening is held; the session does not exist yet.
    deliver(before);
    provider->releaseHeldOpening();
    scope.loop().runUntilIdle();
    deliver(after);
    ASSERT_TRUE(session());
    std::vector<std::shared_ptr<const AudioPCMBuffer>> all = before;
    all.insert(all.end(), after.begin(), after.end());
    EXPECT_EQ(session()->appendedBuffers(), all);
    release();
    EXPECT_EQ(session()->requestFinalTranscriptCount.load(), 1);
    // No buffer reached the session after its final request or its cancel.
    EXPECT_EQ(session()->appendsAfterFinalRequestOrCancel(), 0);
}

TEST_F(Dictation, WhatTheMicrophoneStillHeldAtTheReleaseReachesTheSessionBeforeItsFinalRequest) {
    pressAndRecord();
    const std::vector<std::shared_ptr<const AudioPCMBuffer>> heard = {constantBuffer(0.01f), constantBuffer(0.02f)};
    deliver(heard);
    // The last fragment, still in the sound server when the chord is released.
    auto last = AudioPCMBuffer::make(AudioFormat::float32Planar(48000, 1), 1024);
    // The fragment fills 300 of the 1024 frames, and its frame length is 300.
    std::fill(last->floatChannelData(0), last->floatChannelData(0) + 300, 0.03f);
    last->setFrameLength(300);
    // Held back, this buffer is delivered only after the stop; the release must wait for it before
    // it asks for the final transcript.
    engine->holdBack({last});
    release();
    EXPECT_TRUE(*manager->isFinalizingTranscript());
    EXPECT_EQ(session()->requestFinalTranscriptCount.load(), 0);  // not before the engine has handed it over
    ASSERT_TRUE(engine->waitUntilDelivered());
    scope.loop().runUntilIdle();

    std::vector<std::shared_ptr<const AudioPCMBuffer>> all = heard;
    all.push_back(last);
    // The held fragment arrives last, after the earlier two, and only then is the final transcript
    // requested once.
    EXPECT_EQ(session()->appendedBuffers(), all);
    EXPECT_EQ(session()->requestFinalTranscriptCount.load(), 1);
    EXPECT_EQ(session()->appendsAfterFinalRequestOrCancel(), 0);
    EXPECT_FALSE(engine->isRunning());
    session()->sendFinalTranscript("all of it");
    scope.loop().runUntilIdle();
    EXPECT_EQ(submitted, (std::vector<std::string>{"all of it"}));
    EXPECT_TRUE(idle());
}

TEST_F(Dictation, ACancelWhileTheLastAudioIsOnItsWayAsksForNoTranscript) {
    pressAndRecord();
    // A buffer still in flight when the release comes.
    engine->holdBack({constantBuffer(0.03f)});
    release();
    // Cancelling between the release and the held buffer's arrival means the final transcript is
    // never requested.
    manager->cancelDictation(false);
    ASSERT_TRUE(engine->waitUntilDelivered());
    scope.loop().runUntilIdle();
    EXPECT_TRUE(idle());
    EXPECT_EQ(session()->requestFinalTranscriptCount.load(), 0);
    EXPECT_EQ(session()->cancelCount.load(), 1);
    EXPECT_FALSE(engine->isRunning());
    // Nothing is submitted, even after every fallback delay has passed.
    scope.loop().advance(10s);
    EXPECT_TRUE(submitted.empty());

    // The next dictation is not disturbed by the first one's late report.
    pressAndRecord();
    release();
    // The new dictation's release asks its own session for the final transcript; the first one's
    // late buffer did not block it.
    EXPECT_EQ(session()->requestFinalTranscriptCount.load(), 1);
}

TEST_F(Dictation, AUsableMicrophoneIsPreparedWhileIdleButOnlyAPressStartsIt) {
    // The fixture's manager found the microphone usable and prepared the engine once while idle.
    EXPECT_EQ(engine->prepareCount.load(), 1);
    // One that is not usable yet is prepared once it is announced usable.
    auth->microphoneStatus = MediaAuthorizationStatus::notDetermined;
    makeManager({});
    // A second manager made while the status is undetermined does not prepare the engine.
    EXPECT_EQ(engine->prepareCount.load(), 1);
    auth->microphoneStatus = MediaAuthorizationStatus::authorized;
    // Announcing the change to authorized prepares it, but does not start it.
    auth->announceMicrophoneChange();
    scope.loop().runUntilIdle();
    EXPECT_EQ(engine->prepareCount.load(), 2);
    EXPECT_EQ(engine->startCount.load(), 0);
    EXPECT_FALSE(engine->isRunning());
    pressAndRecord();
    release();
    session()->sendFinalTranscript("done");
    scope.loop().runUntilIdle();
    EXPECT_TRUE(idle());
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(engine->prepareCount.load(), 4);  // the press's own, then ready for the next one
}

TEST_F(Dictation, AReleaseThatCancelsTheStartDuringSessionOpeningLeavesNoFallbackForTheNextDictation) {
    provider->holdOpenings(true);
    Task<void>& first = press();
    scope.loop().runUntilIdle();
    first.cancel();  // the companion cancels the start, then stops
    release();
    provider->releaseHeldOpening();
    scope.loop().runUntilIdle();
    // The start was cancelled during the session opening, so the session that opens afterwards is
    // cancelled and the microphone is stopped.
    EXPECT_TRUE(log.contains(kPrefix + "start cancelled (shortcut released during session start)"));
    EXPECT_TRUE(idle());
    EXPECT_EQ(session()->cancelCount.load(), 1);
    EXPECT_FALSE(engine->isRunning());

    // The next dictation must not be finished by the first one's 2.4 s fallback.
    provider->holdOpenings(false);
    pressAndRecord();
    session()->sendTranscriptUpdate("second");
    scope.loop().runUntilIdle();
    // 5 s passes both the 2 s and the 2.4 s delays. The second dictation is still recording with
    // nothing submitted, so no timer from the first one survived.
    scope.loop().advance(5.0s);
    EXPECT_TRUE(*manager->isRecordingFromKeyboardShortcut());
    EXPECT_TRUE(submitted.empty());
}

TEST_F(Dictation, CancellingWhileTheSessionOpensLeavesTheMicrophoneOff) {
    provider->holdOpenings(true);
    press();
    scope.loop().runUntilIdle();
    manager->cancelDictation(false);
    // Idle at once, before the held opening has even completed.
    EXPECT_TRUE(idle());
    provider->releaseHeldOpening();
    scope.loop().runUntilIdle();
    EXPECT_TRUE(idle());
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(engine->startCount.load(), 1);  // recording began as the session began to open
    EXPECT_EQ(engine->stopCount.load(), 1);
    EXPECT_EQ(session()->cancelCount.load(), 1);  // the session opened too late is closed again
    EXPECT_TRUE(log.contains(kPrefix + "start request superseded"));
    EXPECT_FALSE(log.contains(kPrefix + "recognition session started"));
}

TEST_F(Dictation, ReleasingDuringThePermissionPromptGivesUpTheStart) {
    struct Case {
        bool cancelStart;
        std::string line;
    } cases[] = {{true, kPrefix + "start cancelled (shortcut released during permission check)"},
                 {false, kPrefix + "start request superseded"}};
    for (const auto& c : cases) {
        auth->microphoneStatus = MediaAuthorizationStatus::notDetermined;
        log.clear();
        activations = 0;
        Task<void>& start = press();
        scope.loop().runUntilIdle();
        // Before the prompt, the manager logs the request and that it is asking for permissions,
        // and nothing else.
        EXPECT_EQ(managerLines(),
                  (std::vector<std::string>{kPrefix + "start requested (keyboardShortcut)", kPrefix + "requesting initial permissions"}));
        // The app is brought forward once for the prompt.
        EXPECT_EQ(activations, 1);
        EXPECT_FALSE(*manager->isPreparingToRecord());  // still in the short wait before asking
        scope.loop().advance(0.2s);
        // After 0.2 s the prompt is open and preparing is on.
        EXPECT_TRUE(*manager->isPreparingToRecord());
        ASSERT_TRUE(auth->hasOpenMicrophonePrompt());
        if (c.cancelStart) start.cancel();
        release();
        // A grant that arrives after the release does not start the dictation; no provider session
        // is ever started.
        auth->answerMicrophonePrompt(true);
        scope.loop().runUntilIdle();
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_TRUE(idle());
        EXPECT_EQ(provider->startCount(), 0);
        scope.loop().advance(2.0s);  // out of the window in which a new request would not prompt
    }
}

TEST_F(Dictation, AReleaseDuringTheShortWaitBeforeThePromptIsNoticedAfterIt) {
    auth->microphoneStatus = MediaAuthorizationStatus::notDetermined;
    Task<void>& start = press();
    // 0.1 s is still within the short wait before the prompt.
    scope.loop().advance(0.1s);
    start.cancel();  // the cancelled wait is ignored; the prompt still comes
    scope.loop().runUntilIdle();
    ASSERT_TRUE(auth->hasOpenMicrophonePrompt());
    auth->answerMicrophonePrompt(true);
    scope.loop().runUntilIdle();
    // The cancel is acted on only once the prompt has been answered.
    EXPECT_TRUE(log.contains(kPrefix + "start cancelled (shortcut released during permission check)"));
    EXPECT_TRUE(idle());
    EXPECT_EQ(provider->startCount(), 0);
}

TEST_F(Dictation, DeniedPermissionsEndTheStartWithTheirMessageAndProblem) {
    struct Case {
        MediaAuthorizationStatus microphone, speech;
        bool providerNeedsSpeech;
        std::optional<std::string> message;
        std::optional<MirrinDictationPermissionProblem> problem;
    } cases[] = {
        {MediaAuthorizationStatus::denied, MediaAuthorizationStatus::authorized, false,
         "microphone permission is required for push to talk.", MirrinDictationPermissionProblem::microphoneAccessDenied},
        {MediaAuthorizationStatus::restricted, MediaAuthorizationStatus::authorized, true,
         "microphone permission is required for push to talk.", MirrinDictationPermissionProblem::microphoneAccessDenied},
        {MediaAuthorizationStatus::authorized, MediaAuthorizationStatus::denied, true,
         "speech recognition permission is required for push to talk.", MirrinDictationPermissionProblem::speechRecognitionDenied},
        {MediaAuthorizationStatus::authorized, MediaAuthorizationStatus::denied, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        manager->cancelDictation(false);
        makeManager({.displayName = "Simulated", .requiresSpeechRecognitionPermission = c.providerNeedsSpeech});
        auth->microphoneStatus = c.microphone;
        auth->speechStatus = c.speech;
        log.clear();
        press();
        scope.loop().runUntilIdle();
        EXPECT_EQ(*manager->lastErrorMessage(), c.message);
        EXPECT_EQ(*manager->currentPermissionProblem(), c.problem);
        EXPECT_EQ(log.contains(kPrefix + "permissions missing or denied"), c.message.has_value());
        EXPECT_EQ(*manager->isRecordingFromKeyboardShortcut(), !c.message.has_value());
        // Every status here is already decided, so no prompt is shown in any case.
        EXPECT_EQ(auth->microphonePrompts.load() + auth->speechPrompts.load(), 0);
    }
}

TEST_F(Dictation, APermissionRequestWithinOneSecondOfTheLastDoesNotPromptAgain) {
    auth->microphoneStatus = MediaAuthorizationStatus::notDetermined;
    // Answers the next microphone prompt with a grant as soon as it opens.
    auth->scriptMicrophoneAnswer(true);
    press();
    scope.loop().advance(0.2s);
    EXPECT_EQ(auth->microphonePrompts.load(), 1);
    manager->cancelDictation(false);

    // The status reads undetermined again (the prompt did not stick), 0.5 s later.
    auth->microphoneStatus = MediaAuthorizationStatus::notDetermined;
    // The second press comes 0.5 s after the first, so it gets no prompt and the start goes on.
    scope.loop().advance(0.3s);
    press();
    scope.loop().advance(0.2s);
    EXPECT_EQ(auth->microphonePrompts.load(), 1);
    EXPECT_TRUE(*manager->isRecordingFromKeyboardShortcut());  // not denied: the start goes on
    manager->cancelDictation(false);

    // By the third press more than a second has passed since the prompt, so a second prompt is
    // shown.
    scope.loop().advance(1.0s);
    press();
    scope.loop().advance(0.2s);
    EXPECT_EQ(auth->microphonePrompts.load(), 2);
}

TEST_F(Dictation, ConcurrentStartsShareOnePromptAndTheLaterOneWins) {
    auth->microphoneStatus = MediaAuthorizationStatus::notDetermined;
    press();
    press();  // both are still in the short wait, so neither is busy yet
    scope.loop().runUntilIdle();
    scope.loop().advance(0.2s);
    // Both starts waited on one shared prompt.
    EXPECT_EQ(auth->microphonePrompts.load(), 1);
    auth->answerMicrophonePrompt(true);
    scope.loop().runUntilIdle();
    // The earlier start is superseded, and only the later one opens a session.
    EXPECT_TRUE(log.contains(kPrefix + "start request superseded"));
    EXPECT_TRUE(*manager->isRecordingFromKeyboardShortcut());
    EXPECT_EQ(provider->startCount(), 1);
}

TEST_F(Dictation, CallbacksOfASessionThatIsNoLongerActiveChangeNothing) {
    pressAndRecord();
    auto old = session();
    old->sendTranscriptUpdate("old words");
    scope.loop().runUntilIdle();
    manager->cancelDictation(false);
    // Cancelling cancels the session that was active at the time.
    EXPECT_EQ(old->cancelCount.load(), 1);

    pressAndRecord();
    auto current = session();
    ASSERT_NE(current, old);
    // Errors, updates and finals from the old session must not touch the current dictation: no
    // error message and no error line.
    old->sendError("the old connection closed");
    old->sendTranscriptUpdate("stale words");
    old->sendFinalTranscript("stale final");
    scope.loop().runUntilIdle();
    EXPECT_TRUE(*manager->isRecordingFromKeyboardShortcut());
    EXPECT_FALSE(manager->lastErrorMessage()->has_value());
    EXPECT_TRUE(log.linesStartingWith("❌").empty());

    current->sendTranscriptUpdate("fresh words");
    scope.loop().runUntilIdle();
    release();
    // A stale final after the release does not finish the current dictation; only the current
    // session's final does.
    old->sendFinalTranscript("stale final");
    scope.loop().runUntilIdle();
    EXPECT_TRUE(*manager->isFinalizingTranscript());
    current->sendFinalTranscript("fresh words");
    scope.loop().runUntilIdle();
    EXPECT_EQ(submitted, (std::vector<std::string>{"fresh words"}));

    // A late error of the finished session, while idle, touches nothing either.
    current->sendError("closed after the end");
    scope.loop().runUntilIdle();
    EXPECT_FALSE(manager->lastErrorMessage()->has_value());
}

TEST_F(Dictation, AMissingAudioInputIsToldApartFromADenial) {
    struct Case {
        AudioInputAvailability input;
        const char* line;
        const char* message;
    } cases[] = {
        {AudioInputAvailability::noSoundServer, "no audio input source (no sound server)", "no microphone is available."},
        {AudioInputAvailability::noCaptureDevice, "no audio input source (no capture device)", "no microphone is available."},
        {AudioInputAvailability::available, "permissions missing or denied", "microphone permission is required for push to talk."},
    };
    for (const auto& c : cases) {
        manager->cancelDictation(false);
        makeManager({.displayName = "Simulated"});
        // With the microphone denied, the input's availability decides the message: no sound
        // server or no capture device reads as no microphone, and an available input reads as a
        // denial.
        auth->microphoneStatus = MediaAuthorizationStatus::denied;
        auth->inputAvailability = c.input;
        log.clear();
        press();
        scope.loop().runUntilIdle();
        // Exactly two manager lines: the request and the reason.
        EXPECT_EQ(managerLines(), (std::vector<std::string>{kPrefix + "start requested (keyboardShortcut)", kPrefix + c.line}));
        EXPECT_EQ(*manager->lastErrorMessage(), std::optional<std::string>(c.message));
        EXPECT_TRUE(idle());
    }
}

TEST_F(Dictation, AnAudioInputThatFailsWhileRecordingFailsTheDictationWithOneLine) {
    pressAndRecord();
    // Simulates the sound server going away while the engine runs.
    ASSERT_TRUE(engine->failWhileRunning("the sound server went away while recording: Connection terminated"));
    scope.loop().runUntilIdle();
    // The failure is logged once, with the engine's error domain and code; the message shown to
    // the user is the plain text.
    EXPECT_EQ(log.linesStartingWith("❌ MirrinDictationManager: audio input failed: ").size(), 1u);
    EXPECT_TRUE(
        log.contains("❌ MirrinDictationManager: audio input failed: Error Domain=SimulatedAudioEngine Code=2 "
                     "\"the sound server went away while recording: Connection terminated\""));
    EXPECT_EQ(*manager->lastErrorMessage(),
              std::optional<std::string>("the sound server went away while recording: Connection terminated"));
    // The session is cancelled and the manager returns to idle.
    EXPECT_EQ(session()->cancelCount.load(), 1);
    EXPECT_TRUE(idle());
    // The release that follows does nothing more.
    log.clear();
    release();
    scope.loop().runUntilIdle();
    EXPECT_TRUE(managerLines().empty());
    pressAndRecord();  // ready for the next one
}

TEST_F(Dictation, AnEngineThatFailsToStartEndsTheStartBeforeASessionOpens) {
    // Every engine start fails with this text until it is cleared.
    engine->setStartFailure("the microphone is busy");
    press();
    scope.loop().runUntilIdle();
    EXPECT_EQ(*manager->lastErrorMessage(), std::optional<std::string>("the microphone is busy"));
    EXPECT_TRUE(
        log.contains("❌ MirrinDictationManager: failed to start recognition session (Simulated): "
                     "Error Domain=SimulatedAudioEngine Code=1 \"the microphone is busy\""));
    // The engine failed before any session was started.
    EXPECT_EQ(provider->startCount(), 0);
    EXPECT_FALSE(session());
    EXPECT_TRUE(idle());
    EXPECT_GE(engine->removeTapCount.load(), 2);  // before installing, and after the failure

    engine->setStartFailure(std::nullopt);
    pressAndRecord();  // ready for the next start
    // A successful start clears the earlier error message.
    EXPECT_FALSE(manager->lastErrorMessage()->has_value());
}

TEST_F(Dictation, ASessionThatCannotOpenShowsItsErrorOrTheFallback) {
    struct Case {
        std::exception_ptr error;
        std::string message;
        std::string line;
    } cases[] = {
        {messageError("AssemblyAI is not configured."), "AssemblyAI is not configured.",
         "❌ MirrinDictationManager: failed to start recognition session (Simulated): AssemblyAI is not configured."},
        {messageError("  "), "couldn't start voice input. try again.",
         "❌ MirrinDictationManager: failed to start recognition session (Simulated):   "},
        {std::make_exception_ptr(std::runtime_error("The operation couldn\u2019t be completed.")), "couldn't start voice input. try again.",
         "❌ MirrinDictationManager: failed to start recognition session (Simulated): The operation couldn\u2019t be completed."},
    };
    for (const auto& c : cases) {
        log.clear();
        provider->failNextStart(c.error);
        press();
        scope.loop().runUntilIdle();
        EXPECT_EQ(*manager->lastErrorMessage(), std::optional<std::string>(c.message));
        EXPECT_EQ(log.linesStartingWith("❌"), (std::vector<std::string>{c.line}));
        EXPECT_TRUE(idle());
        // A failed opening leaves the microphone off.
        EXPECT_FALSE(engine->isRunning());
    }
}

TEST_F(Dictation, TranscriptionErrorsCancelUnlessPartialTextCanStandIn) {
    struct Case {
        bool released;
        std::string partial;
        std::string errorText;
        std::vector<std::string> submitted;
        std::optional<std::string> message;
    } cases[] = {
        {false, "some words", "socket closed", {}, "socket closed"},
        {true, "some words", "socket closed", {"some words"}, std::nullopt},
        {true, "   ", "socket closed", {}, "socket closed"},
        {true, "", "", {}, "couldn't transcribe that. try again."},
    };
    for (const auto& c : cases) {
        submitted.clear();
        log.clear();
        pressAndRecord();
        // An empty partial is never sent, so the last case has no update at all.
        if (!c.partial.empty()) session()->sendTranscriptUpdate(c.partial);
        scope.loop().runUntilIdle();
        if (c.released) release();
        session()->sendError(c.errorText);
        scope.loop().runUntilIdle();
        EXPECT_EQ(submitted, c.submitted) << c.errorText;
        EXPECT_EQ(*manager->lastErrorMessage(), c.message) << c.errorText;
        // The error line is logged exactly when a message is shown.
        EXPECT_EQ(log.contains("❌ Mirrin dictation error (Simulated): " + c.errorText), c.message.has_value());
        EXPECT_TRUE(idle());
        // The session is cancelled once in every case.
        EXPECT_EQ(session()->cancelCount.load(), 1);
        EXPECT_TRUE(updated.empty());
    }
}

TEST_F(Dictation, TheLevelRisesAtOnceAndDecaysByTheFactorPerBuffer) {
    pressAndRecord();
    deliver({constantBuffer(0.0f), constantBuffer(0.0f)});
    EXPECT_EQ(*manager->currentAudioPowerLevel(), 0.0);
    EXPECT_EQ(*manager->recordedAudioPowerHistory(), std::vector<double>(44, 0.02));  // silence samples at the floor

    deliver({constantBuffer(0.5f)});  // 0.5 x 10.2 is clamped to 1
    EXPECT_EQ(*manager->currentAudioPowerLevel(), 1.0);
    double expected = 1.0;
    // With three silent buffers the level falls as 0.72, 0.5184 and then 0.373248, once per
    // buffer.
    for (int i = 0; i < 3; ++i) {
        deliver({constantBuffer(0.0f)});
        expected *= 0.72;
        EXPECT_DOUBLE_EQ(*manager->currentAudioPowerLevel(), expected);
    }
    deliver({constantBuffer(0.05f)});  // 0.51 beats 0.72 x 0.373
    EXPECT_NEAR(*manager->currentAudioPowerLevel(), 0.05 * 10.2, 1e-5);
    // Channel 1 is loud at 0.9 but channel 0 is silent, so the level only decays: 0.72 x 0.51 =
    // 0.3672.
    deliver({constantBuffer(0.9f, 2, 1)});  // only channel 0 is measured
    EXPECT_NEAR(*manager->currentAudioPowerLevel(), 0.72 * 0.05 * 10.2, 1e-5);
}

TEST_F(Dictation, TheHistorySamplesAtMostEverySeventyMillisecondsAndKeepsFortyFour) {
    pressAndRecord();
    deliver({constantBuffer(0.05f)});  // the first buffer is always sampled
    auto history = *manager->recordedAudioPowerHistory();
    ASSERT_EQ(history.size(), 44u);
    // 0.05 x 10.2 = 0.51 is appended at the end; the entry before it is still the floor.
    EXPECT_NEAR(history.back(), 0.51, 1e-5);
    EXPECT_EQ(history[42], 0.02);

    // Both buffers arrive at the same virtual instant, within 70 ms of the last sample, so neither
    // is sampled.
    deliver({constantBuffer(0.08f), constantBuffer(0.08f)});  // within 0.07 s: not sampled
    EXPECT_NEAR(manager->recordedAudioPowerHistory()->back(), 0.51, 1e-5);
    // At 69 ms after the first sample, a buffer is still not sampled.
    scope.loop().advance(0.069s);
    deliver({constantBuffer(0.08f)});
    EXPECT_NEAR(manager->recordedAudioPowerHistory()->back(), 0.51, 1e-5);
    // At exactly 70 ms the next buffer is sampled.
    scope.loop().advance(0.001s);
    deliver({constantBuffer(0.0f)});  // the unsmoothed level, at least the floor
    EXPECT_EQ(manager->recordedAudioPowerHistory()->back(), 0.02);
    // The earlier sample of 0.51 moves one place toward the front.
    EXPECT_NEAR((*manager->recordedAudioPowerHistory())[42], 0.51, 1e-5);

    // Fifty samples, each 80 ms apart, push every older entry out, and the history stays at 44
    // entries.
    for (int i = 0; i < 50; ++i) {
        scope.loop().advance(0.08s);
        deliver({constantBuffer(0.05f)});
    }
    EXPECT_EQ(manager->recordedAudioPowerHistory()->size(), 44u);
    for (double v : *manager->recordedAudioPowerHistory()) EXPECT_NEAR(v, 0.51, 1e-5);

    release();
    session()->sendFinalTranscript("");
    scope.loop().runUntilIdle();
    EXPECT_EQ(*manager->recordedAudioPowerHistory(), std::vector<double>(44, 0.02));  // reset
}

TEST(MirrinDictationManagerKeyterms, MergesContextualHintsAfterTheBuiltInOnes) {
    const auto& builtIn = MirrinDictationManager::builtInKeyterms();
    // The built-in list, in its order.
    ASSERT_EQ(builtIn, (std::vector<std::string>{"tinkerloom", "Korvale", "Codex", "Claude", "Anthropic", "OpenAI", "SwiftUI", "Xcode",
                                                 "Vercel", "Next.js", "localhost"}));
    struct Case {
        std::vector<std::string> contextual;
        std::vector<std::string> added;
    } cases[] = {
        {{}, {}},
        {{" claude "}, {}},
        {{"VERCEL", "next.JS"}, {}},
        {{"  Supabase\n"}, {"Supabase"}},
        {{"", "   ", "\t"}, {}},
        {{"supabase", "SUPABASE", "Postgres"}, {"supabase", "Postgres"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected = builtIn;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(MirrinDictationManager::mergeKeyterms(builtIn, c.contextual), expected);
    }
    // The same trimming and de-duplication apply within the first list: " a " becomes "a" and "A"
    // is dropped.
    EXPECT_EQ(MirrinDictationManager::mergeKeyterms({" a ", "A", "b"}, {}), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Dictation, TheSessionReceivesTheMergedKeyterms) {
    // " Supabase " is trimmed and appended; "xcode" duplicates the built-in "Xcode", so it is
    // dropped.
    manager->contextualKeyterms = {" Supabase ", "xcode"};
    pressAndRecord();
    auto expected = MirrinDictationManager::builtInKeyterms();
    expected.push_back("Supabase");
    EXPECT_EQ(session()->keyterms(), expected);
}

TEST(MirrinDictationManagerDrafts, ComposesTheTranscriptIntoTheEarlierDraft) {
    struct Case {
        std::string draft, transcript, composed;
    } cases[] = {
        {"", "  hello world \n", "hello world"},
        {"Note", " hello ", "Note hello"},
        {"Note ", "hello", "Note hello"},
        {"Note\n", "hello", "Note\nhello"},
        {"Note\t", "hello", "Note\t hello"},
        {"   ", "hello", "hello"},
        {"Note", "", "Note"},
        {" Note ", "  \n ", " Note "},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MirrinDictationManager::composeDraftText(c.draft, c.transcript), c.composed) << "'" << c.draft << "'";
}

TEST_F(Dictation, ADraftWithTextIsUpdatedInsteadOfSubmitted) {
    pressAndRecord("Note");
    release();
    session()->sendFinalTranscript(" more ");
    scope.loop().runUntilIdle();
    // With text in the draft, the composed "Note more" goes to the update callback, and nothing is
    // submitted.
    EXPECT_EQ(updated, (std::vector<std::string>{"Note more"}));
    EXPECT_TRUE(submitted.empty());
}

TEST_F(Dictation, ABlankTranscriptCallsNeitherCallback) {
    // A final that is empty or only whitespace reaches neither callback, and the dictation still
    // ends idle.
    for (const char* transcript : {"", "  \n"}) {
        pressAndRecord();
        release();
        session()->sendFinalTranscript(transcript);
        scope.loop().runUntilIdle();
        EXPECT_TRUE(idle());
    }
    EXPECT_TRUE(submitted.empty());
    EXPECT_TRUE(updated.empty());
}

TEST(MirrinDictationManagerMessages, UsesTheErrorsOwnTextElseTheFallback) {
    const std::string fallback = "couldn't transcribe that. try again.";
    struct Case {
        std::exception_ptr error;
        std::string message;
    } cases[] = {
        {std::make_exception_ptr(Error("Net", 7, "  the network is down \n")), "the network is down"},
        {std::make_exception_ptr(MessageError("Net", "")), fallback},
        {std::make_exception_ptr(MessageError("Net", " \t")), fallback},
        {std::make_exception_ptr(std::runtime_error("The operation couldn\u2019t be completed.")), fallback},
        {std::make_exception_ptr(std::runtime_error("The operation couldn't be completed.")),
         "The operation couldn't be completed."},  // only the typographic apostrophe is the generic text
        {std::make_exception_ptr(std::runtime_error(" disk full ")), "disk full"},
        {std::make_exception_ptr(std::runtime_error("")), fallback},
        {std::make_exception_ptr(42), fallback},
        {nullptr, fallback},
    };
    for (const auto& c : cases) EXPECT_EQ(MirrinDictationManager::userFacingErrorMessage(c.error, fallback), c.message);
}

TEST_F(Dictation, AStartWhileBusyIsIgnoredWithoutALine) {
    pressAndRecord();
    log.clear();
    // A press while recording is ignored and logs nothing.
    press();
    scope.loop().runUntilIdle();
    release();
    log.clear();
    // A press while finalizing after the release is ignored too; only one session is ever started.
    press();
    scope.loop().runUntilIdle();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(provider->startCount(), 1);
}

TEST_F(Dictation, StopForAnotherSourceOnlyClearsPreparingAndASecondStopDoesNothing) {
    pressAndRecord();
    // A stop for the other source leaves the shortcut dictation recording and asks for no final
    // transcript.
    manager->stopPushToTalk(MirrinDictationStartSource::microphoneButton);
    EXPECT_TRUE(*manager->isRecordingFromKeyboardShortcut());
    EXPECT_EQ(session()->requestFinalTranscriptCount.load(), 0);
    release();
    log.clear();
    // A second release logs nothing and asks for no second final.
    release();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(session()->requestFinalTranscriptCount.load(), 1);
    // The fallback still counts 2 s from the first release.
    scope.loop().advance(1.999s);
    EXPECT_TRUE(*manager->isFinalizingTranscript());  // the fallback was not restarted
    scope.loop().advance(0.001s);
    EXPECT_TRUE(idle());
}

TEST_F(Dictation, CancelKeepsThePartialTranscriptOnlyWhenAsked) {
    for (bool keep : {true, false}) {
        updated.clear();
        pressAndRecord("Draft");
        session()->sendTranscriptUpdate("partial");
        scope.loop().runUntilIdle();
        manager->cancelDictation(keep);
        // Keeping the partial composes it with the draft, as "Draft partial", and passes that to
        // the update callback; without keeping, nothing is passed.
        EXPECT_EQ(updated, keep ? std::vector<std::string>{"Draft partial"} : std::vector<std::string>{});
        EXPECT_TRUE(idle());
        EXPECT_EQ(session()->cancelCount.load(), 1);
        EXPECT_FALSE(engine->isRunning());
    }
    EXPECT_TRUE(submitted.empty());

    // When idle, cancel changes nothing.
    FlagRecorder flags;
    flags.watch(manager->isPreparingToRecord(), "preparing");
    flags.entries.clear();
    manager->cancelDictation(true);
    // No flag is published again.
    EXPECT_TRUE(flags.entries.empty());
    EXPECT_TRUE(updated.empty());
}

TEST_F(Dictation, AMicrophoneButtonDictationRecordsItsStartTime) {
    auto m = manager;
    auto cb = callbacks();
    starts.push_back(
        startTask([m, cb]() -> Task<void> { co_await m->startDictation(MirrinDictationStartSource::microphoneButton, "", cb, true); }));
    scope.loop().runUntilIdle();
    EXPECT_TRUE(*manager->isRecordingFromMicrophoneButton());
    // A button dictation does not count as a shortcut session.
    EXPECT_FALSE(*manager->isKeyboardShortcutSessionActiveOrFinalizing());
    EXPECT_TRUE(manager->microphoneButtonRecordingStartedAt()->has_value());
    release();  // the chord did not start it
    EXPECT_TRUE(*manager->isRecordingFromMicrophoneButton());
    manager->stopPushToTalk(MirrinDictationStartSource::microphoneButton);
    // Only a stop for the button's own source ends it, and that stop is logged with its source.
    EXPECT_TRUE(log.contains(kPrefix + "stop requested (microphoneButton)"));
    session()->sendFinalTranscript("button words");
    scope.loop().runUntilIdle();
    EXPECT_EQ(submitted, (std::vector<std::string>{"button words"}));
    // The start time is cleared once the dictation has finished.
    EXPECT_FALSE(manager->microphoneButtonRecordingStartedAt()->has_value());
}

TEST_F(Dictation, ObjectWillChangeIsAnnouncedBeforeEachChange) {
    std::vector<bool> recordingWhenAnnounced;
    // Records the shortcut-recording flag as it stands at each announcement.
    Cancellable sub = manager->objectWillChange().publisher().sink(
        [&](const bool&) { recordingWhenAnnounced.push_back(*manager->isRecordingFromKeyboardShortcut()); });
    pressAndRecord();
    ASSERT_FALSE(recordingWhenAnnounced.empty());
    EXPECT_FALSE(recordingWhenAnnounced.front());  // heard before the first flag took its value
}
