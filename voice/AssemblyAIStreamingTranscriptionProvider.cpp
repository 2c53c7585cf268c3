/*
 * Streams one recording to the hosted transcription service and turns its JSON replies into
 * transcripts. The provider checks that a key or token is set, makes a session held by shared_ptr
 * and awaits `open`, which builds the URL, starts the WebSocket, arms the receive loop and waits
 * for "Begin", "Termination", a failure or the 60 s timer. Received text is decoded on the
 * connection's callback thread, and each outcome hops to the state queue, where turns are merged
 * by order into the running transcript and the final one is delivered. Audio and control frames go
 * through the send queue, whose steps hold only the shared Outbound, so the close queued by
 * `cancel` follows every earlier frame.
 */
#include "voice/AssemblyAIStreamingTranscriptionProvider.h"

#include <climits>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/base/Logger.h"
#include "platform/base/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/foundation/Unicode.h"
#include "platform/runtime/MainThreadBound.h"

namespace velmo {

namespace {

using json = nlohmann::json;

using Session = AssemblyAIStreamingTranscriptionSession;
using ProviderError = AssemblyAIStreamingTranscriptionProviderError;

// --- reading the service's records: listed members must have their type, others are ignored ---

[[noreturn]] void undecodable(std::string detail) { throw AssemblyAIMessageDecodingError(std::move(detail)); }

// Returns a pointer into `object`, or nullptr when the member is absent or null; the pointer is
// only valid while `object` lives, so callers read through it at once.
const json* member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;  // null reads as absent
    return &*it;
}

// Absent or null gives nullopt, but any other non-string value throws, so a record with
// "transcript": 5 fails the whole message rather than losing one member.
std::optional<std::string> optionalString(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value) return std::nullopt;
    if (!value->is_string()) undecodable(std::string("member \"") + name + "\" is not a string");
    return value->get<std::string>();
}

// Null counts as missing here too, because optionalString already maps null to nullopt.
std::string requiredString(const json& object, const char* name) {
    auto value = optionalString(object, name);
    if (!value) undecodable(std::string("member \"") + name + "\" is missing");
    return *value;
}

// Only JSON true and false are accepted; 0 and 1 are numbers and throw.
std::optional<bool> optionalBool(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) undecodable(std::string("member \"") + name + "\" is not a Bool");
    return value->get<bool>();
}

// A whole number that fits; 3.0 reads as 3, 3.5 does not read.
std::optional<long long> optionalInteger(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value) return std::nullopt;
    // nlohmann reports unsigned numbers as integers too, hence the second test; only signed
    // integers are taken directly here.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<long long>();
    if (value->is_number_unsigned()) {
        const auto number = value->get<unsigned long long>();
        // An unsigned value above LLONG_MAX falls through to the throw below.
        if (number <= static_cast<unsigned long long>(LLONG_MAX)) return static_cast<long long>(number);
    } else if (value->is_number_float()) {
        const double number = value->get<double>();
        // Example: 3.0 passes trunc(3.0) == 3.0 and becomes 3, while 3.5 fails and throws. The
        // ±9.2e18 bounds sit just inside long long's range of about ±9.22e18, so the cast cannot
        // overflow, and isfinite refuses NaN and infinities.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18)
            return static_cast<long long>(number);
    }
    // Reached for strings, booleans, arrays, objects, fractional numbers and numbers out of range.
    undecodable(std::string("member \"") + name + "\" is not an integer that fits");
}

const json& asObject(const json& message) {
    // decodeServerMessage parses with exceptions off, so text that is not JSON arrives as a
    // discarded value and becomes the decoding error here.
    if (message.is_discarded()) undecodable("the message is not JSON");
    if (!message.is_object()) undecodable("the message is not a JSON object");
    return message;
}

// The text shown for every decoding failure; the specific cause is kept separately in `detail_`.
constexpr const char* kDecodingFailedMessage = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
constexpr const char* kReadyTimeoutMessage = "AssemblyAI did not confirm the session within 60 seconds.";

}  // namespace

AssemblyAIMessageDecodingError::AssemblyAIMessageDecodingError(std::string detail)
    : Error("NSCocoaErrorDomain", 4864, kDecodingFailedMessage),
      detail_(std::move(detail)) {}

// Example: a message without "type" describes as the fixed sentence followed by ` (member "type"
// is missing)`.
std::string AssemblyAIMessageDecodingError::description() const { return message() + " (" + detail_ + ")"; }

// A failure kept as a value. Exception objects are shared by reference counts the race detector
// cannot see, so none crosses a thread here: each one that is handed on (to the opener, to
// `onError`) is made afresh for its receiver.
class Session::Failure {
public:
    // Rethrows the captured exception to learn its dynamic type and copies it into a Failure of
    // the most specific known class. Catch clauses take the first match, so the provider error
    // must come before MessageError and the decoding error before Error.
    static Failure from(const std::exception_ptr& error) {
        try {
            // A null pointer skips the rethrow and ends at the unknown URLError below.
            if (error) std::rethrow_exception(error);
        } catch (const URLError& e) {
            return of(e);
        } catch (const AssemblyAIMessageDecodingError& e) {
            return of(e);
        } catch (const ProviderError& e) {
            return of(e);
        } catch (const MessageError& e) {
            return of(e);
        } catch (const Error& e) {
            return of(e);
        } catch (const std::exception& e) {
            // Other standard exceptions keep only their what() text.
            return of(MessageError("AssemblyAI", e.what()));
        } catch (...) {
        }
        // Null pointers and throws of unrecognised types both end up as URLError::unknown.
        return of(URLError(URLError::unknown));
    }
    template <class E>
    static Failure of(E error) {
        Failure failure;
        // The error is copied into the lambda, and every call builds a new exception_ptr, so each
        // receiver gets its own exception object.
        failure.make_ = [error] { return std::make_exception_ptr(error); };
        return failure;
    }
    std::exception_ptr exception() const { return make_(); }
    // Builds a fresh exception just to describe it, so logging shares no object with what
    // `onError` receives.
    std::string description() const { return describeException(make_()); }

private:
    std::function<std::exception_ptr()> make_;
};

// What the send queue's steps send with. They hold it instead of the session, so a frame queued
// before the session was let go still leaves, and the connection closes behind it.
struct Session::Outbound {
    // Owned by Outbound rather than by the session, so `cancel`'s invalidateAndCancel can still
    // run after the session is gone.
    std::unique_ptr<WebSocketSession> urlSession = std::make_unique<WebSocketSession>();
    // Set by `open` before the connection starts, never changed afterwards.
    std::shared_ptr<WebSocketTask> webSocketTask;
    bool hasQueuedTerminate = false;  // send queue only
};

// --- making and opening ---

std::shared_ptr<Session> Session::make(std::optional<std::string> apiKey, std::optional<std::string> temporaryToken,
                                       std::vector<std::string> keyterms, MirrinTranscriptUpdateCallback onTranscriptUpdate,
                                       MirrinFinalTranscriptCallback onFinalTranscriptReady, MirrinTranscriptionErrorCallback onError) {
    // The private tag keeps construction inside `make`, so every session is owned by a shared_ptr,
    // which weak_from_this in the later steps needs.
    return makeMainBound<Session>(PrivateTag{}, std::move(apiKey), std::move(temporaryToken), std::move(keyterms),
                                  std::move(onTranscriptUpdate), std::move(onFinalTranscriptReady), std::move(onError));
}

Session::AssemblyAIStreamingTranscriptionSession(PrivateTag, std::optional<std::string> apiKey, std::optional<std::string> temporaryToken,
                                                 std::vector<std::string> keyterms, MirrinTranscriptUpdateCallback onTranscriptUpdate,
                                                 MirrinFinalTranscriptCallback onFinalTranscriptReady,
                                                 MirrinTranscriptionErrorCallback onError)
    : apiKey_(std::move(apiKey)),
      temporaryToken_(std::move(temporaryToken)),
      keyterms_(std::move(keyterms)),
      onTranscriptUpdate_(std::move(onTranscriptUpdate)),
      onFinalTranscriptReady_(std::move(onFinalTranscriptReady)),
      onError_(std::move(onError)),
      stateQueue_(std::make_unique<SerialQueue>(stateQueueLabel)),
      sendQueue_(std::make_unique<SerialQueue>(sendQueueLabel)),
      outbound_(std::make_shared<Outbound>()) {}

Session::~AssemblyAIStreamingTranscriptionSession() {
    // Nobody else holds the session now, so its state may be touched here.
    readyTimeoutWorkItem_.cancel();
    // Cancels both pending timers so neither fires once the session is destroyed.
    explicitFinalTranscriptDeadlineWorkItem_.cancel();
}

std::string Session::makeWebSocketURL(const std::vector<std::string>& keyterms, const std::optional<std::string>& temporaryToken,
                                      std::string_view base) {
    auto components = URLComponents::fromString(base);
    if (!components) throw ProviderError("AssemblyAI websocket URL is invalid.");
    // The fixed audio settings come first in the query, then the keyterms prompt, then the token.
    std::vector<URLQueryItem> items = {
        {"sample_rate", "16000"},
        {"encoding", "pcm_s16le"},
        {"format_turns", "true"},
        {"speech_model", "u3-rt-pro"},
    };
    std::vector<std::string> terms;
    // Example: keyterms {"  alpha ", "", "\n"} give terms {"alpha"}, sent as
    // keyterms_prompt=["alpha"]; when every term is blank, no keyterms item is added.
    for (const auto& term : keyterms) {
        std::string trimmed = trimWhitespaceAndNewlines(term);
        if (!trimmed.empty()) terms.push_back(std::move(trimmed));
    }
    if (!terms.empty()) {
        try {
            items.push_back({"keyterms_prompt", json(terms).dump()});
        } catch (const json::exception&) {
            // Terms that cannot be written as JSON (not UTF-8) are left out, not an error.
        }
    }
    // The token travels in the query; the key, if any, is set as a header in `open`.
    if (temporaryToken) items.push_back({"token", *temporaryToken});
    components->setQueryItems(items);
    auto url = components->url();
    if (!url) throw ProviderError("AssemblyAI websocket URL could not be created.");
    return *url;
}

template <class Step>
void Session::onStateQueue(Step step) {
    // Each step runs on the serial state queue only if the session still exists then; steps for a
    // released session are dropped, and no queued step keeps the session alive.
    stateQueue_->async([weak = weak_from_this(), step = std::move(step)]() mutable {
        if (auto self = weak.lock()) step(*self);
    });
}

Task<void> Session::open(std::shared_ptr<Session> self) {
    Session& session = *self;
    // makeWebSocketURL may throw the provider error, which fails the open before any connection is
    // made.
    URLRequest request(makeWebSocketURL(session.keyterms_, session.temporaryToken_), requestTimeout);
    if (session.apiKey_) request.setValue(*session.apiKey_, "Authorization");  // the key itself, no scheme word
    session.outbound_->webSocketTask = session.outbound_->urlSession->webSocketTask(std::move(request));

    // The request's time-out bounds only the connection; "Begin" may still never come.
    std::weak_ptr<Session> weak = self;
    // The timer is posted before resume, so its work item already exists when a ready outcome
    // comes to cancel it. It holds the session weakly and does its work on the state queue, like
    // every other outcome.
    session.readyTimeoutWorkItem_ = MainLoop::postToMainAfter(requestTimeout, [weak] {
        auto timedOut = weak.lock();
        if (!timedOut) return;
        timedOut->onStateQueue([](Session& s) {
            if (s.hasResolvedReadyContinuation_) return;  // began just as the time ran out
            const auto failure = Failure::of(ProviderError(kReadyTimeoutMessage));
            // Resolving first makes the waiting opener fail with the timeout; handleFailure then
            // reports the failure or delivers a pending partial transcript.
            s.resolveReadyContinuation(&failure);
            s.handleFailure(failure);
        });
    });
    session.outbound_->webSocketTask->resume();
    session.armReceive();
    // An outcome that came first is kept by the completion, so this never waits for nothing.
    co_await session.readyContinuation_;
}

// --- receiving (the connection's callback thread) ---

void Session::armReceive() {
    // One receive call yields one message; handleReceiveResult re-arms it, so the loop runs until
    // a failure, and each callback holds the session only weakly.
    outbound_->webSocketTask->receive([weak = weak_from_this()](std::optional<WebSocketMessage> message, std::exception_ptr error) {
        if (auto self = weak.lock()) self->handleReceiveResult(std::move(message), error);
    });
}

void Session::handleReceiveResult(std::optional<WebSocketMessage> message, std::exception_ptr error) {
    // No message means the receive failed; without an error it still fails, as URLError::unknown,
    // so the opener is never left waiting on a dead connection.
    if (!message) {
        fail(error ? error : std::make_exception_ptr(URLError(URLError::unknown)));
        return;
    }
    // A binary frame is read only when it is valid UTF-8; other binary data is dropped without
    // failing.
    if (message->isText() || isValidUTF8(message->data)) handleServerMessage(message->data);
    // The next receive is armed only after this message's work is queued, so messages reach the
    // state queue in arrival order.
    if (outbound_->webSocketTask) armReceive();
}

Session::ServerMessage Session::decodeServerMessage(const std::string& text) {
    const json message = json::parse(text, nullptr, false);
    ServerMessage decoded;
    // The type is lower-cased before comparing, so "Begin" and "begin" are the same; any unmatched
    // string leaves the kind as other.
    const std::string type = toLowerCase(requiredString(asObject(message), "type"));
    if (type == "begin") {
        decoded.kind = ServerMessage::Kind::begin;
    } else if (type == "turn") {
        decoded.kind = ServerMessage::Kind::turn;
        // Every member is still type-checked though optional; a missing end_of_turn or
        // turn_is_formatted reads as false.
        decoded.turn.transcript = optionalString(message, "transcript");
        decoded.turn.turnOrder = optionalInteger(message, "turn_order");
        decoded.turn.endOfTurn = optionalBool(message, "end_of_turn").value_or(false);
        decoded.turn.turnIsFormatted = optionalBool(message, "turn_is_formatted").value_or(false);
    } else if (type == "termination") {
        decoded.kind = ServerMessage::Kind::termination;
    } else if (type == "error") {
        decoded.kind = ServerMessage::Kind::error;
        const auto error = optionalString(message, "error");
        const auto errorMessage = optionalString(message, "message");
        // Example: {"type":"Error","message":"bad key"} gives errorText "bad key"; when both
        // members are present, "error" wins.
        decoded.errorText = error ? *error : errorMessage ? *errorMessage : "AssemblyAI returned an error.";
    }
    return decoded;
}

// Only decoding happens on the callback thread; every state change is posted to the state queue.
void Session::handleServerMessage(const std::string& text) {
    ServerMessage message;
    try {
        message = decodeServerMessage(text);
    } catch (...) {
        // A message that fails to decode ends the session like a network failure.
        fail(std::current_exception());
        return;
    }
    switch (message.kind) {
        case ServerMessage::Kind::begin:
            onStateQueue([](Session& s) { s.resolveReadyContinuation(nullptr); });
            break;
        case ServerMessage::Kind::turn: {
            std::string transcript = trimWhitespaceAndNewlines(message.turn.transcript.value_or(""));
            onStateQueue(
                [turn = std::move(message.turn), transcript = std::move(transcript)](Session& s) { s.handleTurn(turn, transcript); });
            break;
        }
        case ServerMessage::Kind::termination:
            onStateQueue([](Session& s) {
                // Termination also counts as the session beginning, so an opener still waiting
                // returns instead of waiting for the timer.
                s.resolveReadyContinuation(nullptr);
                // After a request, the final transcript goes out now instead of at the 1.4 s
                // deadline.
                if (s.isAwaitingExplicitFinalTranscript_ && !s.onFinalTranscriptReady_.isSpent())
                    s.deliverFinalTranscript(s.finalTranscriptText());
            });
            break;
        case ServerMessage::Kind::error:
            // A service error becomes an ordinary failure, reported through onError or covered by
            // a partial transcript.
            fail(std::make_exception_ptr(ProviderError(message.errorText)));
            break;
        case ServerMessage::Kind::other:
            break;  // not ours to act on
    }
}

void Session::fail(std::exception_ptr error) {
    // Converted to a Failure here, before the hop, so the captured exception object never crosses
    // to the state queue.
    onStateQueue([failure = Failure::from(error)](Session& s) {
        s.resolveReadyContinuation(&failure);
        s.handleFailure(failure);
    });
}

// --- the state queue ---

void Session::resolveReadyContinuation(const Failure* failure) {
    // Only the first outcome counts: a later Begin, Termination or failure leaves the opener's
    // result untouched.
    if (hasResolvedReadyContinuation_) return;
    hasResolvedReadyContinuation_ = true;
    readyTimeoutWorkItem_.cancel();
    if (failure) {
        readyContinuation_.fail(failure->exception());
    } else {
        readyContinuation_.resolve(Unit{});
    }
}

void Session::handleTurn(const DecodedTurn& turn, const std::string& text) {
    // The key is the service's turn_order when given, else the active turn's key, else one past
    // the largest stored key, else {0, 0} when nothing is known yet.
    TurnOrder order{0, 0};
    if (turn.turnOrder) {
        order = {*turn.turnOrder, 0};
    } else if (activeTurnOrder_) {
        order = *activeTurnOrder_;
    } else if (!storedTurnTranscriptsByOrder_.empty()) {
        const TurnOrder largest = storedTurnTranscriptsByOrder_.rbegin()->first;
        // Example: stored keys {0,0} and {3,0} and a turn without turn_order give {4,0}; if the
        // largest were {LLONG_MAX,2}, the next would be {LLONG_MAX,3}, so counting never
        // overflows.
        order = largest.first < std::numeric_limits<long long>::max() ? TurnOrder{largest.first + 1, 0}
                                                                      : TurnOrder{largest.first, largest.second + 1};
    }

    // Either flag ends the turn, so a formatted copy arriving after end_of_turn is stored as
    // finished too.
    const bool finished = turn.endOfTurn || turn.turnIsFormatted;
    if (finished) {
        activeTurnOrder_.reset();
        activeTurnTranscriptText_.clear();
        // A finished turn with empty text stores nothing, so it cannot erase an earlier text of
        // that turn.
        if (!text.empty()) {
            auto stored = storedTurnTranscriptsByOrder_.find(order);
            // A formatted text is not replaced by an unformatted one of the same turn.
            if (stored == storedTurnTranscriptsByOrder_.end() || !stored->second.isFormatted || turn.turnIsFormatted)
                storedTurnTranscriptsByOrder_[order] = StoredTurnTranscript{text, turn.turnIsFormatted};
        }
    } else {
        // An unfinished turn only replaces the pending text; it enters the map once it finishes.
        activeTurnOrder_ = order;
        activeTurnTranscriptText_ = text;
    }

    latestTranscriptText_ = composeTranscript();
    // No update is sent while the composed text is empty, so silence at the start reports nothing.
    if (!latestTranscriptText_.empty() && onTranscriptUpdate_) onTranscriptUpdate_(latestTranscriptText_);

    // A finished turn after requestFinalTranscript delivers the final text at once rather than
    // waiting for the deadline.
    if (finished && isAwaitingExplicitFinalTranscript_) {
        cancelExplicitFinalTranscriptDeadline();
        deliverFinalTranscript(finalTranscriptText());
    }
}

// Example: stored "hello" at order 0 and "world" at order 1, with the active turn "how are", give
// "hello world how are"; empty parts add no spaces.
std::string Session::composeTranscript() const {
    std::string composed;
    auto add = [&](const std::string& part) {
        if (part.empty()) return;
        if (!composed.empty()) composed += ' ';
        composed += part;
    };
    for (const auto& [order, stored] : storedTurnTranscriptsByOrder_) add(stored.transcriptText);
    // The turn being spoken comes last, whatever its order.
    add(trimWhitespaceAndNewlines(activeTurnTranscriptText_));
    return composed;
}

std::string Session::finalTranscriptText() const {
    std::string text = trimWhitespaceAndNewlines(composeTranscript());
    // Falls back to the last reported text only when composing now gives nothing.
    if (text.empty()) text = trimWhitespaceAndNewlines(latestTranscriptText_);
    return text;
}

void Session::deliverFinalTranscript(const std::string& text) {
    // Once the callback is spent, every later path (turn, Termination, deadline, failure) returns
    // here. Terminate follows the delivery so the service ends the session.
    if (onFinalTranscriptReady_.isSpent()) return;
    cancelExplicitFinalTranscriptDeadline();
    onFinalTranscriptReady_(text);
    sendTerminate();
}

void Session::scheduleExplicitFinalTranscriptDeadline() {
    // Replaces any earlier timer, so a repeated request moves the deadline rather than adding one.
    // When it fires, the current text is delivered even if no finished turn came.
    cancelExplicitFinalTranscriptDeadline();
    explicitFinalTranscriptDeadlineWorkItem_ = MainLoop::postToMainAfter(explicitFinalTranscriptDeadline, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onStateQueue([](Session& s) { s.deliverFinalTranscript(s.finalTranscriptText()); });
    });
}

void Session::cancelExplicitFinalTranscriptDeadline() {
    explicitFinalTranscriptDeadlineWorkItem_.cancel();
    // Drops the handle to the old timer as well as cancelling it.
    explicitFinalTranscriptDeadlineWorkItem_ = WorkItem();
}

void Session::handleFailure(const Failure& failure) {
    // A connection fails once: the sends it still fails afterwards (the "Terminate" after a
    // partial transcript, say) are that same failure and are not reported again.
    if (hasHandledFailure_) return;
    hasHandledFailure_ = true;
    const std::string text = finalTranscriptText();
    // With a request pending and some text, the failure is answered by delivering that partial
    // text instead of reporting an error; with no text, onError gets the failure.
    if (isAwaitingExplicitFinalTranscript_ && !onFinalTranscriptReady_.isSpent() && !text.empty()) {
        logLine("[AssemblyAI] ⚠️ WebSocket error during active session, delivering partial transcript as fallback: " +
                failure.description());
        deliverFinalTranscript(text);
        return;
    }
    logLine("[AssemblyAI] ❌ Session failed with error: " + failure.description());
    // onError receives a newly made exception, separate from any the opener got.
    if (onError_) onError_(failure.exception());
}

// --- sending ---

void Session::appendAudioBuffer(const std::shared_ptr<const AudioPCMBuffer>& buffer) {
    // A null buffer is ignored, and a buffer that converts to no samples queues no frame.
    if (!buffer) return;
    // The tap thread converts and queues (under the converter's lock, so the request's tail
    // always follows); the network is the send queue's business.
    std::lock_guard lock(converterMutex_);
    MirrinPCM16Data samples = audioPCM16Converter_.convert(*buffer);
    if (samples.empty()) return;
    // The samples' bytes are copied, as they are, into one binary frame.
    queueSend(WebSocketMessage::binary(std::string(samples.begin(), samples.end())));
}

void Session::sendJSON(const std::map<std::string, std::string>& dictionary) {
    std::string text;
    try {
        // nlohmann throws for text it cannot write (not valid UTF-8); such a message is dropped.
        text = json(dictionary).dump();
    } catch (const json::exception&) {
        return;  // nothing that cannot be written is sent
    }
    queueSend(WebSocketMessage::text(std::move(text)));
}

void Session::sendTerminate() {
    const std::map<std::string, std::string> terminate = {{"type", "Terminate"}};
    // Marked as a terminate so the send queue lets only the first one out.
    queueSend(WebSocketMessage::text(json(terminate).dump()), true);
}

void Session::queueSend(WebSocketMessage message, bool isTerminate) {
    // The step holds Outbound strongly and the session weakly: the frame still leaves after the
    // session is released, but a send error is reported only while the session lives.
    sendQueue_->async([outbound = outbound_, weak = weak_from_this(), message = std::move(message), isTerminate]() mutable {
        // Nothing is sent before `open` has created the task.
        if (!outbound->webSocketTask) return;
        if (isTerminate) {
            // The session ends once: the final transcript's "Terminate" and the cancel's are one.
            if (outbound->hasQueuedTerminate) return;
            outbound->hasQueuedTerminate = true;
        }
        outbound->webSocketTask->send(std::move(message), [weak](std::exception_ptr error) {
            if (!error) return;
            if (auto self = weak.lock()) self->fail(error);
        });
    });
}

// Order: the drained audio, then the awaiting flag and deadline on the state queue, then
// ForceEndpoint. The tail is queued under the lock appendAudioBuffer holds, so it cannot
// interleave with a buffer being converted.
void Session::requestFinalTranscript() {
    {
        // The last milliseconds the resampler held go out before the request.
        std::lock_guard lock(converterMutex_);
        MirrinPCM16Data tail = audioPCM16Converter_.drain();
        if (!tail.empty()) queueSend(WebSocketMessage::binary(std::string(tail.begin(), tail.end())));
    }
    onStateQueue([](Session& s) {
        // Nothing to wait for once the final transcript has gone out.
        if (s.onFinalTranscriptReady_.isSpent()) return;
        s.isAwaitingExplicitFinalTranscript_ = true;
        s.scheduleExplicitFinalTranscriptDeadline();
    });
    // Asked for even when the transcript is already in.
    sendJSON({{"type", "ForceEndpoint"}});
}

void Session::cancel() {
    // Only the deadline timer is stopped; Terminate and then the close are queued on the send
    // queue, in that order.
    onStateQueue([](Session& s) { s.cancelExplicitFinalTranscriptDeadline(); });
    sendTerminate();
    // Behind every frame queued so far: the close overtakes none of them.
    sendQueue_->async([outbound = outbound_] {
        if (outbound->webSocketTask) outbound->webSocketTask->cancel(WebSocketCloseCode::goingAway);
        outbound->urlSession->invalidateAndCancel();
    });
}

// --- the provider ---

AssemblyAIStreamingTranscriptionProvider::AssemblyAIStreamingTranscriptionProvider(std::optional<std::string> apiKey,
                                                                                   std::optional<std::string> temporaryToken)
    : apiKey_(std::move(apiKey)),
      temporaryToken_(std::move(temporaryToken)) {}

std::optional<std::string> AssemblyAIStreamingTranscriptionProvider::unavailableExplanation() const {
    // An explanation exists only when neither key nor token is set.
    if (isConfigured()) return std::nullopt;
    return std::string(notConfiguredMessage);
}

namespace {

// Takes everything by value: the task may start after the provider that made it has gone.
Task<std::shared_ptr<MirrinStreamingTranscriptionSession>> openStreamingSession(std::optional<std::string> apiKey,
                                                                                std::optional<std::string> temporaryToken,
                                                                                std::vector<std::string> keyterms,
                                                                                MirrinTranscriptUpdateCallback onTranscriptUpdate,
                                                                                MirrinFinalTranscriptCallback onFinalTranscriptReady,
                                                                                MirrinTranscriptionErrorCallback onError) {
    // With neither credential, no session is made and the returned task fails with the
    // not-configured message.
    if (!apiKey && !temporaryToken) throw ProviderError(AssemblyAIStreamingTranscriptionProvider::notConfiguredMessage);
    auto session = Session::make(std::move(apiKey), std::move(temporaryToken), std::move(keyterms), std::move(onTranscriptUpdate),
                                 std::move(onFinalTranscriptReady), std::move(onError));
    // The session is handed back only after `open` finishes; if `open` fails, its error propagates
    // and the local shared_ptr, the last strong reference, lets the session go.
    auto opening = Session::open(session);
    co_await opening;
    co_return session;
}

}  // namespace

Task<std::shared_ptr<MirrinStreamingTranscriptionSession>> AssemblyAIStreamingTranscriptionProvider::startStreamingSession(
    std::vector<std::string> keyterms, MirrinTranscriptUpdateCallback onTranscriptUpdate,
    MirrinFinalTranscriptCallback onFinalTranscriptReady, MirrinTranscriptionErrorCallback onError) {
    // Key and token are copied into the task, which never refers back to the provider.
    return openStreamingSession(apiKey_, temporaryToken_, std::move(keyterms), std::move(onTranscriptUpdate),
                                std::move(onFinalTranscriptReady), std::move(onError));
}

}  // namespace velmo
