/*
 * Provides a full test fixture for a companion object and a helper that writes streamed
 * messages-service replies. The fixture's members are built in declaration order, so the loop,
 * defaults, doubles and servers exist before the scopes and origin overrides that use them, and
 * they are torn down in reverse. Each origin override routes one service host to its loopback
 * server. Tests call dependencies() or makeCompanion() to build a companion over the same doubles
 * they hold, then inspect those doubles, the captured events and the log.
 */
#pragma once

// Everything a companion object needs around it in a test: the virtual main loop, in-memory
// defaults, simulated permissions, screens and audio, captured usage events and log lines, and
// loopback servers standing in for the messages and speech services.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RideZav/RideZavTesting.h"
#include "companion/ClaudeAPI.h"
#include "companion/CompanionManager.h"
#include "companion/CompanionTestDoubles.h"
#include "companion/OverlayWindowManaging.h"
#include "platform/desktop/SimulatedDesktopPermissions.h"
#include "platform/desktop/SimulatedScreenLayer.h"
#include "platform/base/LogCapture.h"
#include "platform/base/Logger.h"
#include "platform/base/OriginOverride.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/SimulatedMediaAuthorization.h"
#include "platform/media/SimulatedAudioPlayer.h"
#include "platform/media/SimulatedVideoPlayer.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/LoopbackHttpServer.h"

namespace velmo::test {

// A streamed reply of the messages service whose text arrives in these pieces.
inline std::string sseReply(const std::vector<std::string>& pieces) {
    // The body opens with a message_start event, adds one content_block_delta carrying a
    // text_delta per piece, and ends with a [DONE] data line, so sseReply({"Hi"}) yields the start
    // event, one delta with "Hi", and the [DONE] line.
    std::string body = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n";
    for (const auto& p : pieces)
        body += "event: content_block_delta\ndata: " +
                nlohmann::json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}}.dump() +
                "\n\n";
    return body + "data: [DONE]\n";
}

struct CompanionTestEnvironment {
    VirtualMainLoopScope loopScope;
    UserDefaults::Scope defaultsScope;
    std::shared_ptr<SimulatedDesktopPermissions> desktopPermissions = std::make_shared<SimulatedDesktopPermissions>();
    std::shared_ptr<SimulatedMediaAuthorization> mediaAuthorization = std::make_shared<SimulatedMediaAuthorization>();
    std::shared_ptr<SimulatedScreenLayer> screens = std::make_shared<SimulatedScreenLayer>();
    // Declared after screens so the scope is given a layer that already exists.
    ScreenLayerScope screenScope{screens};
    std::shared_ptr<SimulatedAudioPlayerFactory> players = std::make_shared<SimulatedAudioPlayerFactory>();
    // No test reaches GStreamer through the companion unless it passes the real factory itself.
    std::shared_ptr<SimulatedVideoPlayerFactory> videos = std::make_shared<SimulatedVideoPlayerFactory>(45.0);
    ridezav::RideZavEventRecorder events;
    LogCapture log;
    LoopbackHttpServer messagesServer;
    LoopbackHttpServer speechServer;
    // These come after both servers so origin() is ready, and they are destroyed before the
    // servers.
    OriginOverride::Scope messagesOrigin{"api.anthropic.com", messagesServer.origin()};
    OriginOverride::Scope speechOrigin{"api.elevenlabs.io", speechServer.origin()};

    std::shared_ptr<FakeDictationManager> dictation = std::make_shared<FakeDictationManager>();
    std::shared_ptr<FakeShortcutMonitor> shortcut = std::make_shared<FakeShortcutMonitor>();
    std::shared_ptr<HeadlessOverlayWindowManager> overlay = std::make_shared<HeadlessOverlayWindowManager>();

    CompanionTestEnvironment() {
        // Microphone access starts denied; grantEverything switches it on along with the other
        // permissions.
        mediaAuthorization->microphoneStatus = MediaAuthorizationStatus::denied;
        // Resets ClaudeAPI's warm-up state so that state does not carry over from an earlier test
        // into this environment's messages server.
        ClaudeAPI::resetWarmUpForTesting();
        messagesServer.route("HEAD", "/", LoopbackAnswer::text(200, ""));
    }
    // Draining the loop in the destructor body lets pending tasks finish while the servers,
    // doubles and scopes are still alive.
    ~CompanionTestEnvironment() { loop().runUntilIdle(); }

    VirtualMainLoop& loop() { return loopScope.loop(); }

    CompanionManager::Dependencies dependencies() {
        // The fields follow the order of CompanionManager::Dependencies. The doubles are the
        // fixture's own, so a test sees what the companion did to them, and the service clients
        // are real ones that reach the loopback servers through the origin overrides.
        return {dictation, shortcut, overlay, bundleServiceClients(players), desktopPermissions, mediaAuthorization,
                screens,   players,  videos};
    }
    std::shared_ptr<CompanionManager> makeCompanion() { return CompanionManager::create(dependencies()); }

    void grantEverything() {
        desktopPermissions->accessibility = true;
        desktopPermissions->screenRecording = true;
        mediaAuthorization->microphoneStatus = MediaAuthorizationStatus::authorized;
        // Screen content consent is a stored default rather than a simulated permission; it is set
        // in the scoped defaults, so it ends with the test.
        UserDefaults::standard().setBool("hasScreenContentPermission", true);
    }

    std::vector<std::string> eventNames() const { return events.names(); }
};

}  // namespace velmo::test
