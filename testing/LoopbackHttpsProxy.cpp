/*
 * Runs a loopback HTTP CONNECT proxy that ends TLS itself. An acceptor thread takes connections
 * and hands each to a serving thread of its own. That thread reads the CONNECT, looks up the host
 * in ports_, opens a plain connection to the mapped port and relays decrypted bytes both ways.
 * Every open socket is listed in sockets_ under mutex_, so the destructor can shut them all down,
 * wake the serving threads and join them.
 */
#include "testing/LoopbackHttpsProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "testing/TestCertificate.h"

namespace velmo::test {

namespace {

// Builds the certificate's name list in map order. For example, hosts b.test and a.test give
// "DNS:a.test,DNS:b.test".
std::string namesOf(const std::map<std::string, int>& ports) {
    std::string names;
    for (const auto& [host, port] : ports) names += (names.empty() ? "DNS:" : ",DNS:") + host;
    return names;
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A send of zero or an error ends
        // the write with false.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns -1 when either the socket or the connect fails, closing any socket it made.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

LoopbackHttpsProxy::LoopbackHttpsProxy(std::map<std::string, int> ports)
    : ports_(std::move(ports)),
      certificate_(std::make_unique<TestCertificate>(namesOf(ports_))) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate(context, certificate_->certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context, certificate_->key) != 1)
        throw std::runtime_error("could not set up the proxy's TLS");
    context_ = context;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a port, which getsockname then reads back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("could not listen for the proxy");
    port_ = ntohs(address.sin_port);
    // Started last, once context_, listener_ and port_ are ready.
    acceptor_ = std::thread([this] { accept(); });
}

LoopbackHttpsProxy::~LoopbackHttpsProxy() {
    // stopping_ is set first, so accept() returns instead of retrying when the shutdown wakes its
    // accept4.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Shutting down each tunnel socket wakes a serving thread blocked in recv or poll. The
        // threads close their sockets themselves.
        for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        // The threads are swapped out under the lock and joined without it, because each finishing
        // thread takes mutex_ to remove its sockets.
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string LoopbackHttpsProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

const std::string& LoopbackHttpsProxy::certificatePEM() const { return certificate_->pem; }

void LoopbackHttpsProxy::accept() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // EINTR retries; any other error, or a stop, ends the acceptor.
            if (stopping_ || errno != EINTR) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        // The client socket is listed before its thread starts, so the destructor can always reach
        // it.
        threads_.emplace_back([this, client] { serve(client); });
    }
}

void LoopbackHttpsProxy::serve(int client) {
    int upstream = -1;
    // release() unlists both sockets before closing them, so the destructor never shuts down a
    // descriptor number that was reused after close.
    const auto release = [&] {
        {
            std::lock_guard lock(mutex_);
            sockets_.erase(std::remove_if(sockets_.begin(), sockets_.end(), [&](int fd) { return fd == client || fd == upstream; }),
                           sockets_.end());
        }
        if (upstream >= 0) ::close(upstream);
        ::close(client);
    };
    // The CONNECT request, up to its blank line: nothing else comes before the answer.
    std::string request;
    char byte;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 && ::recv(client, &byte, 1, 0) == 1) request += byte;
    std::string host;
    // "CONNECT a.test:443 HTTP/1.1" gives host "a.test". The port asked for is ignored in favour
    // of the mapped one, and any other method leaves host empty, which is refused.
    if (request.rfind("CONNECT ", 0) == 0) host = request.substr(8, request.find(':', 8) - 8);
    const auto found = ports_.find(host);
    upstream = found == ports_.end() ? -1 : connectTo(found->second);
    if (upstream < 0) {
        const std::string refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        sendAll(client, refused.data(), refused.size());
        release();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Listed so the destructor can shut it down too.
        sockets_.push_back(upstream);
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    SSL* tls = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(tls, client);
    // The 200 answer goes out in plain text, and only then does the client start TLS on the same
    // socket.
    if (sendAll(client, established.data(), established.size()) && SSL_accept(tls) == 1) {
        ++tunnels_;
        char buffer[16384];
        for (bool open = true; open && !stopping_;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            // Bytes OpenSSL has already decrypted are invisible to poll, so poll is skipped while
            // SSL_pending reports any. The 200 ms timeout lets the loop notice stopping_.
            if (SSL_pending(tls) == 0 && ::poll(fds, 2, 200) <= 0) continue;
            if (SSL_pending(tls) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                const int n = SSL_read(tls, buffer, sizeof buffer);
                // A read of zero or less (a close or an error), or a failed relay, ends the
                // tunnel.
                open = n > 0 && sendAll(upstream, buffer, static_cast<std::size_t>(n));
            }
            if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
                // A partial or failed SSL_write ends the tunnel.
                open = n > 0 && SSL_write(tls, buffer, static_cast<int>(n)) == n;
            }
        }
        SSL_shutdown(tls);
    }
    SSL_free(tls);
    release();
}

}  // namespace velmo::test
