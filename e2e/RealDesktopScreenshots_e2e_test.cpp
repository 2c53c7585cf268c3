// What the model is sent on a real desktop: openbox with a wallpaper feh keeps on the root
// window's pixmap and an xterm, with and without picom, and under picom on a desktop of one
// colour with no wallpaper property, where picom paints the background itself. The application runs with its real X11
// overlay up (onboarding done), the chord is held with XTest over a spoken phrase, and the two
// screenshots the messages service receives are compared with grabs of the same monitors once
// the application's windows are gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "RideZav/RideZavTesting.h"
#include "interface/CompanionAppDelegate.h"
#include "interface/VelmoComposition.h"
#include "interface/OverlayWindow.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/SimulatedLoginItem.h"
#include "platform/desktop/Permissions.h"
#include "platform/desktop/X11KeyEventTap.h"
#include "platform/desktop/X11ScreenLayer.h"
#include "platform/desktop/X11StatusBarDesktop.h"
#include "platform/foundation/Bundle.h"
#include "platform/base/OriginOverride.h"
#include "platform/foundation/TestDirectory.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/MediaAuthorization.h"
#include "platform/media/SimulatedMediaAuthorization.h"
#include "platform/media/SimulatedAudioEngine.h"
#include "platform/media/SimulatedAudioPlayer.h"
#include "platform/media/SimulatedVideoPlayer.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/JpegTestImage.h"
#include "e2e/HostedServicesTesting.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/DesktopSession.h"
#include "testing/ScreenComparison.h"
#include "testing/SpokenPhrase.h"
#include "testing/X11WindowInspection.h"
#include "testing/X11TestDesktop.h"
#include "testing/XTestKeyboard.h"
#include "voice/AppleSpeechTranscriptionProvider.h"
#include "voice/MirrinDictationManager.h"
// After GoogleTest and the project's headers: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;
using namespace velmo;
using velmo::test::LoopbackAnswer;
using velmo::test::ScreenPixels;
using json = nlohmann::json;

namespace {

// Each monitor is 1280 by 800, and the screenshots are expected at exactly this size. The screen
// is two monitors side by side, LEFT at x 0 and RIGHT at x 1280.
constexpr int kMonitorWidth = 1280, kMonitorHeight = 800;  // sent at their own size
// ownWindows matches windows whose bundle identifier property equals this string, so it must be
// the same identifier written into the Info.plist below.
constexpr const char* kBundleIdentifier = "com.korvale.velmo";

// Each base64 digit adds six bits to value. Whenever eight or more bits are pending, the top eight
// are emitted, and the uint8_t cast drops everything above them. For example, "TWFu" gives T=19 (6
// bits), then W=22 (12 bits), which emits 1238>>4 = 77 ('M') and leaves 4 bits.
std::vector<std::uint8_t> base64Decode(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        int digit = c >= 'A' && c <= 'Z'   ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
        // Padding '=', newlines and any other character are skipped. Trailing bits that never
        // reach eight produce no byte.
        if (digit < 0) continue;
        value = (value << 6) | unsigned(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(std::uint8_t(value >> bits));
        }
    }
    return bytes;
}

// The application's viewable top-level windows, by the property they carry.
std::vector<Window> ownWindows(Display* d) {
    std::vector<Window> own;
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // If the root's children cannot be listed, no windows are reported.
    if (!XQueryTree(d, DefaultRootWindow(d), &rootReturn, &parent, &children, &count)) return own;
    const Atom property = XInternAtom(d, X11ScreenLayer::bundleIdentifierProperty(), False);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        // Only mapped, viewable windows count, so an overlay that is created but hidden is not
        // matched.
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Up to 64 longs of the property are read, and the items bytes are compared as a string.
        // Windows without the property return no data and are skipped.
        if (XGetWindowProperty(d, children[i], property, 0, 64, False, AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
            data) {
            if (std::string(reinterpret_cast<char*>(data), items) == kBundleIdentifier) own.push_back(children[i]);
        }
        // The property data is freed whether or not it matched.
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return own;
}

// The screen once it stops changing (a compositing manager paints a little later).
ScreenPixels settledGrab(Display* d, int x) {
    ScreenPixels last = velmo::test::grabRoot(d, x, 0, kMonitorWidth, kMonitorHeight);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        ScreenPixels now = velmo::test::grabRoot(d, x, 0, kMonitorWidth, kMonitorHeight);
        if (now.bgrx == last.bgrx) return now;
        last = std::move(now);
    }
    return last;
}

// Builds the desktop, launches the application with its real X11 layers, holds Control+Alt over a
// spoken phrase, and checks both screenshots the messages service received against grabs taken
// after the application's windows are unmapped.
void pushToTalkOnOpenbox(bool withPicom, bool withWallpaper = true) {
    // Gives names such as "openbox_picom_one_colour", used in trace messages and output file
    // names.
    const std::string variant = std::string(withPicom ? "openbox_picom" : "openbox") + (withWallpaper ? "" : "_one_colour");
    std::string why;
    // Synthesises the phrase as audio. On failure, why says what went wrong.
    auto phrase = velmo::test::speakPhrase("hello world. what is on my screen?", &why);
    ASSERT_TRUE(phrase.has_value()) << why;
    // The desktop: the window manager, a tiled wallpaper on the root's pixmap (or none), a terminal.
    velmo::test::TestDirectory files;
    const std::string wallpaper = files / "wallpaper.png";
    // A 700 by 500 pattern, so when tiled it repeats across each 1280 by 800 monitor.
    ASSERT_TRUE(velmo::test::writePng(wallpaper, velmo::test::testPattern(700, 500)));
    using velmo::test::DesktopPart;
    std::vector<DesktopPart> parts{DesktopPart::openbox()};
    if (withWallpaper) parts.push_back(DesktopPart::tiledWallpaper(wallpaper));
    parts.push_back(DesktopPart::xterm("90x30+200+150"));
    if (withPicom) parts.push_back(DesktopPart::picom({"--backend", "xrender", "--no-fading-openclose"}));
    // The screen is 2560x800 at depth 24, split into two monitors that match the origins used
    // later.
    velmo::test::DesktopSession desktopSession(
        {.screen = std::to_string(2 * kMonitorWidth) + "x" + std::to_string(kMonitorHeight) + "x24",
         .monitors = {{"LEFT", 0, 0, kMonitorWidth, kMonitorHeight}, {"RIGHT", kMonitorWidth, 0, kMonitorWidth, kMonitorHeight}},
         .parts = parts});
    ASSERT_TRUE(desktopSession.isReady()) << desktopSession.failure();
    velmo::test::X11TestDesktop& x = desktopSession.x();
    setenv("DISPLAY", x.displayName().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmo-test-bus", 1);
    Display* d = x.connection();
    // Checks that the desktop really is the intended variant: the root pixmap property is present
    // exactly when the wallpaper part was added.
    ASSERT_EQ(velmo::test::cardinalsOf(d, DefaultRootWindow(d), "_XROOTPMAP_ID", XA_PIXMAP).empty(), !withWallpaper);
    // Putting the pointer on the left monitor makes that monitor the cursor's, so its screenshot
    // is expected first.
    x.movePointer(900, 600);  // on the left monitor, beside the terminal

    // The real screen layer, key tap and permission checks, as main makes them. Closed before the
    // server goes.
    VelmoPlatform platform;
    platform.screens = std::make_shared<X11ScreenLayer>();
    ScreenLayerScope screens(platform.screens);
    platform.desktopPermissions = std::make_shared<X11DesktopPermissions>();
    platform.keyTaps = std::make_shared<X11KeyEventTapFactory>();
    VirtualMainLoopScope loopScope;
    auto& loop = loopScope.loop();
    UserDefaults::Scope defaults;
    // Screen-content permission and onboarding are marked done so that launch goes straight to the
    // overlay.
    UserDefaults::standard().setBool("hasScreenContentPermission", true);
    UserDefaults::standard().setBool("hasCompletedOnboarding", true);
    auto authorization = std::make_shared<SimulatedMediaAuthorization>();
    authorization->microphoneStatus = MediaAuthorizationStatus::authorized;
    platform.mediaAuthorization = authorization;
    platform.loginItem = std::make_shared<SimulatedLoginItem>();
    auto players = std::make_shared<SimulatedAudioPlayerFactory>();
    platform.audioPlayers = players;
    platform.videoPlayers = std::make_shared<SimulatedVideoPlayerFactory>();
    ridezav::RideZavEventRecorder events;

    velmo::test::TestDirectory bundleDir;
    // The bundle's Info.plist supplies the identifier the windows will carry, along with the
    // configuration VelmoConfiguration::read picks up.
    bundleDir.write("Velmo.app/Contents/Info.plist", std::string(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
        <key>CFBundleIdentifier</key><string>)") + kBundleIdentifier +
                                                         R"(</string>
        <key>CFBundleShortVersionString</key><string>1.0.0</string>
        <key>AnthropicAPIKey</key><string>sk-e2e</string>
        <key>ElevenLabsVoiceID</key><string>voice-e2e</string></dict></plist>)");
    Bundle::Scope bundle(bundleDir / "Velmo.app");
    // The scripted services record the requests, which are read back below, and answer with "a
    // terminal".
    velmo::test::ScriptedMessagesAndSpeech services("a terminal");
    auto& messages = services.messages;

    auto desktop = X11StatusBarDesktop::open();
    // The overlay windows need an ARGB visual, so the test cannot go on without one.
    ASSERT_TRUE(desktop && desktop->hasArgbVisual());
    platform.desktop = desktop;
    BlueCursorView::Environment pointer;
    pointer.pointerMotion = platform.screens;
    platform.overlay = std::make_shared<OverlayWindowManager>(desktop, pointer);
    // The engine's format matches the phrase, mono at its own sample rate, so the buffers can be
    // delivered unchanged.
    auto engine = std::make_shared<SimulatedAudioEngine>(AudioFormat::float32Planar(phrase->sampleRate, 1));
    MirrinDictationManager::Dependencies voice;
    voice.transcriptionProvider = std::make_unique<AppleSpeechTranscriptionProvider>();
    voice.audioEngine = engine;
    voice.authorization = authorization;
    auto dictation = MirrinDictationManager::create(std::move(voice));
    {
        // The delegate and everything it makes live only in this block, so they are torn down
        // before picom is stopped.
        auto deps = makeVelmoDelegateDependencies(VelmoConfiguration::read(), dictation, platform);
        CompanionAppDelegate delegate(std::move(deps));
        delegate.applicationDidFinishLaunching();
        auto companion = delegate.companionManager();
        // The overlay is up on both monitors before the chord.
        ASSERT_TRUE(loop.runUntil([&] { return ownWindows(d).size() >= 2; }, 20s)) << ownWindows(d).size() << " own windows";
        // A predicate that is never true just runs the loop for half a second.
        loop.runUntil([] { return false; }, 0.5s);

        velmo::test::XTestKeyboard keyboard(x.displayName());
        ASSERT_TRUE(keyboard.isOpen());
        // Pressing Control then Alt through XTest goes through the real key tap. Audio is only
        // delivered once recording has started and is no longer preparing, so no samples fall
        // before the recorder is listening.
        ASSERT_TRUE(keyboard.press("Control_L"));
        ASSERT_TRUE(keyboard.press("Alt_L"));
        ASSERT_TRUE(loop.runUntil(
            [&] { return dictation->isRecordingFromKeyboardShortcut().get() && !dictation->isPreparingToRecord().get(); }, 20s));
        engine->deliver(phrase->floatBuffers());
        // Waits up to 20 for the engine to take every buffer, then drains the loop so the
        // transcript is complete before the chord is released.
        ASSERT_TRUE(engine->waitUntilDelivered(20));
        loop.runUntilIdle();
        // Keys are released in the reverse order of pressing, which ends the recording and sends
        // the message.
        ASSERT_TRUE(keyboard.release("Alt_L"));
        ASSERT_TRUE(keyboard.release("Control_L"));
        ASSERT_TRUE(loop.runUntil([&] { return messages.requestCountWith("POST", "/v1/messages") > 0; }, 30s))
            << "no request; transcript: " << companion->lastTranscript()->value_or("(none)");

        const auto posts = messages.requestsWith("POST", "/v1/messages");
        // The screenshots are the image parts of the last message's content. Any other parts are
        // skipped.
        const json content = json::parse(posts.at(0).body)["messages"].back()["content"];
        std::vector<velmo::test::DecodedJpeg> sent;
        for (const auto& part : content) {
            if (part["type"] != "image") continue;
            auto decoded = velmo::test::decodeJpeg(base64Decode(part["source"]["data"].get<std::string>()));
            ASSERT_TRUE(decoded);
            sent.push_back(std::move(*decoded));
        }
        // One screenshot per monitor.
        ASSERT_EQ(sent.size(), 2u);

        // The same monitors without the application's windows: the cursor's one is sent first.
        const std::vector<Window> own = ownWindows(d);
        ASSERT_FALSE(own.empty());
        // Unmapping the application's windows, and syncing so the server has done it, lets the
        // grabs show what lies under the overlay.
        for (Window w : own) XUnmapWindow(d, w);
        XSync(d, False);
        // Index 0 is the left (cursor) monitor and index 1 the right, matching the order the
        // screenshots were sent in.
        const int origins[2] = {0, kMonitorWidth};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(variant + " screenshot " + std::to_string(i + 1));
            const auto& jpeg = sent[std::size_t(i)];
            ASSERT_EQ(jpeg.width, kMonitorWidth);
            ASSERT_EQ(jpeg.height, kMonitorHeight);
            ScreenPixels shot;
            shot.width = jpeg.width;
            shot.height = jpeg.height;
            shot.bgrx.resize(shot.stride() * std::size_t(shot.height));
            // The decoded RGB is turned into the BGRX layout grabRoot produces, with four bytes
            // per pixel and a 0xff pad, so compareScreens sees like with like.
            for (std::size_t p = 0; p < std::size_t(shot.width) * std::size_t(shot.height); ++p) {
                shot.bgrx[p * 4] = jpeg.rgb[p * 3 + 2];
                shot.bgrx[p * 4 + 1] = jpeg.rgb[p * 3 + 1];
                shot.bgrx[p * 4 + 2] = jpeg.rgb[p * 3];
                shot.bgrx[p * 4 + 3] = 0xff;
            }
            // Grabbing after the screen settles lets picom repaint the uncovered area first.
            const ScreenPixels seen = settledGrab(d, origins[i]);
            // Both images are written as PNGs so a failing comparison can be inspected.
            const std::string base = std::string(VELMO_TEST_OUTPUT_DIR) + "/real_desktop_" + variant + "_" + std::to_string(i + 1);
            EXPECT_TRUE(velmo::test::writePng(base + "_screenshot.png", shot));
            EXPECT_TRUE(velmo::test::writePng(base + "_grab.png", seen));
            const auto difference = velmo::test::compareScreens(shot, seen);
            std::printf("%s screenshot %d: mean difference %.2f of 255, %.4f of its pixels black where the screen is not\n",
                        variant.c_str(), i + 1, difference.mean * 255.0, difference.blackOnlyInShot);
            // A mean difference under 0.05 of full scale is about 12.75 of 255, which leaves room
            // for JPEG loss.
            EXPECT_LT(difference.mean, 0.05);
            // Fewer than 16 pixels may be black in the screenshot where the screen is not. This
            // catches an overlay hole or a background painted as black.
            EXPECT_LT(difference.blackOnlyPixels, 16u) << difference.blackOnlyInShot;
        }

        // Terminating and pumping the loop briefly lets the application close its windows while
        // the server is still up.
        delegate.applicationWillTerminate();
        loop.runUntil([] { return false; }, 0.1s);
    }
    // Only the picom variants start picom, and it is stopped here before the session ends.
    if (withPicom) desktopSession.program("picom")->signal(SIGTERM);
}

}  // namespace

TEST(RealDesktopScreenshots, PushToTalkSendsTheScreenWithoutTheOverlayUnderOpenbox) { pushToTalkOnOpenbox(false); }

TEST(RealDesktopScreenshots, PushToTalkSendsTheScreenWithoutTheOverlayUnderOpenboxAndPicom) { pushToTalkOnOpenbox(true); }

TEST(RealDesktopScreenshots, PushToTalkSendsTheCompositedBackgroundUnderPicomOnADesktopOfOneColour) { pushToTalkOnOpenbox(true, false); }
