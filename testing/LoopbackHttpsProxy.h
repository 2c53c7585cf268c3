#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::test {

class TestCertificate;

// An HTTP proxy on 127.0.0.1 that stands in for hosted services which a launched program reaches
// over HTTPS: point the program's `https_proxy` here and have it trust `certificatePEM()`. A
// CONNECT to one of the given hosts is answered, TLS is ended here with a certificate for those
// hosts, and the plain bytes go to and from that host's loopback server, so the program's
// clients keep their real URLs. CONNECTs to other hosts are refused (403).
// Thread contract: built and destroyed on one thread; each tunnel runs on a thread of its own.
class LoopbackHttpsProxy {
public:
    // `ports`: host name -> port of its plain loopback server on 127.0.0.1.
    explicit LoopbackHttpsProxy(std::map<std::string, int> ports);
    ~LoopbackHttpsProxy();
    LoopbackHttpsProxy(const LoopbackHttpsProxy&) = delete;
    LoopbackHttpsProxy& operator=(const LoopbackHttpsProxy&) = delete;

    // "http://127.0.0.1:PORT", the value for https_proxy.
    std::string address() const;
    const std::string& certificatePEM() const;
    // Tunnels whose TLS handshake succeeded.
    int tunnelCount() const { return tunnels_.load(); }

private:
    void accept();
    void serve(int client);

    std::map<std::string, int> ports_;
    std::unique_ptr<TestCertificate> certificate_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> tunnels_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;  // guarded by mutex_
    std::vector<int> sockets_;  // guarded by mutex_: shut down when the proxy goes
};

}  // namespace velmo::test
