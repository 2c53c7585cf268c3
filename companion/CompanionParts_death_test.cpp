// Every part is bound to the main thread: a public call from elsewhere says so in debug builds.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "companion/CompanionTestEnvironment.h"
#include "companion/OnboardingFlow.h"
#include "companion/PushToTalkController.h"
#include "companion/ResponsePipeline.h"

using namespace velmo;

#ifndef NDEBUG
// Each listed public call is made on a freshly started thread after every part has been tied to
// the test's thread, and must end the process in a debug build with a message that names the call
// and its source file.
TEST(CompanionParts, APublicCallOffTheMainThreadFailsInDebugBuilds) {
    // The threadsafe style re-runs the test binary up to the death statement, so the child also
    // builds the parts and makes the binding calls on its own main thread before the checked call
    // happens elsewhere.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    velmo::test::CompanionTestEnvironment env;
    auto state = std::make_shared<CompanionPublishedState>();
    auto clients = std::make_shared<CompanionServiceClients>(velmo::test::bundleServiceClients(env.players));
    auto events = std::make_shared<CompanionUsageEvents>();
    auto pipeline = ResponsePipeline::create({state, clients, events, env.screens});
    auto onboarding = OnboardingFlow::create({state, clients, events, [] {}, [] {}, env.screens, env.players, env.videos});
    auto pushToTalk = PushToTalkController::create({env.dictation, events, [] { return false; }, [] {}, [](const std::string&) {}});
    // Bound to this thread by a first call each.
    events->pushToTalkReleased();
    (void)clients->elevenLabsTTSClient();
    (void)pipeline->conversationHistory();
    (void)onboarding->onboardingMusicPlayer();
    pushToTalk->handleShortcutTransition(ShortcutTransition::none);
    // The name and file of each entry are matched in the expected death message and name the
    // failing entry when a check does not pass.
    const struct {
        const char* name;
        const char* file;
        std::function<void()> call;
    } calls[] = {
        {"pushToTalkStarted", "CompanionUsageEvents.cpp", [&] { events->pushToTalkStarted(); }},
        {"claudeAPI", "CompanionServiceClients.cpp", [&] { (void)clients->claudeAPI(); }},
        {"stopSpeech", "CompanionServiceClients.cpp", [&] { clients->stopSpeech(); }},
        {"submitTranscript", "ResponsePipeline.cpp", [&] { pipeline->submitTranscript("hello"); }},
        {"interrupt", "ResponsePipeline.cpp", [&] { pipeline->interrupt(); }},
        {"currentResponseTask", "ResponsePipeline.cpp", [&] { (void)pipeline->currentResponseTask(); }},
        {"triggerOnboarding", "OnboardingFlow.cpp", [&] { onboarding->triggerOnboarding(); }},
        {"hideOnboardingPrompt", "OnboardingFlow.cpp", [&] { onboarding->hideOnboardingPrompt(); }},
        {"handleShortcutTransition", "PushToTalkController.cpp",
         [&] { pushToTalk->handleShortcutTransition(ShortcutTransition::released); }},
        {"pendingKeyboardShortcutStartTask", "PushToTalkController.cpp", [&] { (void)pushToTalk->pendingKeyboardShortcutStartTask(); }},
    };
    // Joining inside EXPECT_DEATH keeps the statement synchronous, so the death is observed while
    // the call runs off the bound thread; the pattern needs the call name before "called" and the
    // file after it.
    for (const auto& c : calls) EXPECT_DEATH(std::thread(c.call).join(), std::string(c.name) + " called .*" + c.file) << c.name;
}
#endif
