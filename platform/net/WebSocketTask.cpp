/*
 * Runs WebSocket client tasks on Boost.Beast over plain TCP or OpenSSL, with one I/O thread per
 * session and a serial queue that delivers every completion. A session owns a shared core holding
 * the io_context, the callback queue and weak links to its connections. Each task forwards to a
 * connection whose state is split in two: fields shared with callers under the connection's mutex,
 * and fields only the I/O thread touches. `resume` posts `start`, which resolves, connects, runs
 * TLS for wss, upgrades, then lets `pump` write the outbox one message at a time and read into
 * waiting receivers or the bounded inbox. `cancel` writes what was already queued, then a close
 * frame within a time limit; `fail` ends the task with an error and drops the socket at once.
 */
#include "platform/net/WebSocketTask.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>

#include "platform/base/OriginOverride.h"
#include "platform/base/URLComponents.h"
#include "platform/runtime/SerialQueue.h"

namespace velmo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// How long a closing handshake may take before the connection is simply dropped.
constexpr std::chrono::seconds closeHandshakeLimit{2};
// Messages kept for `receive` before the connection stops reading (and the peer feels it).
constexpr std::size_t inboxLimit = 64;

// The error for a transport failure, whatever the stage it happened in.
URLError errorForTransport(const beast::error_code& ec) {
    using E = URLError;
    // The checks run from single values to whole categories, and the first match wins, so the
    // order of these tests decides which error a code gets.
    if (ec == net::error::connection_refused || ec == net::error::host_unreachable) return URLError(E::cannotConnectToHost, ec.message());
    if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again || ec == net::error::no_data ||
        ec == net::error::no_recovery) {
        return URLError(E::cannotFindHost, ec.message());
    }
    if (ec == net::error::network_unreachable || ec == net::error::network_down) return URLError(E::notConnectedToInternet, ec.message());
    if (ec == net::error::timed_out) return URLError(E::timedOut, ec.message());
    // The peer's close frame arrived during an operation; the fixed message replaces the library's
    // text.
    if (ec == websocket::error::closed) return URLError(E::networkConnectionLost, "the server closed the connection");
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::connection_aborted ||
        ec == net::error::broken_pipe || ec == net::ssl::error::stream_truncated || ec == beast::http::error::end_of_stream) {
        return URLError(E::networkConnectionLost, ec.message());
    }
    // Any other OpenSSL error lands here; certificate failures in the handshake are reported
    // earlier, by `startTls`.
    if (ec.category() == net::error::get_ssl_category()) return URLError(E::secureConnectionFailed, ec.message());
    // A `bad_version` code is built only to get at the HTTP error category, so any HTTP parse
    // error counts as a bad server response; anything left over becomes `unknown`.
    if (ec == websocket::condition::handshake_failed || ec == websocket::condition::protocol_violation ||
        ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category()) {
        return URLError(E::badServerResponse, ec.message());
    }
    return URLError(E::unknown, ec.message());
}

}  // namespace

namespace detail {

// State the session and its connections share; the I/O thread's lambda and each connection hold
// it, so it can outlive the session.
struct WebSocketSessionCore {
    net::io_context io;
    // Keeps `io.run()` from returning while no handlers are queued; the session's destructor
    // resets it so the thread can end once pending work is done.
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    // Completions are queued here while the connection mutex is held, so callers see them in the
    // order the events happened.
    SerialQueue callbacks{"websocket.callbacks"};

    // Guards `invalidated`, `acceptsWork`, `connections` and `ioFinished`.
    std::mutex mutex;
    bool invalidated = false;
    bool acceptsWork = true;  // false once the I/O thread is winding down
    // Weak, so the session never keeps a task alive; expired entries are pruned when a task is
    // made.
    std::vector<std::weak_ptr<WebSocketConnection>> connections;
    bool ioFinished = false;
    std::condition_variable ioFinishedChanged;

    std::unique_ptr<net::ssl::context> tls;  // I/O thread only, made on first use

    // Runs `work` on the I/O thread, unless that thread is winding down.
    bool post(std::function<void()> work) {
        // Checking and posting under one lock means nothing is queued after the destructor clears
        // `acceptsWork`.
        std::lock_guard lock(mutex);
        if (!acceptsWork) return false;
        net::post(io, std::move(work));
        return true;
    }

    // Made on first use, on the I/O thread: a client context that verifies the peer against the
    // default store and refuses anything below TLS 1.2.
    net::ssl::context& tlsContext() {
        if (!tls) {
            tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
            beast::error_code ignored;
            tls->set_default_verify_paths(ignored);  // a missing store shows up as a failed verification
            tls->set_verify_mode(net::ssl::verify_peer);
            SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
        }
        return *tls;
    }
};

// The whole state of one task; its mutex guards the fields callers share, and the I/O thread alone
// uses the rest.
struct WebSocketConnection : std::enable_shared_from_this<WebSocketConnection> {
    using PlainStream = websocket::stream<tcp::socket>;
    using SecureStream = websocket::stream<net::ssl::stream<tcp::socket>>;
    // A queued message and its completion, which is called once after the write finishes or fails.
    struct Outgoing {
        WebSocketMessage message;
        WebSocketTask::SendCompletion completion;
    };

    WebSocketConnection(std::shared_ptr<WebSocketSessionCore> core, URLRequest request)
        : core(std::move(core)),
          request(std::move(request)),
          resolver(this->core->io),
          openTimer(this->core->io),
          closeTimer(this->core->io) {}

    // Runs once no task and no pending I/O handler holds the connection any more.
    ~WebSocketConnection() {
        // Whoever still waits hears of the end (a task dropped before it was resumed).
        std::lock_guard lock(mutex);
        failWaitingLocked(terminal.value_or(URLError(URLError::cancelled)));
    }

    std::shared_ptr<WebSocketSessionCore> core;
    const URLRequest request;

    // Shared with the callers' threads, under `mutex`.
    std::mutex mutex;
    // Set by the first `resume`; until then sends only queue up and no pump is posted.
    bool resumed = false;
    // Keeps at most one pump queued on the I/O thread however many sends arrive.
    bool pumpScheduled = false;
    // Set once: the failure or the cancellation that ended the task. Each completion gets an
    // exception of its own, made on the callback thread, so none is shared between threads.
    std::optional<URLError> terminal;
    // Replaced by `cancel`; used only for the close frame sent after a cancel.
    std::uint16_t closeCode = WebSocketCloseCode::goingAway;
    std::string closeReason;
    std::deque<Outgoing> outbox;
    // Read messages nobody has asked for yet; `startRead` stops at `inboxLimit` entries.
    std::deque<WebSocketMessage> inbox;
    // Waiting callbacks, served oldest first as messages arrive.
    std::deque<WebSocketTask::ReceiveCompletion> receivers;

    // I/O thread only.
    enum class Phase { idle, opening, open, closing, closed };
    // Moves idle → opening (start) → open (upgrade done) → closing (after a cancel) → closed
    // (drop).
    Phase phase = Phase::idle;
    tcp::resolver resolver;
    net::steady_timer openTimer;
    net::steady_timer closeTimer;
    // `start` makes exactly one of the two streams, by scheme.
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<SecureStream> secure;
    // `host` has IPv6 brackets stripped for the resolver and TLS; `hostHeader` keeps them and any
    // non-default port; `target` is path plus query.
    std::string host, hostHeader, target, port;
    websocket::response_type handshakeResponse;
    beast::flat_buffer readBuffer;
    bool reading = false;
    // Only one write may be outstanding on the stream; the next starts in `written`.
    std::optional<Outgoing> inFlight;
    // Ensures the close frame is written at most once.
    bool closeFrameSent = false;

    // Hands whichever stream exists to `f`; before `start` made one it does nothing.
    template <class F>
    void withStream(F&& f) {
        if (secure)
            f(*secure);
        else if (plain)
            f(*plain);
    }

    // The TCP socket under either stream, or null before `start`.
    tcp::socket* lowestSocket() {
        if (secure) return &beast::get_lowest_layer(*secure);
        if (plain) return &beast::get_lowest_layer(*plain);
        return nullptr;
    }

    // --- delivery (with `mutex` held, so completions keep the order of the events) ---

    void deliverSendLocked(WebSocketTask::SendCompletion completion, std::optional<URLError> error) {
        if (!completion) return;
        core->callbacks.async([completion = std::move(completion), error = std::move(error)] {
            completion(error ? std::make_exception_ptr(*error) : nullptr);
        });
    }

    void deliverReceiveLocked(WebSocketTask::ReceiveCompletion completion, std::optional<WebSocketMessage> message,
                              std::optional<URLError> error) {
        if (!completion) return;
        core->callbacks.async([completion = std::move(completion), message = std::move(message), error = std::move(error)]() mutable {
            completion(std::move(message), error ? std::make_exception_ptr(*error) : nullptr);
        });
    }

    void failReceiversLocked(const URLError& error) {
        // The deque is cleared after the move because a moved-from deque is only valid, not known
        // to be empty.
        auto waitingReceivers = std::move(receivers);
        receivers.clear();
        for (auto& receiver : waitingReceivers) deliverReceiveLocked(std::move(receiver), std::nullopt, error);
    }

    void failSendsLocked(const URLError& error) {
        auto waitingSends = std::move(outbox);
        outbox.clear();
        for (auto& outgoing : waitingSends) deliverSendLocked(std::move(outgoing.completion), error);
    }

    void failWaitingLocked(const URLError& error) {
        failReceiversLocked(error);
        failSendsLocked(error);
    }

    // I/O handlers call this first so a chain of steps stops once the task has been cancelled or
    // failed.
    bool isFinished() {
        std::lock_guard lock(mutex);
        return terminal.has_value();
    }

    // Does nothing before `resume`; once open, `upgrade` pumps itself, so sends queued earlier go
    // out then.
    void schedulePumpLocked() {
        if (pumpScheduled || !resumed) return;
        pumpScheduled = true;
        core->post([self = shared_from_this()] { self->pump(); });
    }

    // --- the callers' side ---

    void resume() {
        {
            std::lock_guard lock(mutex);
            // A second call does nothing; a task already ended (cancelled, or made by an
            // invalidated session) is marked resumed but never connects.
            if (resumed) return;
            resumed = true;
            if (terminal) return;
        }
        core->post([self = shared_from_this()] { self->start(); });
    }

    void send(WebSocketMessage message, WebSocketTask::SendCompletion completion) {
        std::lock_guard lock(mutex);
        // After the end, the completion gets the ending error at once (through the queue);
        // otherwise the message waits for the pump.
        if (terminal) {
            deliverSendLocked(std::move(completion), terminal);
            return;
        }
        outbox.push_back({std::move(message), std::move(completion)});
        schedulePumpLocked();
    }

    void receive(WebSocketTask::ReceiveCompletion completion) {
        std::lock_guard lock(mutex);
        // Buffered messages are handed out even after a failure, since `fail` leaves the inbox
        // alone; only `cancel` clears it.
        if (!inbox.empty()) {
            bool wasFull = inbox.size() >= inboxLimit;
            deliverReceiveLocked(std::move(completion), std::move(inbox.front()), std::nullopt);
            inbox.pop_front();
            // With `inboxLimit` 64: at 64 buffered, reading had stopped; taking one leaves 63, and
            // the pump restarts `startRead`.
            if (wasFull && !terminal) schedulePumpLocked();  // reading had paused
            return;
        }
        if (terminal) {
            deliverReceiveLocked(std::move(completion), std::nullopt, terminal);
            return;
        }
        // Served by `read` in arrival order, or failed with the task's end.
        receivers.push_back(std::move(completion));
    }

    void cancel(std::uint16_t code, std::string reason) {
        bool started;
        {
            std::lock_guard lock(mutex);
            // Only the first cancel or failure counts; later calls change nothing.
            if (terminal) return;
            terminal = URLError(URLError::cancelled);
            closeCode = code;
            closeReason = std::move(reason);
            inbox.clear();
            // Messages handed over before the cancel still go out ahead of the close frame (the
            // I/O thread writes them); a task never started has nowhere to send them.
            failReceiversLocked(*terminal);
            started = resumed;
            if (!started) failSendsLocked(*terminal);
        }
        // `closeAfterCancel` writes the kept sends and the close frame, or just drops if the
        // connection is not open.
        if (started) core->post([self = shared_from_this()] { self->closeAfterCancel(); });
    }

    // --- the I/O thread ---

    // Ends the task with `error` (unless it has ended already) and drops the connection.
    void fail(URLError error) {
        {
            std::lock_guard lock(mutex);
            // A cancel that came first keeps its error; `drop` still runs.
            if (!terminal) {
                terminal = error;
                failWaitingLocked(error);
            }
        }
        drop();
    }

    // Cancelling the timers and resolver and closing the socket makes every pending handler
    // complete with an error, where `isFinished` stops it.
    void drop() {
        {
            // What a cancelled task had still to write when its connection went.
            std::lock_guard lock(mutex);
            failSendsLocked(terminal.value_or(URLError(URLError::cancelled)));
        }
        openTimer.cancel();
        closeTimer.cancel();
        resolver.cancel();
        if (auto* socket = lowestSocket()) {
            beast::error_code ignored;
            socket->close(ignored);
        }
        phase = Phase::closed;
    }

    void start() {
        if (isFinished()) return;
        phase = Phase::opening;
        // All these checks happen before any network work, so a bad request fails without a
        // connection.
        if (auto problem = invalidHeaderFieldError(request.allHTTPHeaderFields())) return fail(*problem);
        auto components = URLComponents::fromString(OriginOverride::apply(request.url));
        if (!components) return fail(URLError(URLError::badURL, "the URL is not well formed"));
        std::string scheme = components->scheme;
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        if (scheme != "ws" && scheme != "wss") {
            return fail(URLError(URLError::unsupportedURL, "a WebSocket URL starts with ws: or wss:"));
        }
        if (!components->host || components->host->empty()) return fail(URLError(URLError::badURL, "the URL names no host"));
        bool tls = scheme == "wss";
        hostHeader = *components->host;
        // A host starting with '[' is an IPv6 literal: "[::1]" is resolved as "::1" but sent as
        // "[::1]" in the Host header.
        host = hostHeader.front() == '[' ? hostHeader.substr(1, hostHeader.size() - 2) : hostHeader;
        int portNumber = components->port.value_or(tls ? 443 : 80);
        port = std::to_string(portNumber);
        if (components->port && portNumber != (tls ? 443 : 80)) hostHeader += ":" + port;
        target = components->percentEncodedPath.empty() ? "/" : components->percentEncodedPath;
        if (components->percentEncodedQuery) target += "?" + *components->percentEncodedQuery;

        if (tls) {
            secure = std::make_unique<SecureStream>(core->io, core->tlsContext());
        } else {
            plain = std::make_unique<PlainStream>(core->io);
        }

        const double asked = request.timeoutInterval.count();
        // Zero, negative, NaN or infinite ask for 60 seconds; the cap of 604800 seconds keeps the
        // conversion to the timer's duration in range, so 1e12 becomes one week.
        double seconds = asked > 0 && std::isfinite(asked) ? asked : 60.0;
        seconds = std::min(seconds, 7 * 24 * 3600.0);
        openTimer.expires_after(std::chrono::duration_cast<net::steady_timer::duration>(std::chrono::duration<double>(seconds)));
        openTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
            // Because the phase is checked on expiry, this one timer bounds the lookup, connect,
            // TLS and upgrade together.
            if (ec || self->phase != Phase::opening) return;
            self->fail(URLError(URLError::timedOut));
        });

        resolver.async_resolve(host, port, [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
            if (self->isFinished()) return;
            if (ec) return self->fail(errorForTransport(ec));
            // Tries each resolved address in turn until one connects.
            net::async_connect(*self->lowestSocket(), results, [self](beast::error_code ec, const tcp::endpoint&) {
                if (self->isFinished()) return;
                if (ec) return self->fail(errorForTransport(ec));
                beast::error_code ignored;  // small frames (control messages) must not wait for acknowledgements
                self->lowestSocket()->set_option(tcp::no_delay(true), ignored);
                if (self->secure) {
                    self->startTls();
                } else {
                    self->upgrade();
                }
            });
        });
    }

    void startTls() {
        auto& tlsStream = secure->next_layer();
        SSL* ssl = tlsStream.native_handle();
        beast::error_code addressError;
        net::ip::make_address(host, addressError);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // Wildcards must be a whole label, so a name like "w*.example" in a certificate never
        // matches.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // A name gets SNI and a host-name check; an IP literal gets an address check and no SNI.
        if (addressError) {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        }
        tlsStream.async_handshake(net::ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
            if (self->isFinished()) return;
            if (ec) {
                // The verification result gives the certificate's reason where the handshake error
                // alone would be generic.
                long verification = SSL_get_verify_result(self->secure->next_layer().native_handle());
                std::string detail = verification != X509_V_OK ? X509_verify_cert_error_string(verification) : ec.message();
                return self->fail(URLError(URLError::secureConnectionFailed, detail));
            }
            self->upgrade();
        });
    }

    void upgrade() {
        withStream([this](auto& ws) {
            // No stream timeouts during the upgrade; `openTimer` already bounds it.
            ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
            ws.set_option(websocket::stream_base::decorator([headers = request.allHTTPHeaderFields()](websocket::request_type& req) {
                for (const auto& [name, value] : headers) req.set(name, value);
            }));
            // Each message is written as one frame, whatever its size.
            ws.auto_fragment(false);
            ws.async_handshake(handshakeResponse, hostHeader, target, [self = shared_from_this()](beast::error_code ec) {
                if (self->isFinished()) return;
                // The server answered with something other than 101; its status is in
                // `handshakeResponse`.
                if (ec == websocket::error::upgrade_declined) {
                    return self->fail(URLError(URLError::badServerResponse, "the server answered the upgrade with HTTP " +
                                                                                std::to_string(self->handshakeResponse.result_int())));
                }
                if (ec) return self->fail(errorForTransport(ec));
                self->openTimer.cancel();
                self->phase = Phase::open;
                // From here on the stream's own limit bounds a closing handshake the server starts.
                self->withStream([](auto& ws) {
                    // The first field is the handshake limit, which also covers a closing
                    // handshake; idle time stays unbounded and no pings are sent.
                    ws.set_option(websocket::stream_base::timeout{closeHandshakeLimit, websocket::stream_base::none(), false});
                });
                self->pump();
            });
        });
    }

    void pump() {
        {
            std::lock_guard lock(mutex);
            // Cleared first, so a send arriving while this pump runs schedules another.
            pumpScheduled = false;
        }
        if (phase != Phase::open) return;
        startWrite();
        startRead();
    }

    // A failed task has no outbox left; a cancelled one still writes what came before the cancel.
    void startWrite() {
        // One write at a time; `written` starts the next one.
        if (inFlight) return;
        {
            std::lock_guard lock(mutex);
            if (outbox.empty()) return;
            inFlight = std::move(outbox.front());
            outbox.pop_front();
        }
        withStream([this](auto& ws) {
            // Set per message, so the frame's opcode matches the message's kind.
            ws.text(inFlight->message.isText());
            ws.async_write(net::buffer(inFlight->message.data),
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->written(ec); });
        });
    }

    void written(const beast::error_code& ec) {
        Outgoing done = std::move(*inFlight);
        inFlight.reset();
        std::optional<URLError> error;
        {
            std::lock_guard lock(mutex);
            // A write cut short by the task's own end reports that end.
            if (ec) error = terminal ? terminal : errorForTransport(ec);
            deliverSendLocked(std::move(done.completion), error);
        }
        if (error) return fail(*error);
        if (phase == Phase::open) startWrite();
        // While closing, each finished write leads to the next kept send or the close frame.
        if (phase == Phase::closing) continueClosing();
    }

    void startRead() {
        if (reading) return;
        {
            std::lock_guard lock(mutex);
            // Stopping at a full inbox stops reading the socket, so TCP flow control pushes back
            // on the server; `receive` restarts it.
            if (terminal || inbox.size() >= inboxLimit) return;
        }
        reading = true;
        withStream([this](auto& ws) {
            ws.async_read(readBuffer, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->read(ec); });
        });
    }

    void read(const beast::error_code& ec) {
        reading = false;
        if (ec) {
            if (isFinished()) return;
            websocket::close_reason reason;
            withStream([&](auto& ws) { reason = ws.reason(); });
            // Example detail: code 1000 with reason "bye" gives: the server closed the connection
            // with code 1000 "bye".
            if (reason.code != websocket::close_code::none) {  // the server's close frame came
                std::string detail = "the server closed the connection with code " + std::to_string(reason.code);
                if (!reason.reason.empty()) detail += " \"" + std::string(reason.reason.c_str()) + "\"";
                return fail(URLError(URLError::networkConnectionLost, detail));
            }
            return fail(errorForTransport(ec));
        }
        bool text = false;
        withStream([&](auto& ws) { text = ws.got_text(); });
        WebSocketMessage message{text ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
                                 beast::buffers_to_string(readBuffer.data())};
        // Emptied so the next read starts with a clean buffer.
        readBuffer.consume(readBuffer.size());
        {
            std::lock_guard lock(mutex);
            if (terminal) return;  // cancelled meanwhile: nobody wants it any more
            if (!receivers.empty()) {
                auto receiver = std::move(receivers.front());
                receivers.pop_front();
                deliverReceiveLocked(std::move(receiver), std::move(message), std::nullopt);
            } else {
                inbox.push_back(std::move(message));
            }
        }
        // Keeps reading; `startRead` itself stops when the inbox is full or the task has ended.
        startRead();
    }

    // The messages handed over before the cancel are written first, then the close frame; the
    // limit covers both.
    void closeAfterCancel() {
        // Not open (yet, or any more): there is no connection to write to or close.
        if (phase != Phase::open) return drop();
        phase = Phase::closing;
        // After 2 seconds in the closing phase the connection is dropped, however far the writes
        // and close frame got.
        closeTimer.expires_after(closeHandshakeLimit);
        closeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && self->phase == Phase::closing) self->drop();
        });
        continueClosing();
    }

    // Called from `closeAfterCancel` and after each write; sends the kept outbox one at a time,
    // and only when nothing is in flight and it is empty, the close frame.
    void continueClosing() {
        if (phase != Phase::closing || inFlight || closeFrameSent) return;
        startWrite();
        if (inFlight) return;
        closeFrameSent = true;
        websocket::close_reason reason(static_cast<websocket::close_code>(closeCode), closeReason);
        // Whatever the close result, the connection is dropped afterwards.
        withStream([&](auto& ws) { ws.async_close(reason, [self = shared_from_this()](beast::error_code) { self->drop(); }); });
    }
};

}  // namespace detail

// --- WebSocketTask ---

WebSocketTask::WebSocketTask(std::shared_ptr<detail::WebSocketConnection> connection)
    : connection_(std::move(connection)) {}
// Releases only the task's link; a connection with pending I/O lives on until its handlers finish.
WebSocketTask::~WebSocketTask() = default;

const URLRequest& WebSocketTask::originalRequest() const { return connection_->request; }
void WebSocketTask::resume() { connection_->resume(); }
void WebSocketTask::send(WebSocketMessage message, SendCompletion completion) {
    connection_->send(std::move(message), std::move(completion));
}
void WebSocketTask::receive(ReceiveCompletion completion) { connection_->receive(std::move(completion)); }
void WebSocketTask::cancel(std::uint16_t closeCode, std::string reason) { connection_->cancel(closeCode, std::move(reason)); }

// --- WebSocketSession ---

namespace {

// The sessions' detached I/O threads still running. At exit the process gives them a moment
// to finish their closing handshakes, so none is cut off mid-write and OpenSSL's per-thread
// state is freed before the process ends. Never destroyed: a late thread may still report.
class LiveIoThreads {
public:
    static LiveIoThreads& shared() {
        // OpenSSL frees its globals at exit; initialised first, it does so after the wait.
        static LiveIoThreads* instance = (OPENSSL_init_ssl(0, nullptr), new LiveIoThreads());
        // Made after OpenSSL's start-up, so it is destroyed, and waits, before OpenSSL's exit
        // clean-up runs.
        static WaitAtExit wait{instance};
        return *instance;
    }
    void started() {
        std::lock_guard lock(mutex_);
        ++live_;
    }
    void ended() {
        std::lock_guard lock(mutex_);
        --live_;
        changed_.notify_all();
    }

private:
    struct WaitAtExit {
        LiveIoThreads* threads;
        ~WaitAtExit() {
            std::unique_lock lock(threads->mutex_);
            // Waits at most 2 seconds; threads still running after that are left to the process's
            // end.
            threads->changed_.wait_for(lock, std::chrono::seconds(2), [this] { return threads->live_ == 0; });
        }
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    int live_ = 0;  // guarded by mutex_
};

}  // namespace

WebSocketSession::WebSocketSession()
    : core_(std::make_shared<detail::WebSocketSessionCore>()) {
    // Counted before the thread starts, so an exit wait cannot miss it.
    LiveIoThreads::shared().started();
    // The thread holds its own reference to the core, which keeps the io_context alive after the
    // session is gone.
    ioThread_ = std::thread([core = core_]() mutable {
        core->io.run();
        {
            std::lock_guard lock(core->mutex);
            core->ioFinished = true;
            core->ioFinishedChanged.notify_all();
        }
        // The core may be the last owner of the TLS context: free it before the exit wait may
        // see this thread as ended and let OpenSSL's clean-up run.
        core.reset();
        // Frees this thread's OpenSSL state before the thread is reported as ended.
        OPENSSL_thread_stop();
        LiveIoThreads::shared().ended();
    });
    // "websocket.io" fits the 15-character limit on thread names.
    pthread_setname_np(ioThread_.native_handle(), "websocket.io");
}

WebSocketSession::~WebSocketSession() {
    // Cancels every live task first, so their `closeAfterCancel` work is queued before new posts
    // are refused.
    invalidateAndCancel();
    {
        std::lock_guard lock(core_->mutex);
        core_->acceptsWork = false;
    }
    // The thread ends on its own once the last closing handshake is over (each is bounded) or
    // a name look-up returns: the caller (often the main thread) never waits for the service.
    // The thread holds the core.
    core_->work.reset();
    ioThread_.detach();
}

// A task made after invalidation is born cancelled: `resume` does nothing, and sends and receives
// fail at once.
std::shared_ptr<WebSocketTask> WebSocketSession::webSocketTask(URLRequest request) {
    auto connection = std::make_shared<detail::WebSocketConnection>(core_, std::move(request));
    {
        std::lock_guard lock(core_->mutex);
        if (core_->invalidated) {
            connection->terminal = URLError(URLError::cancelled);
        } else {
            // Pruning expired entries here keeps the list from growing with dead tasks.
            std::erase_if(core_->connections, [](const auto& weak) { return weak.expired(); });
            core_->connections.push_back(connection);
        }
    }
    return std::shared_ptr<WebSocketTask>(new WebSocketTask(std::move(connection)));
}

void WebSocketSession::invalidateAndCancel() {
    std::vector<std::shared_ptr<detail::WebSocketConnection>> live;
    {
        // Strong references are taken under the lock, but `cancel` runs after it is released,
        // because `cancel` posts through `core->post`, which locks the same mutex.
        std::lock_guard lock(core_->mutex);
        core_->invalidated = true;
        for (auto& weak : core_->connections) {
            if (auto connection = weak.lock()) live.push_back(std::move(connection));
        }
        core_->connections.clear();
    }
    // Each task closes with "going away" and no reason.
    for (auto& connection : live) connection->cancel(WebSocketCloseCode::goingAway, {});
}

}  // namespace velmo
