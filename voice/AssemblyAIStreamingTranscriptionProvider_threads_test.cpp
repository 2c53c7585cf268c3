// The streaming back-end against a loopback server that speaks the service's wire format.

#include <limits>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base/LogCapture.h"
#include "platform/base/Logger.h"
#include "platform/base/OriginOverride.h"
#include "platform/net/URLError.h"
#include "platform/media/MediaAuthorization.h"
#include "platform/media/SimulatedMediaAuthorization.h"
#include "platform/media/SimulatedAudioEngine.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/BlockingQueue.h"
#include "testing/LoopbackWebSocketServer.h"
#include "testing/TaskProbe.h"
#include "voice/AssemblyAIStreamingTranscriptionProvider.h"
#include "voice/MirrinDictationManager.h"

using namespace std::chrono_literals;

using namespace velmo;
using velmo::test::BlockingQueue;
using velmo::test::LoopbackWebSocketServer;
using velmo::test::TaskProbe;
using Step = LoopbackWebSocketServer::Step;
using Frame = LoopbackWebSocketServer::Frame;
using QueryItems = std::vector<std::pair<std::string, std::string>>;
using SessionPointer = std::shared_ptr<MirrinStreamingTranscriptionSession>;

namespace {

// The host that every fixture and dictation run pairs with the loopback server's origin in an
// OriginOverride scope, so the provider's connections for this host reach the test server.
constexpr const char* serviceHost = "streaming.assemblyai.com";
// The default reply the fixture has the server send after each upgrade; open() returns only once
// the session has taken a message like this as its start.
const std::string kBegin = R"({"type":"Begin","id":"session-1","expires_at":1900000000})";
// The Termination message: it delivers the final transcript only while one is awaited, and in the
// dictation run it is the server's answer to "Terminate".
const std::string kTermination = R"({"type":"Termination","audio_duration_seconds":1})";
// Log prefix for a failed session; tests expect exactly one line equal to this prefix followed by
// the reported error text.
const char* kFailureLine = "[AssemblyAI] ❌ Session failed with error: ";
// Log prefix written instead of the failure line when a receive failure while awaiting the final
// transcript is turned into a partial-text delivery.
const char* kWarningLine = "[AssemblyAI] ⚠️ WebSocket error during active session, delivering partial transcript as fallback: ";

// The four query items every upgrade request starts with, in this order; keyterms_prompt and then
// token follow only when configured.
const QueryItems kFixedItems = {
    {"sample_rate", "16000"}, {"encoding", "pcm_s16le"}, {"format_turns", "true"}, {"speech_model", "u3-rt-pro"}};

// Builds a Turn message. With nlohmann's default key ordering, turn("hi", 2, true) dumps as
// {"end_of_turn":true,"transcript":"hi","turn_is_formatted":false,"turn_order":2,"type":"Turn"}.
std::string turn(const std::string& transcript, std::optional<long long> order = std::nullopt, bool endOfTurn = false,
                 bool formatted = false) {
    nlohmann::json message = {{"type", "Turn"}, {"transcript", transcript}, {"end_of_turn", endOfTurn}, {"turn_is_formatted", formatted}};
    // turn_order is written only when given, so an absent order lets tests reach the session's own
    // ordering of unordered turns.
    if (order) message["turn_order"] = *order;
    return message.dump();
}

// An error as the test reads it. It is taken apart on the thread that reports it, so no
// exception object is shared with the test's thread.
struct ReportedError {
    // message holds localizedDescriptionOf and description holds describeException; for decoding
    // failures the description is the message plus " (detail)".
    std::string message, description;
    // True when the reported error is a URL error of kind networkConnectionLost, which the
    // receive-failure test checks for the no-text case.
    bool connectionLost = false;
};

// What a session reports, handed over from its state queue.
struct Recorder {
    // Each callback pushes into its queue, so a test can pop reports in the order the session made
    // them.
    BlockingQueue<std::string> updates;
    BlockingQueue<std::string> finals;
    BlockingQueue<ReportedError> errors;
    // Counts every final delivery, including ones already popped from finals, so a test can prove
    // a transcript was delivered exactly once.
    std::atomic<int> finalCount{0};
};

// For example, split("a=1&b=2", '&') gives {"a=1", "b=2"}; an empty text gives one empty part and
// a trailing separator gives a trailing empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

// A null error maps to "no error", so comparing it with an expected message fails with readable
// output.
std::string messageOf(const std::exception_ptr& error) { return error ? localizedDescriptionOf(error) : "no error"; }

// Renders a connection's frames as comparable strings: text as its payload, every binary frame as
// "<audio>", and a close as "<close N>" (N is 0 when no code came).
std::vector<std::string> framesAsText(const LoopbackWebSocketServer::Connection& connection) {
    std::vector<std::string> texts;
    for (const auto& frame : connection.frames) {
        switch (frame.kind) {
            case Frame::Kind::text:
                texts.push_back(frame.payload);
                break;
            case Frame::Kind::binary:
                texts.push_back("<audio>");
                break;
            case Frame::Kind::close:
                texts.push_back("<close " + std::to_string(frame.closeCode.value_or(0)) + ">");
                break;
            default:
                // Other frame kinds are left out, so the expected sequences list only text, audio
                // and close.
                break;
        }
    }
    return texts;
}

// Defaults are a key of "test-key", no token and no key terms; a test that passes a brace list
// sets all three.
struct Options {
    std::optional<std::string> apiKey = std::string("test-key");
    std::optional<std::string> temporaryToken;
    std::vector<std::string> keyterms;
};

// Each test gets its own virtual main loop, loopback server, origin override and log capture.
// Members are built in declaration order: the server exists before origin reads its origin, and
// the destructor body below runs while all of them are still alive.
class StreamingSessionTest : public testing::Test {
protected:
    VirtualMainLoopScope loopScope;
    VirtualMainLoop& loop = loopScope.loop();
    LoopbackWebSocketServer server;
    OriginOverride::Scope origin{serviceHost, server.origin()};
    LogCapture log;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    // Weak pointers, so the fixture never keeps a session alive, yet can cancel whichever ones are
    // still alive at teardown.
    std::vector<std::weak_ptr<MirrinStreamingTranscriptionSession>> opened;

    StreamingSessionTest() { server.setStepsAfterUpgrade({Step::text(kBegin)}); }

    // Cancels every live session and then waits until the fixture holds the only reference to the
    // recorder, meaning each session's callbacks have been released.
    ~StreamingSessionTest() override {
        for (auto& weak : opened) {
            if (auto session = weak.lock()) session->cancel();
        }
        // Every session holds the recorder through its callbacks until its teardown has run
        // (on the main loop, also for sessions whose opening failed).
        EXPECT_TRUE(loop.runUntil([&] { return recorder.use_count() == 1; }));
        // Drains whatever the teardowns queued, before the loop and server members are destroyed.
        loop.runUntilIdle();
    }

    // The callbacks capture a copy of the recorder pointer rather than the fixture, which is why
    // the destructor can watch its use count to tell when sessions have let go.
    TaskProbe<SessionPointer> start(Options options = {}) {
        AssemblyAIStreamingTranscriptionProvider provider(options.apiKey, options.temporaryToken);
        auto r = recorder;
        auto task = provider.startStreamingSession(
            options.keyterms, [r](const std::string& text) { r->updates.push(text); },
            [r](const std::string& text) {
                // Counted before pushing, so once a test pops a final the count already includes
                // it.
                ++r->finalCount;
                r->finals.push(text);
            },
            [r](std::exception_ptr error) {
                r->errors.push(
                    {localizedDescriptionOf(error), describeException(error), isURLError(error, URLError::networkConnectionLost)});
            });
        return TaskProbe<SessionPointer>(std::move(task));
    }

    // Opens a session and waits until it has begun.
    SessionPointer open(Options options = {}) {
        // Drives the loop until the start task finishes; any error is recorded as a failure with
        // its description.
        auto probe = start(std::move(options));
        EXPECT_TRUE(probe.finish(loop));
        EXPECT_EQ(probe.error(), nullptr) << probe.errorDescription();
        // A failed start yields a null session; callers check it with ASSERT before using it.
        if (!probe.value()) return nullptr;
        // Recorded so the destructor cancels it even if the test does not.
        opened.push_back(*probe.value());
        return *probe.value();
    }

    // Sends server messages on the latest connection.
    void serverSends(std::initializer_list<std::string> messages) {
        std::vector<Step> steps;
        for (const auto& m : messages) steps.push_back(Step::text(m));
        // The steps run in the given order on the newest connection, so a list of turns arrives in
        // that order.
        server.run(steps);
    }

    // A missing report becomes a placeholder string, so the comparison fails visibly instead of
    // reading an empty optional.
    std::string nextUpdate() { return recorder->updates.pop().value_or("<no update>"); }
    std::string nextFinal() { return recorder->finals.pop().value_or("<no final transcript>"); }
    std::string nextError() {
        auto error = recorder->errors.pop();
        return error ? error->message : "<no error>";
    }

    // The state queue registers the 1.4 s deadline asynchronously; advancing before it exists
    // would skip it.
    void waitForPendingTimers(std::size_t count) {
        // Waits until exactly `count` timers are registered; with 0 it confirms the deadline was
        // disarmed.
        ASSERT_TRUE(loop.runUntil([&] { return loop.pendingTimerCount() == count; }));
    }

    // Drives the main loop until the server has seen what `predicate` asks for.
    bool serverSees(const std::function<bool(const std::vector<LoopbackWebSocketServer::Connection>&)>& predicate) {
        return loop.runUntil([&] { return predicate(server.connections()); });
    }

    // Returns an empty connection when none exists yet, so callers can read its fields without
    // checking.
    LoopbackWebSocketServer::Connection lastConnection() const {
        auto connections = server.connections();
        return connections.empty() ? LoopbackWebSocketServer::Connection{} : connections.back();
    }
    // Index of the newest connection, passed to waitForFrames so only that connection's frames are
    // counted.
    std::size_t lastIndex() const { return server.connectionCount() - 1; }
};

}  // namespace

// Each case opens a fresh session, so lastConnection() is that case's handshake. For " Xcode ",
// "", "Xcode" the terms are trimmed, the blank one is dropped and the duplicate is kept, giving
// ["Xcode","Xcode"].
TEST_F(StreamingSessionTest, TheUpgradeRequestCarriesTheQueryItemsInOrderAndTheKeyAsItIs) {
    struct Case {
        const char* name;
        Options options;
        QueryItems extraItems;
        std::optional<std::string> authorization;
    } cases[] = {
        {"key, no key terms", {"key-1", std::nullopt, {}}, {}, "key-1"},
        {"only blank key terms", {"key-1", std::nullopt, {" ", "", "\n\t"}}, {}, "key-1"},
        {"token only", {std::nullopt, "tok+en/=", {}}, {{"token", "tok+en/="}}, std::nullopt},
        {"terms trimmed, blanks dropped, duplicates kept",
         {"key-1", std::nullopt, {" Xcode ", "", "Xcode"}},
         {{"keyterms_prompt", R"(["Xcode","Xcode"])"}},
         "key-1"},
        {"key, token and terms",
         {"Bearer-less key", "t0k", {"Next.js", "Café & co"}},
         {{"keyterms_prompt", R"(["Next.js","Café & co"])"}, {"token", "t0k"}},
         "Bearer-less key"},
        {"terms that are not text are left out", {"key-1", std::nullopt, {"ok", "\xff\xfe"}}, {}, "key-1"},
    };
    for (const auto& c : cases) {
        auto session = open(c.options);
        ASSERT_TRUE(session) << c.name;
        const auto handshake = lastConnection().handshake;
        // The expected list is the fixed items followed by the case's extras, so both the values
        // and the order keyterms_prompt-then-token are checked.
        QueryItems expected = kFixedItems;
        expected.insert(expected.end(), c.extraItems.begin(), c.extraItems.end());
        EXPECT_EQ(handshake.path, "/v3/ws") << c.name;
        EXPECT_EQ(handshake.queryItems, expected) << c.name;
        // Raw, every value holds only unreserved characters and escapes.
        for (const auto& item : split(handshake.query, '&')) {
            // If an item had no '=', find returns npos and npos + 1 wraps to 0, so the whole item
            // is checked.
            const std::string value = item.substr(item.find('=') + 1);
            EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"), std::string::npos)
                << c.name << ": " << item;
        }
        // The key is sent as the Authorization value unchanged; with only a token no such header
        // is expected.
        EXPECT_EQ(handshake.header("Authorization"), c.authorization) << c.name;
        // Cancelled before the next case so the server's newest connection belongs to that case.
        session->cancel();
    }
}

TEST_F(StreamingSessionTest, AKeyHoldingALineBreakIsRefusedBeforeAnythingIsSent) {
    // A key holding CR LF must fail the start with badURL before any connection is made.
    auto probe = start({"key\r\nX-Injected: 1", std::nullopt, {}});
    ASSERT_TRUE(probe.finish(loop));
    EXPECT_TRUE(isURLError(probe.error(), URLError::badURL)) << probe.errorDescription();
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(StreamingSessionTest, NeitherKeyNorTokenFailsTheStart) {
    auto probe = start({std::nullopt, std::nullopt, {}});
    ASSERT_TRUE(probe.finish(loop));
    // Without key or token the start fails with the provider's notConfiguredMessage and the server
    // sees no connection.
    EXPECT_EQ(messageOf(probe.error()), AssemblyAIStreamingTranscriptionProvider::notConfiguredMessage);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(StreamingSessionTest, TurnsWithoutAnOrderTakeTheActiveOneOrOneMoreThanTheLargestStored) {
    auto session = open();
    // Trace: "hel" and "hello" share the active turn; "hello there" ends it and is stored at 0;
    // "next" becomes active at 1 (largest stored + 1); "next one" ends it and is stored at 1.
    serverSends({turn("hel"), turn("hello"), turn("hello there", std::nullopt, true), turn("next"), turn("next one", std::nullopt, true)});
    EXPECT_EQ(nextUpdate(), "hel");
    EXPECT_EQ(nextUpdate(), "hello");  // the same active turn
    EXPECT_EQ(nextUpdate(), "hello there");  // stored at 0
    EXPECT_EQ(nextUpdate(), "hello there next");  // active at 1
    EXPECT_EQ(nextUpdate(), "hello there next one");  // stored at 1, beside 0
}

TEST_F(StreamingSessionTest, TurnOrdersSortTheStoredTurnsAndTheActiveTurnComesLast) {
    auto session = open();
    // Trace: "five" stored at 5 and "two" at 2 sort to "two five"; "six" is active and, when it
    // ends, is stored at 6; "  zero  " at order 0 is trimmed and, being active, still comes last.
    serverSends({turn("five", 5, true), turn("two", 2, true), turn("six"), turn("six!", std::nullopt, true), turn("  zero  ", 0)});
    EXPECT_EQ(nextUpdate(), "five");
    EXPECT_EQ(nextUpdate(), "two five");
    EXPECT_EQ(nextUpdate(), "two five six");
    EXPECT_EQ(nextUpdate(), "two five six!");  // stored at 6, after the largest
    EXPECT_EQ(nextUpdate(), "two five six! zero");  // a lower active order still comes last
}

TEST_F(StreamingSessionTest, TurnsWithoutAnOrderAfterTheLargestPossibleOrderStillComeAfterIt) {
    auto session = open();
    const long long largest = std::numeric_limits<long long>::max();
    // An unordered finished turn after one stored at the largest long long must still sort after
    // it instead of wrapping around to the front.
    serverSends({turn("one", 0, true), turn("two", largest, true), turn("three", std::nullopt, true), turn("four", std::nullopt, true)});
    EXPECT_EQ(nextUpdate(), "one");
    EXPECT_EQ(nextUpdate(), "one two");
    EXPECT_EQ(nextUpdate(), "one two three");
    EXPECT_EQ(nextUpdate(), "one two three four");
}

TEST_F(StreamingSessionTest, AFormattedTurnIsNotReplacedByAnUnformattedOneOfTheSameOrder) {
    struct Case {
        // Cases: formatted then unformatted keeps the formatted text; unformatted then formatted
        // takes the formatted text; two unformatted turns let the later one replace the earlier.
        std::string first, second, composed;
    } cases[] = {
        {turn("Hello, world.", 3, false, true), turn("hello world", 3, true, false), "Hello, world."},
        {turn("hello world", 3, true, false), turn("Hello, world.", 3, true, true), "Hello, world."},
        {turn("hello world", 3, true, false), turn("hello world again", 3, true, false), "hello world again"},
    };
    for (const auto& c : cases) {
        auto session = open();
        serverSends({c.first, c.second});
        // The first message's update is skipped; only the text after the second message is
        // compared.
        nextUpdate();
        EXPECT_EQ(nextUpdate(), c.composed) << c.first << " then " << c.second;
        session->cancel();
    }
}

TEST_F(StreamingSessionTest, AnEmptyFinishedTurnClearsTheActiveTurnAndStoresNothing) {
    auto session = open();
    // "partial" is active at 0; the empty finished turn at 0 clears it without an update, so the
    // next update is "after" alone.
    serverSends({turn("partial", 0), turn("", 0, true), turn("after", 1)});
    EXPECT_EQ(nextUpdate(), "partial");
    EXPECT_EQ(nextUpdate(), "after");  // nothing was reported for the empty turn, and "partial" is gone
}

TEST_F(StreamingSessionTest, BinaryMessagesAreReadAsTextAndUnknownTypesAreIgnored) {
    auto session = open();
    // A SpeechStarted message is ignored, a binary payload that is not text produces nothing, a
    // binary payload holding JSON is decoded as a message, and a Turn with extra members and no
    // order or end flag still updates.
    server.run({Step::text(R"({"type":"SpeechStarted","timestamp":10})"), Step::binary("\xff\xfe not text"),
                Step::binary(turn("from binary", std::nullopt, true)),
                Step::text(R"({"type":"Turn","transcript":"extra members","words":[1,2]})")});
    EXPECT_EQ(nextUpdate(), "from binary");
    EXPECT_EQ(nextUpdate(), "from binary extra members");
    // None of those messages may report an error.
    EXPECT_EQ(recorder->errors.size(), 0u);
}

// The error text comes from "error", else from "message", else a fixed sentence; the type is
// matched regardless of case.
TEST_F(StreamingSessionTest, TheErrorMessageTextComesFromErrorThenMessage) {
    struct Case {
        std::string message, text;
    } cases[] = {
        {R"({"type":"Error","error":"bad key","message":"other"})", "bad key"},
        {R"({"type":"error","message":"only the message"})", "only the message"},
        {R"({"type":"ERROR"})", "AssemblyAI returned an error."},
    };
    for (const auto& c : cases) {
        auto session = open();
        // Cleared per case so the log holds only this case's failure line.
        log.clear();
        serverSends({c.message});
        EXPECT_EQ(nextError(), c.text) << c.message;
        EXPECT_EQ(log.linesStartingWith(kFailureLine), std::vector<std::string>{kFailureLine + c.text}) << c.message;
        session->cancel();
    }
}

// Every case must fail the session with the same generic decoding message, while the description
// names which member or shape was wrong in parentheses.
TEST_F(StreamingSessionTest, MessagesThatDoNotDecodeFailTheSession) {
    const std::string decodingFailed = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
    struct Case {
        std::string message, detail;
    } cases[] = {
        {R"({"transcript":"no type"})", "member \"type\" is missing"},
        {R"({"type":7})", "member \"type\" is not a string"},
        {R"({"type":null})", "member \"type\" is missing"},
        {"not json {", "the message is not JSON"},
        {R"(["Turn"])", "the message is not a JSON object"},
        {R"({"type":"Turn","transcript":5})", "member \"transcript\" is not a string"},
        {R"({"type":"Turn","turn_order":1.5})", "member \"turn_order\" is not an integer that fits"},
        {R"({"type":"Turn","end_of_turn":"yes"})", "member \"end_of_turn\" is not a Bool"},
        {R"({"type":"Error","error":false})", "member \"error\" is not a string"},
    };
    for (const auto& c : cases) {
        auto session = open();
        log.clear();
        serverSends({c.message});
        auto error = recorder->errors.pop();
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->message, decodingFailed) << c.message;
        EXPECT_EQ(error->description, decodingFailed + " (" + c.detail + ")") << c.message;
        EXPECT_EQ(log.linesStartingWith(kFailureLine).size(), 1u) << c.message;
        session->cancel();
    }
}

// A failure before the session began must fail the start task and also reach the error callback
// with the same message, with one failure line in the log.
TEST_F(StreamingSessionTest, AFailureBeforeTheSessionBeganFailsTheStartAndIsReportedToo) {
    struct Case {
        const char* name;
        std::function<void(LoopbackWebSocketServer&)> script;
        std::string message;
    } cases[] = {
        {"error message", [](auto& s) { s.setStepsAfterUpgrade({Step::text(R"({"type":"Error","error":"Invalid API key"})")}); },
         "Invalid API key"},
        {"error, then begin",
         [](auto& s) {
             // The error arrives first, so the Begin sent 0.05 s later must not turn the failed
             // start into a session.
             s.setStepsAfterUpgrade({Step::text(R"({"type":"Error","message":"Too many sessions"})", 0.05s), Step::text(kBegin)});
         },
         "Too many sessions"},
        {"undecodable JSON", [](auto& s) { s.setStepsAfterUpgrade({Step::text("{oops")}); },
         "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
        {"closed before begin", [](auto& s) { s.setStepsAfterUpgrade({Step::close(1008, "policy")}); }, ""},
        {"upgrade refused", [](auto& s) { s.setUpgradeRefusal(401, "unauthorised"); }, ""},  // stays refused: last
    };
    for (const auto& c : cases) {
        // Each case reconfigures the server before starting, so the new connection follows that
        // case's script.
        c.script(server);
        log.clear();
        auto probe = start();
        ASSERT_TRUE(probe.finish(loop)) << c.name;
        ASSERT_NE(probe.error(), nullptr) << c.name;
        auto reported = recorder->errors.pop();
        ASSERT_TRUE(reported) << c.name;
        EXPECT_EQ(reported->message, messageOf(probe.error())) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(messageOf(probe.error()), c.message) << c.name;
        } else {
            // Close and refusal cases carry no service message, so only the URL error kind is
            // checked; either of the two kinds is accepted.
            EXPECT_TRUE(isURLError(probe.error(), URLError::networkConnectionLost) ||
                        isURLError(probe.error(), URLError::badServerResponse))
                << c.name << ": " << probe.errorDescription();
        }
        // The logged text is describeException of the start's error, so the log and the task agree
        // on one failure.
        EXPECT_EQ(log.linesStartingWith(kFailureLine), std::vector<std::string>{kFailureLine + describeException(probe.error())}) << c.name;
    }
}

// Begin may arrive in the upgrade answer's write, after a delay, after an early turn, or be
// replaced by an early Termination or a lower-case type; every case must open.
TEST_F(StreamingSessionTest, TheSessionOpensWhateverMomentBeginArrives) {
    struct Case {
        const char* name;
        std::vector<Step> withUpgradeAnswer, afterUpgrade;
    } cases[] = {
        {"in the same write as the upgrade answer", {Step::text(kBegin)}, {}},
        {"after a delay", {}, {Step::text(kBegin, 0.3s)}},
        {"a turn before begin", {}, {Step::text(turn("early")), Step::text(kBegin, 0.05s)}},
        {"an early termination instead", {}, {Step::text(kTermination)}},
        {"lower-case type", {}, {Step::text(R"({"type":"begin"})")}},
    };
    for (const auto& c : cases) {
        server.setFramesWithUpgradeAnswer(c.withUpgradeAnswer);
        server.setStepsAfterUpgrade(c.afterUpgrade);
        auto session = open();
        ASSERT_TRUE(session) << c.name;
        // Once the session has begun no start timer stays pending.
        EXPECT_EQ(loop.pendingTimerCount(), 0u) << c.name << ": the time-out is disarmed once the session began";
        session->cancel();
    }
    // The turn sent before Begin in the third case is still reported as an update after the
    // session opens; no other case reports one.
    EXPECT_EQ(nextUpdate(), "early");
}

TEST_F(StreamingSessionTest, WaitingForBeginEndsWithAClearErrorAtTheRequestTimeOut) {
    server.setStepsAfterUpgrade({});
    auto probe = start();
    // Waits until the first connection is upgraded, so the wait for Begin has started before
    // virtual time moves.
    ASSERT_TRUE(serverSees([](const auto& c) { return !c.empty() && c[0].upgraded; }));
    // Just short of 60 s, then the loop runs for up to 0.2 s with no condition, letting anything
    // due act; the start must still be pending.
    loop.advance(59.9s);
    loop.runUntil([] { return false; }, 0.2s);
    EXPECT_FALSE(probe.done());
    // The extra 0.1 s reaches 60 s, where the start must fail with the time-out message.
    loop.advance(0.1s);
    ASSERT_TRUE(probe.finish(loop));
    const std::string expected = "AssemblyAI did not confirm the session within 60 seconds.";
    EXPECT_EQ(messageOf(probe.error()), expected);
    EXPECT_EQ(nextError(), expected);
    EXPECT_TRUE(log.contains(kFailureLine + expected));
    // Nobody holds the failed session: its teardown closes the connection.
    EXPECT_TRUE(serverSees([](const auto& c) { return c[0].clientCloseCode() == WebSocketCloseCode::goingAway; }));
}

TEST_F(StreamingSessionTest, WithoutAFinishedTurnTheDeadlineDeliversTheComposedTextAfterExactlyOnePointFourSeconds) {
    auto session = open();
    // "Hello" is stored at 0 and "wor" is active at 1, so the composed text is "Hello wor".
    serverSends({turn("Hello", 0, true), turn("wor", 1)});
    nextUpdate();
    EXPECT_EQ(nextUpdate(), "Hello wor");
    session->requestFinalTranscript();
    // Waits for the deadline timer to exist before advancing virtual time, as explained above.
    waitForPendingTimers(1);
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::jsonType("ForceEndpoint"), 1, lastIndex()));
    // At 1.39 s and after a short run of the loop nothing may have been delivered; the further
    // 0.01 s reaches exactly 1.40 s.
    loop.advance(1.39s);
    loop.runUntil([] { return false; }, 0.2s);
    EXPECT_EQ(recorder->finals.size(), 0u);
    loop.advance(0.01s);
    EXPECT_EQ(nextFinal(), "Hello wor");
    // Delivery is followed by a "Terminate" frame; the connection carries only the two control
    // frames, since no audio was appended.
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::jsonType("Terminate"), 1, lastIndex()));
    EXPECT_EQ(framesAsText(lastConnection()), (std::vector<std::string>{R"({"type":"ForceEndpoint"})", R"({"type":"Terminate"})"}));

    // Turns after delivery still update; the final transcript is not delivered again.
    serverSends({turn("world.", 1, true), turn("more", 2, true)});
    EXPECT_EQ(nextUpdate(), "Hello world.");
    EXPECT_EQ(nextUpdate(), "Hello world. more");
    // The later finished turns did not deliver a second final transcript.
    EXPECT_EQ(recorder->finalCount.load(), 1);
}

TEST_F(StreamingSessionTest, WithNothingSaidTheDeadlineDeliversAnEmptyTranscript) {
    auto session = open();
    session->requestFinalTranscript();
    waitForPendingTimers(1);
    // With no turns at all the deadline delivers an empty string.
    loop.advance(1.4s);
    EXPECT_EQ(nextFinal(), "");
}

TEST_F(StreamingSessionTest, AFinishedTurnWhileAwaitingDeliversAtOnceAndDisarmsTheDeadline) {
    // The server answers each ForceEndpoint with a finished, formatted turn, so the final arrives
    // before the deadline.
    server.addReply(LoopbackWebSocketServer::jsonType("ForceEndpoint"), {Step::text(turn("Hello world.", 0, true, true))});
    auto session = open();
    serverSends({turn("hello wor", 0)});
    EXPECT_EQ(nextUpdate(), "hello wor");
    session->requestFinalTranscript();
    // The final is delivered at once, followed by the update for the same text.
    EXPECT_EQ(nextFinal(), "Hello world.");
    EXPECT_EQ(nextUpdate(), "Hello world.");
    // The deadline is gone; advancing 3 s must not deliver a second final.
    waitForPendingTimers(0);
    loop.advance(3s);
    loop.runUntil([] { return false; }, 0.1s);
    EXPECT_EQ(recorder->finalCount.load(), 1);

    // A second request arms nothing but still asks for an endpoint.
    session->requestFinalTranscript();
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::jsonType("ForceEndpoint"), 2, lastIndex()));
    loop.runUntil([] { return false; }, 0.1s);
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
    // The first delivery sent "Terminate"; the second request sends another ForceEndpoint after it
    // and arms no timer.
    EXPECT_EQ(framesAsText(lastConnection()),
              (std::vector<std::string>{R"({"type":"ForceEndpoint"})", R"({"type":"Terminate"})", R"({"type":"ForceEndpoint"})"}));
}

TEST_F(StreamingSessionTest, TerminationDeliversOnlyWhileTheFinalTranscriptIsAwaited) {
    auto session = open();
    // Termination before any request is ignored: the session keeps going, and "sentinel" at order
    // 0 replaces the active "still speaking".
    serverSends({turn("still speaking", 0), kTermination, turn("sentinel", 0)});
    EXPECT_EQ(nextUpdate(), "still speaking");
    EXPECT_EQ(nextUpdate(), "sentinel");
    EXPECT_EQ(recorder->finalCount.load(), 0);

    session->requestFinalTranscript();
    waitForPendingTimers(1);
    // Once the final is awaited, Termination delivers the composed text and disarms the deadline.
    serverSends({kTermination});
    EXPECT_EQ(nextFinal(), "sentinel");
    waitForPendingTimers(0);
}

TEST_F(StreamingSessionTest, AReceiveFailureWhileAwaitingDeliversThePartialTextInsteadOfAnError) {
    // When the connection fails while the final is awaited, partial text is delivered as the final
    // transcript; with no text the failure is reported as a lost connection.
    struct Case {
        const char* name;
        std::vector<std::string> turns;
        Step ending;
        bool delivers;
    } cases[] = {
        {"partial text, dropped connection", {turn("half a sent", 0)}, Step::drop(), true},
        {"partial text, closed by the server", {turn("half a sent", 0)}, Step::close(1011, "internal"), true},
        {"no text, dropped connection", {}, Step::drop(), false},
    };
    for (const auto& c : cases) {
        auto session = open();
        for (const auto& t : c.turns) {
            serverSends({t});
            nextUpdate();
        }
        session->requestFinalTranscript();
        waitForPendingTimers(1);
        // Cleared after setup so only the lines caused by the ending are counted.
        log.clear();
        server.run({c.ending});
        std::string description;
        if (c.delivers) {
            EXPECT_EQ(nextFinal(), "half a sent") << c.name;
            waitForPendingTimers(0);
        } else {
            auto error = recorder->errors.pop();
            ASSERT_TRUE(error) << c.name;
            description = error->description;
            EXPECT_TRUE(error->connectionLost) << description;
        }
        // Whatever else fails on the dead connection afterwards ("Terminate", the cancellation,
        // the deadline) is the same failure and is not reported again.
        session->cancel();
        // Then virtual time passes the 1.4 s deadline to show that no late delivery or error
        // follows.
        waitForPendingTimers(0);
        loop.advance(2s);
        loop.runUntil([] { return false; }, 0.2s);
        if (c.delivers) {
            // A delivery logs one warning and no failure line; a plain failure logs one failure
            // line equal to its description and no warning.
            EXPECT_EQ(log.linesStartingWith(kWarningLine).size(), 1u) << c.name;
            EXPECT_TRUE(log.linesStartingWith(kFailureLine).empty()) << c.name;
            EXPECT_EQ(recorder->errors.size(), 0u) << c.name;
        } else {
            EXPECT_EQ(log.linesStartingWith(kFailureLine), std::vector<std::string>{kFailureLine + description}) << c.name;
            EXPECT_TRUE(log.linesStartingWith(kWarningLine).empty()) << c.name;
            EXPECT_EQ(recorder->errors.size(), 0u) << c.name;
        }
        EXPECT_EQ(recorder->finalCount.load(), c.delivers ? 1 : 0) << c.name;
        // Reset so the next case starts counting finals from zero.
        recorder->finalCount = 0;
    }
}

TEST_F(StreamingSessionTest, CancelSendsTerminateAndClosesWithGoingAway) {
    auto session = open();
    session->cancel();
    // Waits on the server side until the client's close frame has arrived.
    ASSERT_TRUE(server.waitUntil([](const auto& c) { return c[0].clientCloseCode().has_value(); }));
    // Cancel sends "Terminate" and then a close with code 1001.
    EXPECT_EQ(framesAsText(lastConnection()), (std::vector<std::string>{R"({"type":"Terminate"})", "<close 1001>"}));
    // Cancelling again, or after the connection is gone, is harmless.
    session->cancel();
    session->requestFinalTranscript();
    session->appendAudioBuffer(nullptr);
}

TEST_F(StreamingSessionTest, LettingGoOfTheSessionEndsTheConnection) {
    auto session = open();
    std::weak_ptr<MirrinStreamingTranscriptionSession> weak = session;
    session.reset();
    // Clearing the weak list keeps the destructor from touching this session.
    opened.clear();
    // Releasing the last owner destroys the session, and its teardown closes the connection.
    ASSERT_TRUE(loop.runUntil([&] { return weak.expired(); }));
    ASSERT_TRUE(serverSees([](const auto& c) { return c[0].clientCloseCode().has_value(); }));
    // Turns sent after teardown reach no callback.
    serverSends({turn("nobody listens")});
    loop.runUntil([] { return false; }, 0.1s);
    EXPECT_EQ(recorder->updates.size(), 0u);
}

namespace {

// Total bytes the kernel may buffer on both ends of a loopback connection, at most.
std::size_t socketBufferLimit() {
    auto largest = [](const char* path) -> std::size_t {
        std::size_t low = 0, initial = 0, high = 0;
        std::ifstream(path) >> low >> initial >> high;
        return high;
    };
    return std::max<std::size_t>(16u << 20, largest("/proc/sys/net/ipv4/tcp_wmem") + largest("/proc/sys/net/ipv4/tcp_rmem"));
}

// A mono 16 kHz float buffer holding a repeating ramp of i % 64 / 640, so values run from 0 up to
// 63/640, about 0.098.
std::shared_ptr<const AudioPCMBuffer> silence16k(std::uint32_t frames) {
    auto buffer = AudioPCMBuffer::make(AudioFormat::float32Planar(16000, 1), frames);
    for (std::uint32_t i = 0; i < frames; ++i) buffer->floatChannelData(0)[i] = float(i % 64) / 640.0f;
    buffer->setFrameLength(frames);
    return buffer;
}

}  // namespace

TEST_F(StreamingSessionTest, AppendingAudioOnlyQueuesItWhileTheServerReadsNothing) {
    auto session = open();
    server.setReadsStalled(true);
    // More audio than every socket buffer between the two ends can hold: were the tap thread
    // writing to the network itself, it could not get through it before reads resume.
    const std::uint32_t framesPerBuffer = 160000;  // 10 s, 320,000 bytes on the wire
    const auto buffer = silence16k(framesPerBuffer);
    // With the 16 MiB floor: 16,777,216 / 320,000 = 52, plus 8, gives 60 buffers.
    const std::size_t bufferCount = socketBufferLimit() / (2 * framesPerBuffer) + 8;
    std::atomic<bool> appended{false};
    // The tap thread must finish every append while the server reads nothing; join returns only if
    // appending never blocks on the network.
    std::thread tap([&] {
        for (std::size_t i = 0; i < bufferCount; ++i) session->appendAudioBuffer(buffer);
        appended = true;
    });
    tap.join();
    EXPECT_TRUE(appended.load());
    session->requestFinalTranscript();

    server.setReadsStalled(false);
    // Resumes reads so the queued audio and the ForceEndpoint can reach the server.
    server.run({Step::resumeReads()});
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::jsonType("ForceEndpoint"), 1, lastIndex(), 60s));
    auto frames = lastConnection().frames;
    std::size_t binary = 0, bytes = 0;
    for (const auto& frame : frames) {
        if (frame.kind != Frame::Kind::binary) continue;
        ++binary;
        bytes += frame.payload.size();
    }
    // Every appended buffer must arrive as its own binary frame.
    EXPECT_EQ(binary, bufferCount);  // one frame per buffer, in order, before the control frame
    // Allows up to 2 × 1024 bytes less than the full amount of audio.
    EXPECT_GE(bytes, bufferCount * 2 * framesPerBuffer - 2 * 1024);
    // The ForceEndpoint frame comes after all audio.
    EXPECT_EQ(frames.back().payload, R"({"type":"ForceEndpoint"})");
}

// The first pass cancels inside the final-transcript callback; the second cancels afterwards from
// the test thread. In both, the ending frames must be ForceEndpoint, Terminate and a close with
// code 1001.
TEST_F(StreamingSessionTest, AnOwnerThatCancelsAsSoonAsTheFinalTranscriptIsInStillHasItsTerminateSent) {
    server.addReply(LoopbackWebSocketServer::jsonType("ForceEndpoint"), {Step::text(turn("Hello world.", 0, true, true))});
    // Within the callback, before the session has queued "Terminate"; or from another thread
    // once the transcript is in, as the dictation manager does.
    for (const bool cancelInTheCallback : {true, false}) {
        // Shared slot the callback reads to reach the session, filled only after the start returns
        // it.
        auto slot = std::make_shared<std::weak_ptr<MirrinStreamingTranscriptionSession>>();
        auto finals = std::make_shared<BlockingQueue<std::string>>();
        AssemblyAIStreamingTranscriptionProvider provider("test-key", std::nullopt);
        TaskProbe<SessionPointer> probe(provider.startStreamingSession(
            {}, [](const std::string&) {},
            [slot, finals, cancelInTheCallback](const std::string& text) {
                // Only the first pass cancels here; the second leaves cancelling to the test
                // thread.
                if (auto session = cancelInTheCallback ? slot->lock() : nullptr) session->cancel();
                finals->push(text);
            },
            [](std::exception_ptr) {}));
        ASSERT_TRUE(probe.finish(loop));
        ASSERT_TRUE(probe.value());
        auto session = *probe.value();
        *slot = session;
        session->appendAudioBuffer(silence16k(3200));
        session->requestFinalTranscript();
        ASSERT_EQ(finals->pop(), std::optional<std::string>("Hello world.")) << cancelInTheCallback;
        session->cancel();
        // Dropping the last owner right after cancelling must not lose the queued "Terminate".
        session.reset();  // let go at once, as the dictation manager does

        ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::closeFrame(), 1, lastIndex()));
        const auto frames = framesAsText(lastConnection());
        // Skips the leading audio frames; at least one must exist, and everything after them is
        // the ending.
        const auto afterAudio = std::find_if(frames.begin(), frames.end(), [](const std::string& f) { return f != "<audio>"; });
        EXPECT_NE(afterAudio, frames.begin());
        const std::vector<std::string> ending(afterAudio, frames.end());
        EXPECT_EQ(ending, (std::vector<std::string>{R"({"type":"ForceEndpoint"})", R"({"type":"Terminate"})", "<close 1001>"}))
            << cancelInTheCallback;
    }
}

// --- the subsystem: the dictation manager driving the streaming back-end ---

namespace {

// Cuts a sine of amplitude 0.5, equal on all channels, into buffers of 1024 frames; for 1 s at 48
// kHz that is 47 buffers, the last holding 48,000 − 46 × 1024 = 896 frames.
std::vector<std::shared_ptr<const AudioPCMBuffer>> toneBuffers(double frequency, double seconds, double rate, std::uint32_t channels) {
    std::vector<std::shared_ptr<const AudioPCMBuffer>> buffers;
    const auto total = static_cast<std::uint32_t>(seconds * rate);
    for (std::uint32_t start = 0; start < total; start += 1024) {
        const std::uint32_t frames = std::min<std::uint32_t>(1024, total - start);
        auto buffer = AudioPCMBuffer::make(AudioFormat::float32Planar(rate, channels), 1024);
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::uint32_t i = 0; i < frames; ++i)
                buffer->floatChannelData(c)[i] = float(0.5 * std::sin(2 * M_PI * frequency * (start + i) / rate));
        buffer->setFrameLength(frames);
        buffers.push_back(buffer);
    }
    return buffers;
}

// The frequency (1 Hz steps, 50 Hz to 4 kHz) with the most energy in 16 kHz samples.
int spectralPeak(const std::vector<std::int16_t>& samples) {
    int best = 0;
    double bestPower = -1;
    for (int f = 50; f <= 4000; ++f) {
        // Goertzel filter at f.
        const double w = 2 * M_PI * f / 16000.0, coefficient = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (auto sample : samples) {
            const double s0 = sample + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // Squared magnitude of the Goertzel result at frequency f, computed from the last two
        // filter states.
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

// One chord-started dictation over the loopback service. With `serverClosesAfterTermination`
// the service ends the connection itself right after answering "Terminate", before the
// manager has even seen the final transcript.
void runStreamingDictation(bool serverClosesAfterTermination) {
    VirtualMainLoopScope loopScope;
    auto& loop = loopScope.loop();
    LoopbackWebSocketServer server;
    OriginOverride::Scope origin(serviceHost, server.origin());
    server.setStepsAfterUpgrade({Step::text(kBegin)});
    // ForceEndpoint is answered with a finished turn; "Terminate" is answered with Termination
    // and, in the second mode, a server close with code 1000.
    server.addReply(LoopbackWebSocketServer::jsonType("ForceEndpoint"), {Step::text(turn("Hello world.", 0, true, true))});
    std::vector<Step> onTerminate = {Step::text(kTermination)};
    if (serverClosesAfterTermination) onTerminate.push_back(Step::close(1000));
    server.addReply(LoopbackWebSocketServer::jsonType("Terminate"), onTerminate, true);
    LogCapture log;

    auto engine = std::make_shared<SimulatedAudioEngine>(AudioFormat::float32Planar(48000, 2));
    MirrinDictationManager::Dependencies dependencies;
    dependencies.transcriptionProvider = std::make_unique<AssemblyAIStreamingTranscriptionProvider>("test-key", std::nullopt);
    dependencies.audioEngine = engine;
    dependencies.authorization = std::make_shared<SimulatedMediaAuthorization>();
    auto manager = MirrinDictationManager::create(std::move(dependencies));
    auto submitted = std::make_shared<std::vector<std::string>>();

    auto start = startTask([manager, submitted]() -> Task<void> {
        auto starting = manager->startPushToTalkFromKeyboardShortcut(
            "", [](const std::string&) {}, [submitted](const std::string& text) { submitted->push_back(text); });
        co_await starting;
    });
    ASSERT_TRUE(loop.runUntil([&] { return start.isDone(); }));
    // The push-to-talk start must have opened the session and be recording.
    ASSERT_TRUE(*manager->isRecordingFromKeyboardShortcut());
    ASSERT_EQ(server.connectionCount(), 1u);
    const auto handshake = server.connections()[0].handshake;
    EXPECT_EQ(handshake.header("Authorization"), std::optional<std::string>("test-key"));
    // The four fixed items plus the key terms the manager passes, as the fifth item.
    ASSERT_EQ(handshake.queryItems.size(), 5u);
    EXPECT_EQ(handshake.queryItems[4],
              (std::pair<std::string, std::string>("keyterms_prompt", R"(["tinkerloom","Korvale","Codex","Claude","Anthropic","OpenAI",)"
                                                                      R"("SwiftUI","Xcode","Vercel","Next.js","localhost"])")));

    // One second of 440 Hz stereo at 48 kHz goes to the tap; the service must receive it as 16 kHz
    // mono.
    engine->deliver(toneBuffers(440, 1.0, 48000, 2));
    ASSERT_TRUE(engine->waitUntilDelivered());
    manager->stopPushToTalk(MirrinDictationStartSource::keyboardShortcut);
    // Stopping requests the final transcript, so the manager is finalizing until it arrives.
    EXPECT_TRUE(*manager->isFinalizingTranscript());

    if (serverClosesAfterTermination) {
        // The service has ended the connection before the manager hears of the transcript.
        ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::jsonType("Terminate")));
        // In that mode the service's close has arrived before the manager is driven to hear of the
        // transcript.
        ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::closeFrame()));
    }
    // Otherwise the manager cancels the session the moment the final transcript reaches the main
    // thread, and its close must not overtake the "Terminate" sent with that transcript.
    ASSERT_TRUE(loop.runUntil([&] { return !submitted->empty(); }));
    EXPECT_EQ(*submitted, std::vector<std::string>{"Hello world."});
    EXPECT_FALSE(manager->isDictationBusy());
    // The connection is over once its closing handshake is (whoever began it).
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::closeFrame()));
    // Gives late reports from the closed connection a chance to run, then passes every deadline,
    // so no second submission or error can appear.
    loop.runUntil([] { return false; }, 0.3s);  // the closed connection's late reports
    loop.advance(5s);  // past every fallback
    loop.runUntilIdle();
    EXPECT_EQ(*submitted, std::vector<std::string>{"Hello world."});
    // No error message may remain and no failure line with that prefix may be logged.
    EXPECT_EQ(*manager->lastErrorMessage(), std::nullopt);
    EXPECT_TRUE(log.linesStartingWith("❌ Mirrin").empty());

    // Decodes each binary frame as little-endian 16-bit samples and records the first
    // ForceEndpoint, Terminate and close frames.
    const auto connection = server.connections()[0];
    std::vector<std::int16_t> samples;
    std::size_t audioFrames = 0, lastAudio = 0;
    std::optional<std::size_t> forceEndpoint, terminate, close;
    for (std::size_t i = 0; i < connection.frames.size(); ++i) {
        const auto& frame = connection.frames[i];
        if (frame.kind == Frame::Kind::binary) {
            ++audioFrames;
            lastAudio = i;
            for (std::size_t b = 0; b + 1 < frame.payload.size(); b += 2)
                samples.push_back(std::int16_t(std::uint8_t(frame.payload[b]) | (std::uint8_t(frame.payload[b + 1]) << 8)));
        } else if (!forceEndpoint && LoopbackWebSocketServer::jsonType("ForceEndpoint")(frame)) {
            forceEndpoint = i;
        } else if (!terminate && LoopbackWebSocketServer::jsonType("Terminate")(frame)) {
            terminate = i;
        } else if (!close && frame.kind == Frame::Kind::close) {
            close = i;
        }
    }
    // The 47 tap buffers give at least 46 audio frames.
    EXPECT_GE(audioFrames, 46u);  // one frame per tap buffer (the first may come out empty)
    // 1 s at 16 kHz, all of it: what the resampler held back went out before "ForceEndpoint".
    EXPECT_EQ(samples.size(), 16000u);
    EXPECT_EQ(spectralPeak(samples), 440);
    ASSERT_TRUE(forceEndpoint && terminate && close);
    // Audio, ForceEndpoint, Terminate and the close must arrive in that order.
    EXPECT_LT(lastAudio, *forceEndpoint);
    EXPECT_LT(*forceEndpoint, *terminate);
    EXPECT_LT(*terminate, *close);
    // The manager's cancellation closes with "going away"; a service that closed first was
    // answered with its own code.
    EXPECT_EQ(connection.frames[*close].closeCode,
              std::optional<std::uint16_t>(serverClosesAfterTermination ? 1000 : WebSocketCloseCode::goingAway));

    // Releasing the manager and draining the loop lets its teardown run before the scope ends.
    manager.reset();
    loop.runUntilIdle();
}

}  // namespace

// The manager cancels on the final transcript; no server close.
TEST(StreamingDictation, OneSecondOfToneIsStreamedAndTheFinishedTurnIsSubmittedOnce) { runStreamingDictation(false); }

// The service closes right after Termination.
TEST(StreamingDictation, TheServiceClosingAfterTerminationLeavesNoErrorMessage) { runStreamingDictation(true); }
