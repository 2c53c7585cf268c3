/*
 * Exercises WebSocketSession and WebSocketTask end to end against LoopbackWebSocketServer
 * instances: what the upgrade request carries, framing at every length boundary, ordering of sends
 * and receives, cancel and invalidation, opening failures, the callback thread, back-pressure when
 * the server stops reading, and TLS verification. The fixture builds a server, an OriginOverride
 * scope that sends the service host to that server, and a session, in that order. Members are
 * destroyed in reverse, so the session goes first while the override and server still exist.
 * Completions are asynchronous, so the helpers push them onto BlockingQueues and the test thread
 * pops them with a timeout.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/base/OriginOverride.h"
#include "platform/base/URLComponents.h"
#include "platform/net/WebSocketTask.h"
#include "testing/BlockingQueue.h"
#include "testing/LoopbackWebSocketServer.h"

using namespace std::chrono_literals;

using namespace velmo;
using velmo::test::BlockingQueue;
using velmo::test::LoopbackWebSocketServer;
using Step = LoopbackWebSocketServer::Step;
using Frame = LoopbackWebSocketServer::Frame;

namespace {

// The host the clients name. The fixture's override sends it to the loopback server, so it only
// has to appear in the URL.
constexpr const char* serviceHost = "streaming.example.test";
// A "wss" URL even though the fixture server is not TLS. The overriding origin brings its own
// scheme, host and port, so this URL reaches the plain server in the clear and the TLS server over
// TLS.
const std::string serviceURL = std::string("wss://") + serviceHost + "/v3/ws";

// Both arguments of a ReceiveCompletion. A default-constructed value, with no message and no
// error, is what receiveOne returns when nothing arrives.
struct Received {
    std::optional<WebSocketMessage> message;
    std::exception_ptr error;
};

// Hands the task's next message (or error) to the test thread.
Received receiveOne(WebSocketTask& task, Seconds timeout = 10s) {
    // Shared with the completion, so a completion that fires after the pop has timed out and this
    // function has returned still pushes into a live queue.
    auto queue = std::make_shared<BlockingQueue<Received>>();
    task.receive([queue](std::optional<WebSocketMessage> message, std::exception_ptr error) { queue->push({std::move(message), error}); });
    auto result = queue->pop(timeout);
    if (!result) ADD_FAILURE() << "no receive completion";
    // On timeout the failure is already recorded; the empty Received makes text() print "<error:
    // none>" and makes failsWith report "no error".
    return result.value_or(Received{});
}

// Sends and waits for the completion; a missing completion fails the test.
std::exception_ptr sendOne(WebSocketTask& task, WebSocketMessage message) {
    // Shared for the same reason as in receiveOne: a late completion must still find the queue
    // alive.
    auto queue = std::make_shared<BlockingQueue<std::exception_ptr>>();
    task.send(std::move(message), [queue](std::exception_ptr error) { queue->push(error); });
    auto result = queue->pop();
    if (!result) {
        ADD_FAILURE() << "no send completion";
        // A non-null error, so callers that expect nullptr fail as well and failsWith does not
        // mistake the timeout for a URLError.
        return std::make_exception_ptr(std::runtime_error("no send completion"));
    }
    return *result;
}

// Flattens a Received into one comparable string: the text of a text message, "<binary>" for a
// binary one, or the error's description. A mismatch then shows the error inside the assertion
// output.
std::string text(const Received& r) {
    if (r.message) return r.message->isText() ? r.message->data : "<binary>";
    return "<error: " + (r.error ? describeException(r.error) : std::string("none")) + ">";
}

// An AssertionResult rather than a bool, so a failure names the expected code and the error
// actually seen.
testing::AssertionResult failsWith(const std::exception_ptr& error, URLError::Code code) {
    if (isURLError(error, code)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected code " << code << ", got " << (error ? describeException(error) : "no error");
}

// Enough 1 MiB messages to overfill the kernel's socket buffers on both ends, whatever this
// machine's limits are.
int messagesBeyondSocketBuffers() {
    // Each file holds three numbers (minimum, default, maximum); only the maximum is used. If the
    // file cannot be read, the extraction fails and all three stay 0.
    auto largest = [](const char* path) -> long {
        long low = 0, initial = 0, high = 0;
        std::ifstream(path) >> low >> initial >> high;
        return high;
    };
    // The largest send buffer plus the largest receive buffer, in bytes, so that both ends'
    // buffers are counted.
    long buffered = largest("/proc/sys/net/ipv4/tcp_wmem") + largest("/proc/sys/net/ipv4/tcp_rmem");
    // At least 16 MiB, in whole MiB, plus 8 spare messages. For example, a 4 MiB send maximum plus
    // a 6 MiB receive maximum gives 10 MiB, which is raised to 16, so 24 messages; 32 MiB plus 32
    // MiB gives 64 + 8 = 72.
    return static_cast<int>(std::max(16L << 20, buffered) >> 20) + 8;
}

// The member order matters. The scope reads server.origin(), so it must come after the server. The
// session is built last, so it is destroyed first, while its connections can still reach a live
// server.
class WebSocketTaskTest : public testing::Test {
protected:
    LoopbackWebSocketServer server;
    OriginOverride::Scope scope{serviceHost, server.origin()};
    WebSocketSession session;

    // Opens the task and returns without waiting for the connection; sends made right away queue
    // until it opens.
    std::shared_ptr<WebSocketTask> open(const std::string& url = serviceURL) {
        auto task = session.webSocketTask(URLRequest(url));
        task->resume();
        return task;
    }
};

}  // namespace

// The query items hold quotes, brackets, spaces, '+', '&', '=', '/', '?' and '#'. They must reach
// the server percent-encoded and decode back to the same pairs.
TEST_F(WebSocketTaskTest, TheServerSeesTheQueryItemsAndHeaderFieldsOfTheRequest) {
    auto components = URLComponents::fromString(serviceURL);
    ASSERT_TRUE(components);
    std::vector<URLQueryItem> items = {
        {"sample_rate", "16000"},
        {"keyterms_prompt", R"(["Xcode","C++ & co"])"},
        {"token", "tok+en=/?&#"},
    };
    components->setQueryItems(items);
    URLRequest request(*components->url());
    request.setValue("key-123", "Authorization");
    request.setValue("first", "X-Extra");
    // Header names are matched without regard to case, so this replaces "first", and the server
    // sees only "second".
    request.setValue("second", "x-extra");  // replaces, whatever the case
    auto task = session.webSocketTask(request);
    EXPECT_EQ(task->originalRequest().url, *components->url());
    task->resume();
    // Waiting for the sent frame means the handshake has been recorded before the connection list
    // is read.
    EXPECT_EQ(sendOne(*task, WebSocketMessage::text("hello")), nullptr);
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::anyText()));

    auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    const auto& handshake = connections[0].handshake;
    EXPECT_EQ(handshake.method, "GET");
    EXPECT_EQ(handshake.path, "/v3/ws");
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& item : items) expected.emplace_back(item.name, *item.value);
    EXPECT_EQ(handshake.queryItems, expected);
    // None of these characters may appear raw in the query the server received.
    EXPECT_EQ(handshake.query.find_first_of("\"[]+ #/?"), std::string::npos) << handshake.query;
    EXPECT_EQ(handshake.header("Authorization"), std::optional<std::string>("key-123"));
    EXPECT_EQ(handshake.header("X-Extra"), std::optional<std::string>("second"));
    // The Host header names the loopback origin rather than serviceHost, which shows that the URL
    // is rewritten when the task connects.
    EXPECT_EQ(handshake.header("Host"), std::optional<std::string>("127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(handshake.header("Sec-WebSocket-Version"), std::optional<std::string>("13"));
    EXPECT_EQ(connections[0].texts(), std::vector<std::string>{"hello"});
    // The session would keep the task running after the handle is dropped, so each test cancels it
    // explicitly.
    task->cancel(WebSocketCloseCode::normalClosure);
}

// The sizes straddle each frame-length encoding: 125 and 126 bytes, and 65535 and 65536 bytes.
// Empty messages of both kinds are included.
TEST_F(WebSocketTaskTest, TextAndBinaryMessagesOfEverySizeTravelBothWays) {
    // The server echoes every message back with its kind.
    server.addReply([](const Frame& f) { return f.isData(); }, LoopbackWebSocketServer::Responder([](const Frame& f) {
                        return std::vector<Step>{f.kind == Frame::Kind::text ? Step::text(f.payload) : Step::binary(f.payload)};
                    }));
    auto task = open();
    std::string allBytes;
    // A binary payload holding every byte value once, including NUL and bytes that are not valid
    // UTF-8.
    for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
    std::vector<WebSocketMessage> messages = {
        WebSocketMessage::text(""),
        WebSocketMessage::text(R"({"type":"ForceEndpoint"})"),
        WebSocketMessage::text("caf\xc3\xa9 \xf0\x9f\x8e\x99"),
        WebSocketMessage::binary(allBytes),
        WebSocketMessage::binary(std::string(125, 'a')),  // the longest one-byte length
        WebSocketMessage::binary(std::string(126, 'b')),  // two-byte lengths from here
        WebSocketMessage::binary(std::string(65535, 'c')),
        WebSocketMessage::binary(std::string(65536, 'd')),  // eight-byte lengths from here
        WebSocketMessage::text(std::string(300000, 'e')),
        WebSocketMessage::binary(""),
    };
    // Every message is sent before any receive is made; the task must hold the echoes until they
    // are asked for.
    for (const auto& message : messages) EXPECT_EQ(sendOne(*task, message), nullptr);
    for (const auto& message : messages) {
        auto received = receiveOne(*task);
        ASSERT_TRUE(received.message.has_value()) << describeException(received.error);
        EXPECT_EQ(received.message->kind, message.kind);
        EXPECT_EQ(received.message->data.size(), message.data.size());
        EXPECT_TRUE(received.message->data == message.data);
    }
    auto frames = server.connections()[0].dataFrames();
    ASSERT_EQ(frames.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(frames[i].kind == Frame::Kind::text, messages[i].isText()) << i;
        EXPECT_TRUE(frames[i].payload == messages[i].data) << i;
        EXPECT_EQ(frames[i].fragments, 1u) << i;  // each message is one frame
    }
    task->cancel(WebSocketCloseCode::normalClosure);
}

// The server writes the 101 answer and two frames in one write, so bytes read past the end of the
// handshake must be kept as messages and not dropped.
TEST_F(WebSocketTaskTest, FramesSentInTheSameWriteAsTheUpgradeAnswerAreNotLost) {
    server.setFramesWithUpgradeAnswer({Step::text(R"({"type":"Begin","id":"s1"})"), Step::binary("\x01\x02")});
    server.setStepsAfterUpgrade({Step::text(R"({"type":"Turn"})")});
    // In one pass a receiver is already waiting before resume; in the other the first receive
    // comes after resume.
    for (bool receiveFirst : {true, false}) {
        auto task = session.webSocketTask(URLRequest(serviceURL));
        auto queue = std::make_shared<BlockingQueue<Received>>();
        auto push = [queue](std::optional<WebSocketMessage> m, std::exception_ptr e) { queue->push({std::move(m), e}); };
        if (receiveFirst) task->receive(push);
        task->resume();
        if (!receiveFirst) task->receive(push);
        // Three receivers in total, served in the order they were registered: Begin, then the
        // bytes, then Turn.
        task->receive(push);
        task->receive(push);
        auto begin = queue->pop();
        auto bytes = queue->pop();
        auto turn = queue->pop();
        ASSERT_TRUE(begin && bytes && turn) << receiveFirst;
        EXPECT_EQ(text(*begin), R"({"type":"Begin","id":"s1"})");
        ASSERT_TRUE(bytes->message);
        EXPECT_EQ(*bytes->message, WebSocketMessage::binary("\x01\x02"));
        EXPECT_EQ(text(*turn), R"({"type":"Turn"})");
        task->cancel(WebSocketCloseCode::normalClosure);
    }
}

// The codes include 4000, from the range reserved for private use, to show that the code and
// reason are passed through unchanged.
TEST_F(WebSocketTaskTest, CancelSendsItsCloseCodeAndEndsTheTask) {
    struct Case {
        std::uint16_t code;
        std::string reason;
    } cases[] = {{WebSocketCloseCode::goingAway, ""}, {WebSocketCloseCode::normalClosure, "done"}, {4000, "private"}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto task = open();
        // A completed send proves the connection is open, so the cancel has a close frame to write
        // instead of failing before it connects.
        ASSERT_EQ(sendOne(*task, WebSocketMessage::text("before")), nullptr);
        auto waiting = std::make_shared<BlockingQueue<Received>>();
        // A receiver waiting when cancel is called must report cancelled at once, without waiting
        // for the closing handshake.
        task->receive([waiting](std::optional<WebSocketMessage> m, std::exception_ptr e) { waiting->push({std::move(m), e}); });
        task->cancel(cases[i].code, cases[i].reason);
        auto pending = waiting->pop();
        ASSERT_TRUE(pending);
        EXPECT_FALSE(pending->message);
        EXPECT_TRUE(failsWith(pending->error, URLError::cancelled));
        EXPECT_TRUE(failsWith(sendOne(*task, WebSocketMessage::text("after")), URLError::cancelled));
        EXPECT_TRUE(failsWith(receiveOne(*task).error, URLError::cancelled));
        task->cancel(1002);  // a second cancel changes nothing

        // Each case opens a new connection on the same server, so the wait looks for the close
        // frame on connection i.
        ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::closeFrame(), 1, i));
        ASSERT_TRUE(server.waitUntil([&](const auto& c) { return c[i].clientClosedTcp; }));
        auto connection = server.connections()[i];
        EXPECT_EQ(connection.texts(), std::vector<std::string>{"before"});
        // Only "before" and the close frame: the send made after cancel never reached the wire.
        ASSERT_EQ(connection.frames.size(), 2u);
        EXPECT_EQ(connection.frames[1].closeCode, std::optional<std::uint16_t>(cases[i].code));
        EXPECT_EQ(connection.frames[1].payload, cases[i].reason);
    }
}

// Three ways the server can end the session: a close frame with a reason, a close frame without
// one, and a plain drop. All three surface as networkConnectionLost, after the two messages that
// arrived first.
TEST_F(WebSocketTaskTest, TheServerEndingTheSessionSurfacesAsAReceiveErrorAfterEarlierMessages) {
    struct Case {
        Step end;
        const char* detail;  // expected in the error's message
    } cases[] = {
        {Step::close(1011, "overloaded"), "code 1011 \"overloaded\""},
        {Step::close(1000), "code 1000"},
        {Step::drop(), ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        server.setStepsAfterUpgrade({Step::text("first"), Step::text("second"), cases[i].end});
        auto task = open();
        EXPECT_EQ(text(receiveOne(*task)), "first");
        EXPECT_EQ(text(receiveOne(*task)), "second");
        auto end = receiveOne(*task);
        EXPECT_FALSE(end.message);
        EXPECT_TRUE(failsWith(end.error, URLError::networkConnectionLost)) << i;
        // The drop case expects an empty detail, which find matches at position 0, so that case
        // only checks the error code.
        EXPECT_NE(localizedDescriptionOf(end.error).find(cases[i].detail), std::string::npos) << localizedDescriptionOf(end.error);
        // The task has ended: later operations report the same failure.
        EXPECT_TRUE(failsWith(receiveOne(*task).error, URLError::networkConnectionLost));
        EXPECT_TRUE(failsWith(sendOne(*task, WebSocketMessage::binary("x")), URLError::networkConnectionLost));
    }
    // The client answered the server's close frames.
    auto connections = server.connections();
    // The client answers a close frame with the server's own code. The dropped connection had no
    // close frame to answer, so only the first two connections are checked.
    EXPECT_EQ(connections[0].clientCloseCode(), std::optional<std::uint16_t>(1011));
    EXPECT_EQ(connections[1].clientCloseCode(), std::optional<std::uint16_t>(1000));
}

TEST_F(WebSocketTaskTest, OpeningFailuresReachEveryWaitingCompletion) {
    // The port of a server that has already been destroyed, used as a port with nothing listening
    // on it.
    std::uint16_t closedPort;
    {
        LoopbackWebSocketServer gone;
        closedPort = gone.port();
    }
    LoopbackWebSocketServer silent;
    // This server accepts the connection but never answers the upgrade, so only the 0.3 s
    // timeoutInterval can end the opening.
    silent.setUpgradeUnanswered(true);
    LoopbackWebSocketServer refusing;
    // Answers the upgrade with a 401 and a body; the task must fail with badServerResponse, and
    // the description must contain "HTTP 401".
    refusing.setUpgradeRefusal(401, R"({"error":"Invalid API key"})");

    struct Case {
        const char* name;
        std::string origin;
        std::string url;
        Seconds timeout;
        URLError::Code code;
        const char* detail;
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closedPort), serviceURL, 60s, URLError::cannotConnectToHost, ""},
        {"unanswered", silent.origin(), serviceURL, 0.3s, URLError::timedOut, ""},
        {"declined", refusing.origin(), serviceURL, 60s, URLError::badServerResponse, "HTTP 401"},
        {"scheme", server.origin(), std::string("https://") + serviceHost + "/v3/ws", 60s, URLError::unsupportedURL, ""},
        {"malformed", server.origin(), "wss://exa mple.test/", 60s, URLError::badURL, ""},
        {"no host", server.origin(), "ws:///v3/ws", 60s, URLError::badURL, ""},
    };
    for (const auto& c : cases) {
        // For this iteration, serviceHost points at this case's origin instead of the fixture
        // server.
        OriginOverride::Scope override(serviceHost, c.origin);
        auto task = session.webSocketTask(URLRequest(c.url, c.timeout));
        auto sent = std::make_shared<BlockingQueue<std::exception_ptr>>();
        // Sent before resume, so it is still queued when the opening fails and must report the
        // same code as the receive.
        task->send(WebSocketMessage::text("queued before the connection"), [sent](std::exception_ptr e) { sent->push(e); });
        task->resume();
        auto received = receiveOne(*task);
        EXPECT_TRUE(failsWith(received.error, c.code)) << c.name;
        EXPECT_NE(localizedDescriptionOf(received.error).find(c.detail), std::string::npos) << c.name;
        auto sendError = sent->pop();
        ASSERT_TRUE(sendError) << c.name;
        EXPECT_TRUE(failsWith(*sendError, c.code)) << c.name;
    }
    // The single connection is the attempt that timed out, so the task did not retry it.
    EXPECT_EQ(silent.connectionCount(), 1u);
    ASSERT_EQ(refusing.connectionCount(), 1u);
    EXPECT_FALSE(refusing.connections()[0].upgraded);
}

// Values containing CR, LF or NUL, and names containing a space, a colon, or nothing at all, must
// all fail with badURL before any connection is made.
TEST_F(WebSocketTaskTest, HeaderFieldsThatCannotTravelFailTheTaskBeforeAnythingIsSent) {
    struct Case {
        std::string name, value;
    } cases[] = {
        {"Authorization", "key\r\nX-Injected: 1"},
        {"Authorization", "key\nX-Injected: 1"},
        {"Authorization", "key\r"},
        {"Authorization", std::string("key\0more", 8)},
        {"Bad Name", "v"},
        {"X:Y", "v"},
        {"", "v"},
    };
    for (const auto& c : cases) {
        URLRequest request(serviceURL);
        request.setValue(c.value, c.name);
        auto task = session.webSocketTask(request);
        auto sent = std::make_shared<BlockingQueue<std::exception_ptr>>();
        task->send(WebSocketMessage::text("never sent"), [sent](std::exception_ptr e) { sent->push(e); });
        task->resume();
        auto received = receiveOne(*task);
        EXPECT_TRUE(failsWith(received.error, URLError::badURL)) << c.name;
        auto message = localizedDescriptionOf(received.error);
        EXPECT_NE(message.find("\"" + c.name + "\" holds a line break or is not a valid name"), std::string::npos) << message;
        // The error names the field but must not repeat its value, so a rejected secret never ends
        // up in a message.
        EXPECT_EQ(message.find("key"), std::string::npos) << "the value must not be repeated: " << message;
        auto sendError = sent->pop();
        ASSERT_TRUE(sendError);
        EXPECT_TRUE(failsWith(*sendError, URLError::badURL));
    }
    // None of the rejected requests reached the server.
    EXPECT_EQ(server.connectionCount(), 0u);

    URLRequest fine(serviceURL);
    // A URLRequest built from a URL alone has a 60-second opening limit.
    EXPECT_EQ(fine.timeoutInterval, 60s);
    // Spaces and tabs inside a value are allowed and must reach the server unchanged.
    fine.setValue("a value\twith spaces and tabs", "X-Fine");
    auto task = session.webSocketTask(fine);
    task->resume();
    EXPECT_EQ(sendOne(*task, WebSocketMessage::text("sent")), nullptr);
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::anyText()));
    EXPECT_EQ(server.connections()[0].handshake.header("X-Fine"), std::optional<std::string>("a value\twith spaces and tabs"));
    task->cancel(WebSocketCloseCode::normalClosure);
}

// All five sends are handed over before resume; they must complete successfully and reach the
// server in the order they were handed over.
TEST_F(WebSocketTaskTest, MessagesSentBeforeTheConnectionOpensLeaveInOrder) {
    auto task = session.webSocketTask(URLRequest(serviceURL));
    auto done = std::make_shared<BlockingQueue<std::exception_ptr>>();
    for (int i = 0; i < 5; ++i)
        task->send(WebSocketMessage::text("m" + std::to_string(i)), [done](std::exception_ptr e) { done->push(e); });
    task->resume();
    for (int i = 0; i < 5; ++i) {
        auto error = done->pop();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, nullptr);
    }
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::anyText(), 5));
    EXPECT_EQ(server.connections()[0].texts(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    task->cancel(WebSocketCloseCode::normalClosure);
}

// The test thread must never run a completion, not even for a task that has already ended.
TEST_F(WebSocketTaskTest, CompletionsRunOnTheSessionsCallbackThreadNeverInline) {
    server.addReply(LoopbackWebSocketServer::anyText(), {Step::text("reply")});
    auto task = open();
    auto threads = std::make_shared<BlockingQueue<std::thread::id>>();
    // A generic lambda, so the same recorder serves both SendCompletion (one argument) and
    // ReceiveCompletion (two).
    auto record = [threads](auto&&...) { threads->push(std::this_thread::get_id()); };
    task->send(WebSocketMessage::text("x"), record);
    task->receive(record);
    auto sent = threads->pop();
    auto received = threads->pop();
    ASSERT_TRUE(sent && received);
    EXPECT_NE(*sent, std::this_thread::get_id());
    // The send and receive completions run on one thread: the session's callback thread.
    EXPECT_EQ(*sent, *received);
    // A task that has ended still answers on that thread, not inside the call.
    task->cancel(WebSocketCloseCode::normalClosure);
    // This send is made after cancel, so it fails, yet its completion still arrives on the
    // callback thread and not inside send.
    task->send(WebSocketMessage::text("late"), record);
    auto late = threads->pop();
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, *sent);
}

TEST_F(WebSocketTaskTest, InvalidatingTheSessionClosesItsTasksAsGoingAway) {
    auto first = open();
    auto second = open();
    ASSERT_EQ(sendOne(*first, WebSocketMessage::text("a")), nullptr);
    ASSERT_EQ(sendOne(*second, WebSocketMessage::text("b")), nullptr);
    // A task cancelled before invalidateAndCancel keeps its own close code, 4001, instead of
    // goingAway.
    second->cancel(4001, "own code");
    session.invalidateAndCancel();
    EXPECT_TRUE(failsWith(receiveOne(*first).error, URLError::cancelled));
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::closeFrame(), 1, 0));
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::closeFrame(), 1, 1));
    auto connections = server.connections();
    EXPECT_EQ(connections[0].clientCloseCode(), std::optional<std::uint16_t>(WebSocketCloseCode::goingAway));
    EXPECT_EQ(connections[1].clientCloseCode(), std::optional<std::uint16_t>(4001));

    auto later = session.webSocketTask(URLRequest(serviceURL));
    later->resume();
    EXPECT_TRUE(failsWith(receiveOne(*later).error, URLError::cancelled));
    // The count is still 2: a task made after invalidation never opens a connection.
    EXPECT_EQ(server.connectionCount(), 2u);
}

// A second session, separate from the fixture's, so its destructor can be tested while the server
// and override live on.
TEST_F(WebSocketTaskTest, DroppingTheSessionClosesItsConnectionsAndEndsKeptTasks) {
    auto other = std::make_unique<WebSocketSession>();
    auto task = other->webSocketTask(URLRequest(serviceURL));
    task->resume();
    ASSERT_EQ(sendOne(*task, WebSocketMessage::text("a")), nullptr);
    // Destroys the session while the task handle is kept. The close frame with goingAway is still
    // written in the background.
    other.reset();
    // The closing handshake goes on in the background.
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::closeFrame()));
    auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].clientCloseCode(), std::optional<std::uint16_t>(WebSocketCloseCode::goingAway));
    EXPECT_TRUE(failsWith(sendOne(*task, WebSocketMessage::text("b")), URLError::cancelled));
    EXPECT_TRUE(failsWith(receiveOne(*task).error, URLError::cancelled));
}

// With the server not reading, the socket buffers fill up and writes stall. A send completion must
// wait until its message is actually written, not just until it was handed over.
TEST_F(WebSocketTaskTest, StalledServerReadsHoldBackSendCompletionsUntilTheyResume) {
    server.setReadsStalled(true);
    auto task = open();
    const int count = messagesBeyondSocketBuffers();
    const std::string chunk(1 << 20, 'p');
    auto done = std::make_shared<BlockingQueue<std::pair<int, std::exception_ptr>>>();
    for (int i = 0; i < count; ++i) {
        std::string payload = chunk;
        // The first byte tags each payload with its index, so frames and completions can be
        // matched to their order.
        payload[0] = static_cast<char>(i);
        task->send(WebSocketMessage::binary(std::move(payload)), [done, i](std::exception_ptr e) { done->push({i, e}); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After 200 ms some completions are still missing, because the buffers cannot hold every
    // message.
    EXPECT_LT(done->size(), static_cast<std::size_t>(count));
    server.setReadsStalled(false);
    for (int i = 0; i < count; ++i) {
        auto completion = done->pop();
        ASSERT_TRUE(completion);
        EXPECT_EQ(completion->first, i);  // in order
        EXPECT_EQ(completion->second, nullptr);
    }
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::anyBinary(), count));
    auto frames = server.connections()[0].dataFrames();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(frames[i].payload.size(), chunk.size());
        EXPECT_EQ(frames[i].payload[0], static_cast<char>(i));
    }
    task->cancel(WebSocketCloseCode::normalClosure);
}

// The 64 binary messages and "last" are handed over right before cancel. They must all still be
// written, in order and before the close frame, and each must report success.
TEST_F(WebSocketTaskTest, MessagesSentBeforeACancelLeaveAheadOfItsCloseFrame) {
    auto task = open();
    ASSERT_EQ(sendOne(*task, WebSocketMessage::text("first")), nullptr);
    // Handed over faster than the I/O thread writes them, so the cancel finds most unwritten.
    const int count = 64;
    auto done = std::make_shared<BlockingQueue<std::pair<int, std::exception_ptr>>>();
    for (int i = 0; i < count; ++i) {
        std::string payload(32 << 10, 'c');
        payload[0] = static_cast<char>(i);
        task->send(WebSocketMessage::binary(std::move(payload)), [done, i](std::exception_ptr e) { done->push({i, e}); });
    }
    task->send(WebSocketMessage::text("last"), [done, count](std::exception_ptr e) { done->push({count, e}); });
    task->cancel(WebSocketCloseCode::goingAway);
    // The cancel has already taken effect for new sends, even though earlier messages are still
    // being written.
    EXPECT_TRUE(failsWith(sendOne(*task, WebSocketMessage::text("after")), URLError::cancelled));

    for (int i = 0; i <= count; ++i) {
        auto completion = done->pop();
        ASSERT_TRUE(completion);
        EXPECT_EQ(completion->first, i);  // in order
        EXPECT_EQ(completion->second, nullptr) << i;
    }
    ASSERT_TRUE(server.waitForFrames(LoopbackWebSocketServer::closeFrame()));
    const auto frames = server.connections()[0].frames;
    // "first", 64 binary frames, "last" and the close frame: 64 + 3 = 67 frames.
    ASSERT_EQ(frames.size(), std::size_t(count) + 3);
    EXPECT_EQ(frames.front().payload, "first");
    for (int i = 0; i < count; ++i) EXPECT_EQ(frames[1 + i].payload[0], static_cast<char>(i));
    EXPECT_EQ(frames[count + 1].payload, "last");
    EXPECT_EQ(frames.back().kind, Frame::Kind::close);
    EXPECT_EQ(frames.back().closeCode, std::optional<std::uint16_t>(WebSocketCloseCode::goingAway));
}

// The server never reads again, so cancel cannot finish writing. Once the two-second close limit
// passes, whatever is unwritten must report cancelled.
TEST_F(WebSocketTaskTest, CancellingWhileTheServerStallsFailsWhatIsStillUnwrittenAtTheCloseLimit) {
    server.setReadsStalled(true);
    auto task = open();
    const int count = messagesBeyondSocketBuffers();
    auto done = std::make_shared<BlockingQueue<std::pair<int, std::exception_ptr>>>();
    for (int i = 0; i < count; ++i) {
        task->send(WebSocketMessage::binary(std::string(1 << 20, 'q')), [done, i](std::exception_ptr e) { done->push({i, e}); });
    }
    // Gives the writes time to fill the buffers before cancel is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto cancelledAt = std::chrono::steady_clock::now();
    task->cancel(WebSocketCloseCode::goingAway);
    // Every message reports exactly once: those written with success, then at most the one being
    // written when the connection is dropped, the rest cancelled, once the two seconds are over.
    std::vector<int> seen(count, 0);
    int cancelled = 0;
    for (int i = 0; i < count; ++i) {
        auto completion = done->pop();
        ASSERT_TRUE(completion);
        ++seen[completion->first];
        if (isURLError(completion->second, URLError::cancelled)) {
            if (cancelled++ == 0) {
                // The first cancelled completion must not arrive before the close limit; 1.9 s
                // leaves room for timing jitter.
                EXPECT_GE(std::chrono::steady_clock::now() - cancelledAt, 1.9s);
            }
        }
    }
    // After every index has been popped, no further completion arrives: each send reports exactly
    // once.
    EXPECT_FALSE(done->pop(0.1s));
    for (int i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << i;
    // More data was handed over than the buffers can hold, so at least one message must have been
    // cancelled.
    EXPECT_GT(cancelled, 0);
}

namespace {

// Trusts one extra certificate through OpenSSL's own variable for the system store, for the
// life of the object.
class TrustedCertificate {
public:
    // Writes the PEM to a per-process temporary file and points SSL_CERT_FILE at it, replacing any
    // earlier value. OpenSSL reads that variable as its default certificate file, so a session
    // must be made while this object exists.
    explicit TrustedCertificate(const std::string& pem) {
        path_ = testing::TempDir() + "velmo-loopback-" + std::to_string(::getpid()) + ".pem";
        std::ofstream(path_) << pem;
        ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
    }
    // Restores the plain system store and deletes the file. Sessions made after this do not trust
    // the test certificate.
    ~TrustedCertificate() {
        ::unsetenv("SSL_CERT_FILE");
        std::remove(path_.c_str());
    }

private:
    std::string path_;
};

}  // namespace

// The same session code must succeed once the server's certificate is trusted and fail with
// secureConnectionFailed when it is not.
TEST(WebSocketTaskTLS, SecureConnectionsVerifyTheServerCertificate) {
    LoopbackWebSocketServer server({.tls = true});
    server.addReply(LoopbackWebSocketServer::anyText(), {Step::text("secure reply")});
    OriginOverride::Scope scope(serviceHost, server.origin());
    EXPECT_EQ(server.origin().rfind("https://", 0), 0u);
    {
        TrustedCertificate trust(server.certificatePEM());
        WebSocketSession session;
        auto task = session.webSocketTask(URLRequest(serviceURL));
        task->resume();
        EXPECT_EQ(sendOne(*task, WebSocketMessage::text("over TLS")), nullptr);
        EXPECT_EQ(text(receiveOne(*task)), "secure reply");
        EXPECT_EQ(server.connections()[0].texts(), std::vector<std::string>{"over TLS"});
        task->cancel(WebSocketCloseCode::normalClosure);
    }
    {
        WebSocketSession session;  // the system store alone does not know the test certificate
        auto task = session.webSocketTask(URLRequest(serviceURL));
        task->resume();
        auto received = receiveOne(*task);
        // Without the extra certificate the handshake fails verification, and the description must
        // mention the certificate.
        EXPECT_TRUE(failsWith(received.error, URLError::secureConnectionFailed));
        EXPECT_NE(localizedDescriptionOf(received.error).find("certificate"), std::string::npos) << localizedDescriptionOf(received.error);
    }
}
