#include "testing/LoopbackWebSocketServer.h"

#include "testing/TestCertificate.h"

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace velmo::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The largest request head kept while waiting for its blank line; a longer one closes the
// connection.
constexpr std::size_t requestLimit = 64 * 1024;

enum Opcode : unsigned { continuation = 0x0, opText = 0x1, opBinary = 0x2, opClose = 0x8, opPing = 0x9, opPong = 0xA };

// Server frames are single and unmasked, with FIN set. The length takes 7 bits below 126, else 16
// bits after the marker 126, else 64 bits after 127. For example, 300 bytes of text give the
// header 0x81 0x7E 0x01 0x2C.
std::string encodeFrame(unsigned opcode, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    std::size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(126);
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
    return out + payload;
}

// Without a code the close payload is empty, so a reason goes out only with a code. For example,
// code 1000 starts the payload with 0x03 0xE8.
std::string encodeClose(std::optional<std::uint16_t> code, const std::string& reason) {
    std::string payload;
    if (code) {
        payload.push_back(static_cast<char>(*code >> 8));
        payload.push_back(static_cast<char>(*code & 0xFF));
        payload += reason;
    }
    return encodeFrame(opClose, payload);
}

std::string encodeStep(const LoopbackWebSocketServer::Step& step) {
    using Kind = LoopbackWebSocketServer::Step::Kind;
    return encodeFrame(step.kind == Kind::binary ? opBinary : opText, step.payload);
}

std::string trim(const std::string& s) {
    auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    auto end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

// Decodes "%XX" escapes; a malformed escape is kept as it stands.
std::string decodeQueryPart(const std::string& s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // i + 2 < s.size() makes sure both hex digits exist. For example, "a%2Fb" gives "a/b",
        // while "%zz" or a trailing "%4" is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string acceptKeyFor(const std::string& key) {
    // The accept key is the base64 of the SHA-1 of the client's key joined with the fixed GUID, as
    // the WebSocket handshake defines. The client checks it against the key it sent.
    std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr);
    // A SHA-1 digest is 20 bytes, which is 28 in base64, so 64 leaves room for the terminating
    // zero that EVP_EncodeBlock writes.
    unsigned char encoded[64];
    int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace

bool LoopbackWebSocketServer::HandshakeRequest::hasQueryItem(const std::string& name) const {
    for (const auto& item : queryItems) {
        if (item.first == name) return true;
    }
    return false;
}

std::vector<LoopbackWebSocketServer::Frame> LoopbackWebSocketServer::Connection::dataFrames() const {
    std::vector<Frame> out;
    for (const auto& frame : frames) {
        if (frame.isData()) out.push_back(frame);
    }
    return out;
}

std::vector<std::string> LoopbackWebSocketServer::Connection::texts() const {
    std::vector<std::string> out;
    for (const auto& frame : frames) {
        if (frame.kind == Frame::Kind::text) out.push_back(frame.payload);
    }
    return out;
}

// Returns the first close frame's code, or nullopt when no close arrived or that close carried no
// code.
std::optional<std::uint16_t> LoopbackWebSocketServer::Connection::clientCloseCode() const {
    for (const auto& frame : frames) {
        if (frame.kind == Frame::Kind::close) return frame.closeCode;
    }
    return std::nullopt;
}

// State shared by the io thread and the test threads; the acceptor and peers belong to the io
// thread alone.
struct LoopbackWebSocketServer::Impl {
    struct Peer;
    // Rules are tried in the order added, and a once rule is used up by its first match.
    struct Rule {
        Predicate predicate;
        Responder responder;
        bool once = false;
        bool used = false;
    };

    net::io_context io;
    std::unique_ptr<TestCertificate> identity;
    std::unique_ptr<net::ssl::context> tls;
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Shared with the tests' threads.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // One record per accepted connection, never removed, so a Peer's index is also its record's
    // position and its position in peers.
    std::vector<Connection> records;
    std::optional<std::pair<int, std::string>> refusal;
    bool unanswered = false;
    std::vector<Step> withAnswer;
    std::vector<Step> afterUpgrade;
    std::vector<Rule> rules;
    // Copied into each Peer when it is upgraded; setReadsStalled also posts the change to peers
    // that are already upgraded.
    bool readsStalled = false;

    std::vector<std::shared_ptr<Peer>> peers;  // I/O thread only

    // Changes one record under the lock, then wakes every waiter in waitUntil.
    template <class F>
    void record(std::size_t index, F&& update) {
        {
            std::lock_guard lock(mutex);
            update(records[index]);
        }
        changed.notify_all();
    }

    void accept();
};

// One client connection, driven on the server's thread.
struct LoopbackWebSocketServer::Impl::Peer : std::enable_shared_from_this<Peer> {
    Impl& server;
    std::size_t index;
    tcp::socket socket;
    std::unique_ptr<net::ssl::stream<tcp::socket&>> tlsStream;
    std::string input;  // bytes read and not yet handled
    std::deque<std::pair<std::string, bool>> output;  // bytes, then close the connection
    bool writing = false;
    bool reading = false;
    bool upgraded = false;
    // While set, no frame is parsed and no read is armed, so received bytes stay in input.
    bool stalled = false;
    // Set once our close frame is queued. After that, data steps are not sent, and a client close
    // ends the connection.
    bool closeSent = false;
    bool closed = false;
    std::optional<unsigned> fragmentOpcode;
    std::string fragments;
    std::size_t fragmentCount = 0;
    // Pending delay timers; closeNow cancels them so the delayed steps never run.
    std::vector<std::shared_ptr<net::steady_timer>> timers;

    Peer(Impl& server, std::size_t index, tcp::socket socket)
        : server(server),
          index(index),
          socket(std::move(socket)) {
        // this->socket is needed because the parameter of the same name has already been moved
        // from. The stream borrows the member by reference.
        if (server.tls) tlsStream = std::make_unique<net::ssl::stream<tcp::socket&>>(this->socket, *server.tls);
    }

    template <class Handler>
    void readSome(Handler&& handler) {
        // The buffer is shared into the completion handler so it lives until the read completes.
        auto buffer = std::make_shared<std::array<char, 16384>>();
        auto done = [buffer, handler = std::forward<Handler>(handler)](ErrorCode ec, std::size_t n) mutable {
            handler(ec, std::string_view(buffer->data(), n));
        };
        if (tlsStream)
            tlsStream->async_read_some(net::buffer(*buffer), std::move(done));
        else
            socket.async_read_some(net::buffer(*buffer), std::move(done));
    }

    template <class Handler>
    void writeAll(const std::shared_ptr<std::string>& bytes, Handler&& handler) {
        if (tlsStream)
            net::async_write(*tlsStream, net::buffer(*bytes), std::forward<Handler>(handler));
        else
            net::async_write(socket, net::buffer(*bytes), std::forward<Handler>(handler));
    }

    void start() {
        if (!tlsStream) return readRequest();
        // Each completion handler holds shared_from_this, which keeps the Peer alive while an
        // operation is pending.
        tlsStream->async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](ErrorCode ec) {
            if (ec) return self->closeNow();
            self->readRequest();
        });
    }

    // Idempotent. Besides cancelling delay timers, closing the socket makes pending reads and
    // writes complete with errors.
    void closeNow() {
        if (closed) return;
        closed = true;
        for (auto& timer : timers) timer->cancel();
        ErrorCode ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void readRequest() {
        readSome([self = shared_from_this()](ErrorCode ec, std::string_view bytes) {
            if (ec) {
                // A read error before the upgrade, including a plain close by the client, is
                // recorded as a TCP close.
                self->server.record(self->index, [](Connection& c) { c.clientClosedTcp = true; });
                return self->closeNow();
            }
            self->input.append(bytes);
            auto end = self->input.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (self->input.size() > requestLimit) return self->closeNow();
                return self->readRequest();
            }
            std::string head = self->input.substr(0, end);
            // Bytes after the blank line stay in input and are parsed as frames once the upgrade
            // is answered.
            self->input.erase(0, end + 4);
            self->answerUpgrade(head);
        });
    }

    // For example, "GET /p?a=1&b HTTP/1.1" gives method GET, path /p and queryItems (a,1) and
    // (b,""). The header lines are then split at their first colon, with the values trimmed.
    void answerUpgrade(const std::string& head) {
        HandshakeRequest request;
        request.connection = index + 1;
        std::size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        auto firstSpace = requestLine.find(' ');
        auto secondSpace = requestLine.find(' ', firstSpace + 1);
        request.method = requestLine.substr(0, firstSpace);
        request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        auto question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos) {
            request.query = request.target.substr(question + 1);
            std::size_t start = 0;
            // The <= lets an empty last item count. So "a=1&" yields (a,1) and ("",""), and an
            // empty query after "?" yields a single ("","").
            while (start <= request.query.size()) {
                auto amp = request.query.find('&', start);
                if (amp == std::string::npos) amp = request.query.size();
                std::string item = request.query.substr(start, amp - start);
                auto equals = item.find('=');
                request.queryItems.emplace_back(decodeQueryPart(item.substr(0, equals)),
                                                equals == std::string::npos ? std::string() : decodeQueryPart(item.substr(equals + 1)));
                start = amp + 1;
            }
        }
        std::size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (position < head.size()) {
            auto next = head.find("\r\n", position);
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(position, next - position);
            auto colon = line.find(':');
            // Lines without a colon are skipped, and header names keep the case they were sent in.
            if (colon != std::string::npos) request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
            position = next + 2;
        }

        std::optional<std::pair<int, std::string>> refusal;
        bool unanswered;
        std::vector<Step> withAnswer, afterUpgrade;
        {
            std::lock_guard lock(server.mutex);
            server.records[index].handshake = request;
            refusal = server.refusal;
            unanswered = server.unanswered;
            withAnswer = server.withAnswer;
            afterUpgrade = server.afterUpgrade;
            stalled = server.readsStalled;
        }
        server.changed.notify_all();
        // The connection stays open without an answer, and no read is armed, since the Peer is not
        // upgraded.
        if (unanswered) return;

        auto key = request.header("Sec-WebSocket-Key");
        auto upgrade = request.header("Upgrade");
        // A configured refusal takes precedence. Otherwise a request lacking the key or an Upgrade
        // header of websocket (compared without case) gets a 400.
        if (!refusal && (!key || !upgrade || strcasecmp(upgrade->c_str(), "websocket") != 0))
            refusal = std::make_pair(400, std::string("not a WebSocket upgrade"));
        if (refusal) {
            std::string answer = "HTTP/1.1 " + std::to_string(refusal->first) + " " + standardReasonPhrase(refusal->first) +
                                 "\r\nContent-Length: " + std::to_string(refusal->second.size()) + "\r\nConnection: close\r\n\r\n" +
                                 refusal->second;
            // The connection closes once the refusal is written.
            return write(std::move(answer), true);
        }
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acceptKeyFor(*key) +
            "\r\n\r\n";
        // These frames go out in the same write as the 101, so the client receives them with the
        // answer.
        for (const auto& step : withAnswer) answer += encodeStep(step);
        upgraded = true;
        server.record(index, [](Connection& c) { c.upgraded = true; });
        write(std::move(answer), false);
        // The after-upgrade steps start once the answer is queued, so their frames follow it.
        // handleInput then parses any frames that arrived with the request.
        runSteps(std::move(afterUpgrade));
        handleInput();
    }

    void write(std::string bytes, bool thenClose) {
        if (closed) return;
        output.emplace_back(std::move(bytes), thenClose);
        flush();
    }

    // Only one async_write runs at a time on the stream. Each completion starts the next queued
    // item, and an error or a thenClose item closes the connection.
    void flush() {
        if (writing || output.empty() || closed) return;
        auto [bytes, thenClose] = std::move(output.front());
        output.pop_front();
        writing = true;
        auto shared = std::make_shared<std::string>(std::move(bytes));
        writeAll(shared, [self = shared_from_this(), shared, thenClose = thenClose](ErrorCode ec, std::size_t) {
            self->writing = false;
            if (ec || thenClose) return self->closeNow();
            self->flush();
        });
    }

    void armRead() {
        // At most one read at a time, and none while stalled, after close or before the upgrade.
        // handleInput calls this once it has parsed what it can.
        if (reading || stalled || closed || !upgraded) return;
        reading = true;
        readSome([self = shared_from_this()](ErrorCode ec, std::string_view bytes) {
            self->reading = false;
            if (ec) {
                self->server.record(self->index, [](Connection& c) { c.clientClosedTcp = true; });
                return self->closeNow();
            }
            self->input.append(bytes);
            self->handleInput();
        });
    }

    void protocolError(const std::string& why) {
        server.record(index, [&](Connection& c) { c.protocolError = why; });
        // Sends close code 1002 (protocol error), then closes the connection once that is written.
        write(encodeClose(1002, {}), true);
    }

    // Handles every whole frame in `input`, unless reads are stalled.
    void handleInput() {
        // Byte 0 holds FIN, the reserved bits and the opcode; byte 1 holds the mask bit and a
        // 7-bit length. An extended length and then a 4-byte mask may follow. Each break waits for
        // more bytes; for example, a masked 5-byte text frame needs 2 + 4 + 5 = 11 bytes.
        while (!stalled && !closed) {
            if (input.size() < 2) break;
            auto byte0 = static_cast<unsigned char>(input[0]);
            auto byte1 = static_cast<unsigned char>(input[1]);
            bool fin = byte0 & 0x80;
            unsigned opcode = byte0 & 0x0F;
            bool masked = byte1 & 0x80;
            std::uint64_t length = byte1 & 0x7F;
            std::size_t offset = 2;
            if (length == 126) {
                if (input.size() < 4) break;
                length = (static_cast<unsigned char>(input[2]) << 8) | static_cast<unsigned char>(input[3]);
                offset = 4;
            } else if (length == 127) {
                if (input.size() < 10) break;
                length = 0;
                for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(input[2 + i]);
                offset = 10;
            }
            // The checks run once the length is known but before the whole payload has arrived, so
            // a bad header fails at once.
            if (byte0 & 0x70) return protocolError("reserved bits set");
            if (!masked) return protocolError("a client frame without a mask");
            // Control frames must be final and carry at most 125 bytes.
            if (opcode >= 0x8 && (!fin || length > 125)) return protocolError("a fragmented or long control frame");
            if (input.size() < offset + 4 + length) break;
            const char* mask = input.data() + offset;
            std::string payload = input.substr(offset + 4, length);
            // Each payload byte is XORed with the mask byte at position i mod 4.
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
            input.erase(0, offset + 4 + length);
            handleFrame(fin, opcode, std::move(payload));
        }
        // Reading resumes only after every whole frame is handled; a stall or a close stops both
        // loops.
        armRead();
    }

    // Data fragments are joined until FIN, and only the whole message is recorded, with its
    // fragment count. Control frames that arrive between fragments are handled at once.
    void handleFrame(bool fin, unsigned opcode, std::string payload) {
        Frame frame;
        switch (opcode) {
            case opText:
            case opBinary:
                // A new text or binary frame while a fragmented message is still open is a
                // protocol error.
                if (fragmentOpcode) return protocolError("a new message inside a fragmented one");
                if (!fin) {
                    fragmentOpcode = opcode;
                    fragments = std::move(payload);
                    fragmentCount = 1;
                    return;
                }
                frame.kind = opcode == opText ? Frame::Kind::text : Frame::Kind::binary;
                frame.payload = std::move(payload);
                break;
            case continuation:
                if (!fragmentOpcode) return protocolError("a continuation without a message");
                fragments += payload;
                ++fragmentCount;
                if (!fin) return;
                frame.kind = *fragmentOpcode == opText ? Frame::Kind::text : Frame::Kind::binary;
                frame.payload = std::move(fragments);
                frame.fragments = fragmentCount;
                fragments.clear();
                fragmentOpcode.reset();
                break;
            case opClose:
                frame.kind = Frame::Kind::close;
                // A close payload under 2 bytes leaves closeCode empty. Otherwise bytes 0 and 1
                // are the code and the rest is the reason, so 0x03 0xE8 followed by "bye" gives
                // 1000 and "bye".
                if (payload.size() >= 2) {
                    frame.closeCode =
                        static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
                    frame.payload = payload.substr(2);
                }
                break;
            case opPing:
                frame.kind = Frame::Kind::ping;
                frame.payload = payload;
                break;
            case opPong:
                frame.kind = Frame::Kind::pong;
                frame.payload = payload;
                break;
            default:
                return protocolError("an unknown opcode");
        }

        std::vector<Step> reply;
        {
            std::lock_guard lock(server.mutex);
            server.records[index].frames.push_back(frame);
            // The first unused rule whose predicate matches answers. Its responder runs under the
            // lock, so it must not call the server's locking methods.
            for (auto& rule : server.rules) {
                if (rule.used || !rule.predicate(frame)) continue;
                if (rule.once) rule.used = true;
                reply = rule.responder(frame);
                break;
            }
        }
        server.changed.notify_all();

        // A ping gets a pong with the same payload, besides any rule's reply.
        if (frame.kind == Frame::Kind::ping) write(encodeFrame(opPong, frame.payload), false);
        if (frame.kind == Frame::Kind::close) {
            // Answer the close (unless this ends our own), then end the connection.
            if (!closeSent) {
                closeSent = true;
                write(encodeClose(frame.closeCode, {}), true);
            } else {
                closeNow();
            }
            return;
        }
        runSteps(std::move(reply));
    }

    void runSteps(std::vector<Step> steps) {
        if (steps.empty()) return;
        // The list is shared so that delayed steps keep it alive across timer waits.
        auto chain = std::make_shared<std::vector<Step>>(std::move(steps));
        runStep(chain, 0);
    }

    void runStep(const std::shared_ptr<std::vector<Step>>& chain, std::size_t at) {
        // The remaining steps are dropped once the connection closes.
        if (at >= chain->size() || closed) return;
        const Step& step = (*chain)[at];
        // A delay counts from when the previous step ran, so delays add up along the list. Steps
        // without a delay run at once, within the same call.
        if (step.delay.count() > 0) {
            auto timer = std::make_shared<net::steady_timer>(server.io);
            timers.push_back(timer);
            timer->expires_after(std::chrono::duration_cast<net::steady_timer::duration>(step.delay));
            timer->async_wait([self = shared_from_this(), chain, at, timer](ErrorCode ec) {
                // The timer is removed whether it fired or was cancelled. A cancelled wait, from
                // closeNow, stops the rest of the list.
                std::erase(self->timers, timer);
                if (ec) return;
                self->perform((*chain)[at]);
                self->runStep(chain, at + 1);
            });
            return;
        }
        perform(step);
        runStep(chain, at + 1);
    }

    void perform(const Step& step) {
        if (closed) return;
        switch (step.kind) {
            case Step::Kind::text:
            case Step::Kind::binary:
                // No data is sent after our own close.
                if (!closeSent) write(encodeStep(step), false);
                break;
            case Step::Kind::close:
                if (!closeSent) {
                    closeSent = true;
                    // The connection stays open: it ends when the client's answering close
                    // arrives.
                    write(encodeClose(step.closeCode, step.payload), false);
                }
                break;
            // An empty item with thenClose set makes flush close the connection once the queue
            // ahead of it drains.
            case Step::Kind::drop:
                // After what earlier steps wrote, so their frames still go out first.
                if (writing || !output.empty())
                    output.emplace_back(std::string(), true);
                else
                    closeNow();
                break;
            case Step::Kind::stallReads:
                stalled = true;
                break;
            case Step::Kind::resumeReads:
                stalled = false;
                // Parses the frames kept during the stall, then rearms the read.
                handleInput();
                break;
        }
    }
};

// The record is added before the Peer is made so that their indexes match. Each accept queues the
// next one, and an error, such as the acceptor being closed, ends the chain.
void LoopbackWebSocketServer::Impl::accept() {
    acceptor.async_accept([this](ErrorCode ec, tcp::socket socket) {
        if (ec) return;
        std::size_t index;
        {
            std::lock_guard lock(mutex);
            index = records.size();
            records.emplace_back();
        }
        changed.notify_all();
        ErrorCode ignored;
        // Disables Nagle's algorithm, so small frames are sent without waiting.
        socket.set_option(tcp::no_delay(true), ignored);
        auto peer = std::make_shared<Peer>(*this, index, std::move(socket));
        peers.push_back(peer);
        peer->start();
        accept();
    });
}

LoopbackWebSocketServer::LoopbackWebSocketServer()
    : LoopbackWebSocketServer(Options{}) {}

LoopbackWebSocketServer::LoopbackWebSocketServer(Options options)
    : impl_(std::make_shared<Impl>()),
      tls_(options.tls) {
    if (tls_) {
        impl_->identity = std::make_unique<TestCertificate>();
        certificatePEM_ = impl_->identity->pem;
        impl_->tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        // The test certificate and its key are loaded into the Asio TLS context, and origin() then
        // reports https.
        SSL_CTX_use_certificate(impl_->tls->native_handle(), impl_->identity->certificate);
        SSL_CTX_use_PrivateKey(impl_->tls->native_handle(), impl_->identity->key);
    }
    // Port 0 asks the system for a free port, which is read back after listen.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // The first accept is queued before the thread calls io.run, so run has work and does not
    // return at once.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LoopbackWebSocketServer::~LoopbackWebSocketServer() {
    // Closing, clearing and stopping run on the io thread, the only one that touches peers; join
    // then waits for io.run to return.
    net::post(impl_->io, [impl = impl_.get()] {
        ErrorCode ignored;
        impl->acceptor.close(ignored);
        for (auto& peer : impl->peers) peer->closeNow();
        impl->peers.clear();
        impl->io.stop();
    });
    impl_->thread.join();
}

std::string LoopbackWebSocketServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackWebSocketServer::setUpgradeRefusal(int status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    // Applies to upgrades answered after this call; connections already answered are unaffected.
    impl_->refusal = std::make_pair(status, std::move(body));
}

void LoopbackWebSocketServer::setUpgradeUnanswered(bool unanswered) {
    std::lock_guard lock(impl_->mutex);
    impl_->unanswered = unanswered;
}

void LoopbackWebSocketServer::setFramesWithUpgradeAnswer(std::vector<Step> steps) {
    for (const auto& step : steps) {
        // Only data frames can be encoded into the answer, and any delay on them is not applied
        // there.
        if (step.kind != Step::Kind::text && step.kind != Step::Kind::binary) {
            throw std::invalid_argument("only text and binary frames can go with the upgrade answer");
        }
    }
    std::lock_guard lock(impl_->mutex);
    impl_->withAnswer = std::move(steps);
}

void LoopbackWebSocketServer::setStepsAfterUpgrade(std::vector<Step> steps) {
    std::lock_guard lock(impl_->mutex);
    impl_->afterUpgrade = std::move(steps);
}

void LoopbackWebSocketServer::addReply(Predicate predicate, std::vector<Step> steps, bool once) {
    // The same fixed steps are copied out for every match.
    addReply(
        std::move(predicate), [steps = std::move(steps)](const Frame&) { return steps; }, once);
}

void LoopbackWebSocketServer::addReply(Predicate predicate, Responder responder, bool once) {
    std::lock_guard lock(impl_->mutex);
    impl_->rules.push_back({std::move(predicate), std::move(responder), once, false});
}

void LoopbackWebSocketServer::setReadsStalled(bool stalled) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->readsStalled = stalled;
    }
    // Only upgraded peers change now. Peers still in the handshake take readsStalled when they are
    // upgraded.
    net::post(impl_->io, [impl = impl_.get(), stalled] {
        for (auto& peer : impl->peers) {
            if (!peer->upgraded) continue;
            peer->perform(stalled ? Step::stallReads() : Step::resumeReads());
        }
    });
}

void LoopbackWebSocketServer::run(std::vector<Step> steps, std::optional<std::size_t> connectionIndex) {
    net::post(impl_->io, [impl = impl_.get(), steps = std::move(steps), connectionIndex]() mutable {
        if (impl->peers.empty()) return;
        // Without an index, the newest connection is used. An out-of-range index, or no connection
        // at all, does nothing.
        std::size_t index = connectionIndex.value_or(impl->peers.size() - 1);
        if (index < impl->peers.size()) impl->peers[index]->runSteps(std::move(steps));
    });
}

std::vector<LoopbackWebSocketServer::Connection> LoopbackWebSocketServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller reads it without holding the lock.
    return impl_->records;
}

std::size_t LoopbackWebSocketServer::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.size();
}

bool LoopbackWebSocketServer::waitUntil(const std::function<bool(const std::vector<Connection>&)>& predicate, Seconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate runs under the lock at the start and after each notified change. If it is
    // still false when the timeout passes, the call returns false.
    return impl_->changed.wait_for(lock, timeout, [&] { return predicate(impl_->records); });
}

bool LoopbackWebSocketServer::waitForFrames(const Predicate& predicate, std::size_t count, std::size_t index, Seconds timeout) const {
    return waitUntil(
        [&](const std::vector<Connection>& connections) {
            // The connection need not exist yet when waiting starts; matching frames are counted
            // once it does.
            if (index >= connections.size()) return false;
            std::size_t seen = 0;
            for (const auto& frame : connections[index].frames) {
                if (predicate(frame)) ++seen;
            }
            return seen >= count;
        },
        timeout);
}

LoopbackWebSocketServer::Predicate LoopbackWebSocketServer::anyText() {
    return [](const Frame& frame) { return frame.kind == Frame::Kind::text; };
}

LoopbackWebSocketServer::Predicate LoopbackWebSocketServer::anyBinary() {
    return [](const Frame& frame) { return frame.kind == Frame::Kind::binary; };
}

LoopbackWebSocketServer::Predicate LoopbackWebSocketServer::textEquals(std::string text) {
    return [text = std::move(text)](const Frame& frame) { return frame.kind == Frame::Kind::text && frame.payload == text; };
}

LoopbackWebSocketServer::Predicate LoopbackWebSocketServer::jsonType(std::string type) {
    return [type = std::move(type)](const Frame& frame) {
        if (frame.kind != Frame::Kind::text) return false;
        // Parses without exceptions, so text that is not a JSON object with a string "type" member
        // simply does not match.
        auto json = nlohmann::json::parse(frame.payload, nullptr, false);
        if (json.is_discarded() || !json.is_object()) return false;
        auto member = json.find("type");
        return member != json.end() && member->is_string() && member->get<std::string>() == type;
    };
}

LoopbackWebSocketServer::Predicate LoopbackWebSocketServer::closeFrame() {
    return [](const Frame& frame) { return frame.kind == Frame::Kind::close; };
}

}  // namespace velmo::test
