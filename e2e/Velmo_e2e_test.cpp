// The spoken loop end to end on an X11 desktop: the real start-up path, the real chord monitor
// on Xvfb driven by XTest, the real dictation manager and platform recogniser (pocketsphinx) fed
// an espeak-ng utterance by the simulated audio engine, the real X11 screen capture, and the
// messages and speech services on loopback. Then the same loop by the launched executable, its
// microphone a private sound server, with its data folder on a file system too small for much.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "RideZav/RideZavTesting.h"
#include "interface/CompanionAppDelegate.h"
#include "interface/VelmoComposition.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/SimulatedLoginItem.h"
#include "platform/desktop/Permissions.h"
#include "platform/desktop/X11KeyEventTap.h"
#include "platform/desktop/X11ScreenLayer.h"
#include "platform/foundation/Bundle.h"
#include "platform/base/LogCapture.h"
#include "platform/base/Logger.h"
#include "platform/base/OriginOverride.h"
#include "platform/foundation/TestDirectory.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/MediaAuthorization.h"
#include "platform/media/SimulatedMediaAuthorization.h"
#include "platform/media/SimulatedAudioEngine.h"
#include "platform/media/SimulatedAudioPlayer.h"
#include "platform/media/SimulatedVideoPlayer.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "e2e/HostedServicesTesting.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackHttpsProxy.h"
#include "testing/LaunchedVelmo.h"
#include "testing/LoopbackIngestionServer.h"
#include "testing/MpegTestClip.h"
#include "testing/SpokenPhrase.h"
#include "testing/XTestKeyboard.h"
#include "testing/XvfbServer.h"
#include "voice/AppleSpeechTranscriptionProvider.h"
#include "voice/MirrinDictationManager.h"
// After GoogleTest and the project's headers: Xlib defines None and Bool as macros.
#include "testing/X11WindowInspection.h"

using namespace std::chrono_literals;

using namespace velmo;
using velmo::test::LoopbackAnswer;
using json = nlohmann::json;

// The test runs one whole exchange in-process: the phrase is synthesised first, and if that fails
// the test stops with the reason left in `why`. A private X server is then started and made the
// default display.
TEST(VelmoEndToEnd, HoldingTheChordAndSpeakingGivesASpokenAnswer) {
    std::string why;
    auto phrase = velmo::test::speakPhrase("hello world. please call my mother tomorrow.", &why);
    ASSERT_TRUE(phrase.has_value()) << why;
    velmo::test::XvfbServer x("1280x800x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    // This is set before any X11 object below is made, so each one that opens the default display
    // reaches this server.
    setenv("DISPLAY", x.display().c_str(), 1);

    // The real screen layer, key tap and permission checks, as main makes them; no status-bar
    // desktop. Closed before the server goes.
    VelmoPlatform platform;
    platform.screens = std::make_shared<X11ScreenLayer>();
    // Locals are destroyed in reverse order, so the platform, this scope and everything made after
    // them are gone before `x` stops the X server.
    ScreenLayerScope screens(platform.screens);
    platform.desktopPermissions = std::make_shared<X11DesktopPermissions>();
    platform.keyTaps = std::make_shared<X11KeyEventTapFactory>();
    VirtualMainLoopScope loopScope;
    auto& loop = loopScope.loop();
    UserDefaults::Scope defaults;
    // Written inside the defaults scope before the delegate exists, so the screen-content grant is
    // already stored when the app starts up.
    UserDefaults::standard().setBool("hasScreenContentPermission", true);
    auto authorization = std::make_shared<SimulatedMediaAuthorization>();
    platform.mediaAuthorization = authorization;
    platform.loginItem = std::make_shared<SimulatedLoginItem>();
    auto players = std::make_shared<SimulatedAudioPlayerFactory>();
    platform.audioPlayers = players;
    platform.videoPlayers = std::make_shared<SimulatedVideoPlayerFactory>();
    // The event recorder and the log capture are made before the delegate, so the recorded names
    // begin with the launch event checked below.
    ridezav::RideZavEventRecorder events;
    LogCapture log;

    velmo::test::TestDirectory bundleDir;
    // A minimal Info.plist holds the version, the key later expected in the messages request's
    // x-api-key header, and the voice for the speech service. The bundle scope points the app at
    // it, and the configuration read below is expected to find those values, as the header check
    // shows.
    bundleDir.write("Velmo.app/Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
        <key>CFBundleShortVersionString</key><string>1.0.0</string>
        <key>AnthropicAPIKey</key><string>sk-e2e</string>
        <key>ElevenLabsVoiceID</key><string>voice-e2e</string></dict></plist>)");
    Bundle::Scope bundle(bundleDir / "Velmo.app");

    // The messages service answers with this text, and the test later checks that the speech
    // service is asked to say exactly it.
    velmo::test::ScriptedMessagesAndSpeech services("it is up top");
    auto& messages = services.messages;
    auto& speech = services.speech;

    // The engine's format is the phrase's own sample rate in one channel, so the phrase's float
    // buffers match what the engine delivers.
    auto engine = std::make_shared<SimulatedAudioEngine>(AudioFormat::float32Planar(phrase->sampleRate, 1));
    MirrinDictationManager::Dependencies voice;
    voice.transcriptionProvider = std::make_unique<AppleSpeechTranscriptionProvider>();
    voice.audioEngine = engine;
    voice.authorization = authorization;
    // Made outside the block below, so the dictation manager and its engine outlive the delegate,
    // which is destroyed at the block's end.
    auto dictation = MirrinDictationManager::create(std::move(voice));

    {
        // The real parts but the microphone.
        auto deps = makeVelmoDelegateDependencies(VelmoConfiguration::read(), dictation, platform);
        CompanionAppDelegate delegate(std::move(deps));
        delegate.applicationDidFinishLaunching();
        auto companion = delegate.companionManager();
        ASSERT_TRUE(companion->hasAccessibilityPermission()) << "the X11 key tap needs XInput2 on the display";

        velmo::test::XTestKeyboard keyboard(x.display());
        ASSERT_TRUE(keyboard.isOpen());
        // Control, then Alt, pressed through XTest on the real display, make up the push-to-talk
        // chord. The test then waits up to 20 s until recording from the shortcut is on and
        // preparation is over, so the audio goes to a recording already under way.
        ASSERT_TRUE(keyboard.press("Control_L"));
        ASSERT_TRUE(keyboard.press("Alt_L"));
        ASSERT_TRUE(loop.runUntil(
            [&] { return dictation->isRecordingFromKeyboardShortcut().get() && !dictation->isPreparingToRecord().get(); }, 20s));
        EXPECT_EQ(companion->voiceState().get(), CompanionVoiceState::listening);

        // The whole phrase is handed to the simulated engine at once. After delivery the loop runs
        // until idle, so its callbacks are handled before the chord is let go.
        engine->deliver(phrase->floatBuffers());
        ASSERT_TRUE(engine->waitUntilDelivered(20));
        loop.runUntilIdle();

        // Taken before the keys go up, so the printed time spans release, recognition, the request
        // and the start of playback. It is reported, not asserted.
        auto released = std::chrono::steady_clock::now();
        ASSERT_TRUE(keyboard.release("Alt_L"));
        ASSERT_TRUE(keyboard.release("Control_L"));
        // Playback starting on the last player the factory made marks a full loop. If it does not
        // start within 30 s, the message shows what was transcribed.
        ASSERT_TRUE(loop.runUntil([&] { return players->lastPlayer() != nullptr && players->lastPlayer()->isPlaying(); }, 30s))
            << "no playback; transcript: " << companion->lastTranscript()->value_or("(none)");
        auto toPlayback = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
        std::printf("release to playback start: %.3f s\n", toPlayback);

        // Exactly one request reached the messages service. What was said is the text of the last
        // content item of its last message.
        auto posts = messages.requestsWith("POST", "/v1/messages");
        ASSERT_EQ(posts.size(), 1u);
        std::string said = json::parse(posts[0].body)["messages"].back()["content"].back()["text"];
        // Any one recognised word of the phrase is enough to pass.
        bool heard = false;
        for (const char* word : {"hello", "world", "please", "call", "my", "mother", "tomorrow"})
            if (said.find(word) != std::string::npos) heard = true;
        EXPECT_TRUE(heard) << "recognised: " << said;
        EXPECT_EQ(json::parse(speech.requestsWith("POST").at(0).body)["text"], "it is up top");
        EXPECT_EQ(posts[0].header("x-api-key"), "sk-e2e");

        // The first recorded event must be the launch; the others need only appear somewhere in
        // the list.
        auto names = events.names();
        EXPECT_EQ(names.front(), "app_opened");
        for (const char* expected : {"push_to_talk_started", "push_to_talk_released", "user_message_sent", "ai_response_received"})
            EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;

        // After termination the loop runs for 0.1 s with a condition that never holds, so work
        // posted during shutdown is handled while the delegate still exists.
        delegate.applicationWillTerminate();
        loop.runUntil([] { return false; }, 0.1s);
    }
}

// The services are reached with their real URLs over TLS: through an HTTPS proxy on loopback
// whose certificate the child trusts as the system's authorities, in a mount namespace of its
// own that also puts its data folder on a 1 MiB tmpfs (no room for a journal).
TEST(VelmoEndToEnd, TheLaunchedVelmoWithItsDataOnAOneMebibyteTmpfsShowsItsPanelAnswersASpokenRequestAndQuits) {
    // Without a private mount namespace, neither the tmpfs nor the bind mount below can be made,
    // so the test is skipped.
    if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no private mount namespace here (unshare --mount needs root allowed to mount)";
    velmo::test::TestDirectory files;
    const std::string request = files / "request.wav";
    // espeak-ng writes the same phrase as a WAV file, at 140 words a minute, for the sound server
    // to play later.
    ASSERT_EQ(std::system(("espeak-ng -s 140 -w " + request + " 'hello world. please call my mother tomorrow.'").c_str()), 0);
    velmo::test::XvfbServer x("1280x800x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();

    velmo::test::ScriptedMessagesAndSpeech services("it is up top");
    // The voice route answers with half a second of MPEG tone, so the launched app has real audio
    // to play.
    services.speech.route("POST", "/v1/text-to-speech/voice-e2e",
                          LoopbackAnswer::text(200, velmo::test::makeMpegToneClip(0.5), "audio/mpeg"));
    // Each service host is mapped to its loopback server's port. The child reaches both through
    // this proxy, which it is given as https_proxy.
    velmo::test::LoopbackHttpsProxy proxy({{"api.anthropic.com", services.messages.port()}, {"api.elevenlabs.io", services.speech.port()}});
    velmo::test::LoopbackIngestionServer ingestion;
    // The proxy's certificate is written to a file, and the file's path becomes the wrapper's
    // first argument.
    const std::string authorities = files.write("authorities.pem", proxy.certificatePEM());
    // Inside the namespace, a 1 MiB tmpfs goes over the data folder and the proxy's certificate is
    // bind-mounted over the system's authority bundle. `shift` then drops the certificate path and
    // `exec` runs the remaining arguments. If either mount fails, the chain stops and nothing is
    // run.
    const std::string inNamespace =
        "mount -t tmpfs -o size=1m tmpfs \"$XDG_DATA_HOME\" && mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt && shift && exec "
        "\"$@\"";
    // The child is launched on the test's display with these settings: the screen-content grant in
    // its defaults, and an Info.plist carrying the keys, the voice and the ingestion host. It also
    // gets its own sound sink, the proxy in its environment, and the namespace wrapper around it.
    velmo::test::LaunchedVelmo velmo(
        x.display(), {.defaults = PlistValue::Dictionary{{"hasScreenContentPermission", true}},
                      .infoPlist = PlistValue::Dictionary{{"CFBundleIdentifier", "com.korvale.velmo"},
                                                          {"CFBundleShortVersionString", "1.0.0"},
                                                          {"AnthropicAPIKey", "sk-e2e"},
                                                          {"ElevenLabsAPIKey", "el-e2e"},
                                                          {"ElevenLabsVoiceID", "voice-e2e"},
                                                          {"AnalyticsIngestionHost", ingestion.origin()}},
                      .soundSink = "velmo_e2e_sink",
                      .environment = {{"https_proxy", proxy.address()}},
                      .wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c", inNamespace, "sh", authorities}});
    ASSERT_TRUE(velmo.started()) << velmo.failure();
    const velmo::test::PulseAudioServer& pulse = velmo.soundServer();
    // Used only in failure messages: it waits up to 5 s for the child to end, then says which
    // signal ended it or gives the raw wait status.
    const auto ended = [&] {
        const int status = velmo.waitForExit(Seconds(5));
        return WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "wait status " + std::to_string(status);
    };
    // If the start line never comes, the failure shows the output and how the child ended.
    ASSERT_TRUE(velmo.waitForLineStarting("🔑 Velmo start — ")) << velmo.output() << ended();

    // Not onboarded: the panel shows.
    Display* d = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(d);
    const bool panel = velmo.waitFor([&] {
        for (Window w : velmo::test::rootChildren(d))
            if (velmo::test::factsOf(d, w).viewable && velmo::test::bundleIdentifierOf(d, w) == "com.korvale.velmo") return true;
        return false;
    });
    XCloseDisplay(d);
    ASSERT_TRUE(panel) << velmo.output();

    velmo::test::XTestKeyboard keyboard(x.display());
    ASSERT_TRUE(keyboard.press("Control_L"));
    ASSERT_TRUE(keyboard.press("Alt_L"));
    // The chord is held until the log shows the audio engine starting. A further half second lets
    // the capture stream run before the request is played.
    ASSERT_TRUE(velmo.waitForLineStarting("🎙️ MirrinDictationManager: provider ready, starting audio engine")) << velmo.output();
    velmo.waitFor([] { return false; }, Seconds(0.5));  // the capture stream under way
    // paplay plays the WAV into the sink the launch was given, on the private sound server, and
    // must succeed.
    ASSERT_EQ(std::system(("PULSE_SERVER=" + pulse.serverAddress() + " paplay --device=" + pulse.sinkName() + " " + request).c_str()), 0);
    // Half a second passes after playback before the chord is released, so the recording is still
    // on when the phrase ends.
    velmo.waitFor([] { return false; }, Seconds(0.5));
    ASSERT_TRUE(keyboard.release("Alt_L"));
    ASSERT_TRUE(keyboard.release("Control_L"));
    // The test allows up to 60 s for the log line that the speech service's audio is playing.
    ASSERT_TRUE(velmo.waitForLineStarting("🔊 ElevenLabs TTS: playing", Seconds(60))) << velmo.output();

    const auto posts = services.messages.requestsWith("POST", "/v1/messages");
    ASSERT_EQ(posts.size(), 1u) << velmo.output();
    // What the platform recogniser makes of speech through a sound server is rough: that it heard
    // something is what counts here.
    const std::string said = json::parse(posts[0].body)["messages"].back()["content"].back()["text"];
    EXPECT_FALSE(said.empty());
    std::printf("recognised: %s\n", said.c_str());
    EXPECT_EQ(json::parse(services.speech.requestsWith("POST").at(0).body)["text"], "it is up top");
    // Two or more tunnels went through the proxy, as the requests to both services above needed.
    EXPECT_GE(proxy.tunnelCount(), 2);

    // SIGTERM must lead to a normal exit with status 0. If a signal ends the child instead, the
    // test fails and shows its output.
    velmo.signal(SIGTERM);
    const int status = velmo.waitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << velmo.output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << velmo.output();
    // The exchange's events, stored without a journal, went out with the exit flush.
    std::set<std::string> sent;
    for (const auto& batch : ingestion.requestsOf(velmo::test::LoopbackIngestionServer::Route::batch))
        if (batch.json)
            for (const auto& event : (*batch.json)["batch"]) sent.insert(event.value("event", std::string()));
    for (const char* expected : {"app_opened", "push_to_talk_started", "user_message_sent", "ai_response_received"})
        EXPECT_TRUE(sent.count(expected)) << expected << "\n" << velmo.output();
}
