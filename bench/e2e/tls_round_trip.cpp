/*
 * Measures how many request/answer exchanges per second one TLS connection over loopback carries
 * with one in flight. TlsRoundTripRate sets up fresh certificates, both contexts and a listener,
 * runs Serve on a second thread and plays the client on its own. There is no framing: both ends
 * know the two sizes and read exactly that many bytes. Client failures are held as text until the
 * server thread has been joined, and only then thrown.
 */
#include "tls_round_trip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/taliq/certificates.h"
#include "peers/taliq/thread_cpu.h"

namespace taliq::bench {
namespace {

// One deleter with an overload per OpenSSL type, so Owned<T> picks the matching free function at
// compile time.
struct Freer {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(X509* cert) const { X509_free(cert); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("TLS round trip: ") + what);
    }
}

// Owns a descriptor and closes it once, hence no copies. It may hold the -1 of a failed socket()
// or accept(), which the user checks through fd.
struct Socket {
    int fd = -1;
    explicit Socket(int descriptor) : fd(descriptor) {}
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// The BIO reads straight from the string's memory without copying it, so pem must outlive the BIO.
Owned<BIO> MemoryBio(const std::string& pem) {
    return Owned<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

Owned<SSL_CTX> ServerContext(const peer::TestCertificates& certificates) {
    Owned<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
    Check(context != nullptr, "server context");
    auto cert_bio = MemoryBio(certificates.server_cert_pem);
    Owned<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    auto key_bio = MemoryBio(certificates.server_key_pem);
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    Check(cert && key, "server certificate");
    // The context takes its own references, so cert and key may be freed on return. With the
    // certificate set first, the key call also fails if the two don't belong together.
    Check(SSL_CTX_use_certificate(context.get(), cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1,
          "server key");
    return context;
}

Owned<SSL_CTX> ClientContext(const peer::TestCertificates& certificates) {
    Owned<SSL_CTX> context(SSL_CTX_new(TLS_client_method()));
    Check(context != nullptr, "client context");
    auto ca_bio = MemoryBio(certificates.ca_pem);
    Owned<X509> ca(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr));
    Check(ca && X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), ca.get()) == 1,
          "client trust");
    // A client context doesn't reject an unverified server by default. With this the handshake
    // fails unless the chain leads to the test CA, the one root added to the store.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

// Without this a small write could wait for the acknowledgement of earlier data, and the rate
// would show that wait instead of the round trip.
void NoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// SSL_read may return less than asked for. If 400 bytes come as 300 and 100, size goes 400, 100,
// 0. False means the peer closed or the read failed.
bool ReadExactly(SSL* ssl, char* data, std::size_t size) {
    while (size > 0) {
        const int got = SSL_read(ssl, data, static_cast<int>(size));
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// On these blocking sockets, with partial writes not enabled, SSL_write returns once everything is
// written, so no loop is needed.
bool WriteAll(SSL* ssl, const char* data, std::size_t size) {
    return SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
}

// Answers every request on one connection until the client closes it.
void Serve(SSL_CTX* context, int listener, std::size_t request_bytes, std::size_t answer_bytes) {
    Socket connection(::accept(listener, nullptr, nullptr));
    if (connection.fd < 0) {
        return;
    }
    NoDelay(connection.fd);
    // Declared after connection, so it is freed before the descriptor is closed.
    Owned<SSL> ssl(SSL_new(context));
    SSL_set_fd(ssl.get(), connection.fd);
    if (SSL_accept(ssl.get()) != 1) {
        return;
    }
    std::vector<char> request(request_bytes);
    const std::vector<char> answer(answer_bytes, 'a');
    while (ReadExactly(ssl.get(), request.data(), request.size()) &&
           WriteAll(ssl.get(), answer.data(), answer.size())) {
    }
    SSL_shutdown(ssl.get());
}

}  // namespace

// Returns round trips per second, for example 40,000 for 20,000 in half a second. client_cpu_us
// may be null and is set only on success; count divides both figures and so must be above zero.
double TlsRoundTripRate(int count, std::size_t request_bytes, std::size_t answer_bytes,
                        double* client_cpu_us) {
    const auto certificates = peer::TestCertificates::Make({"localhost"});
    auto server_context = ServerContext(certificates);
    auto client_context = ClientContext(certificates);

    Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, so the kernel picks a free one; getsockname below writes it back into
    // address, which the client then connects to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    Check(listener.fd >= 0 &&
              ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(listener.fd, 1) == 0 &&
              ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listen");
    // Listening has already begun, so the client can connect before the thread reaches accept. The
    // thread borrows the context and the descriptor and must be joined before they go away.
    std::thread server(Serve, server_context.get(), listener.fd, request_bytes, answer_bytes);

    double rate = 0;
    // From here to the join nothing may leave by a throw: destroying a thread that is still
    // joinable ends the program. Errors are noted here and the later steps skipped.
    std::string failure;
    {
        Socket connection(::socket(AF_INET, SOCK_STREAM, 0));
        Owned<SSL> ssl(SSL_new(client_context.get()));
        if (connection.fd < 0 ||
            ::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            failure = "connect";
        } else {
            NoDelay(connection.fd);
            SSL_set_fd(ssl.get(), connection.fd);
            SSL_set_tlsext_host_name(ssl.get(), "localhost");
            // Peer verification alone checks the chain; this also requires the certificate to
            // carry the name it was made for above.
            SSL_set1_host(ssl.get(), "localhost");
            if (SSL_connect(ssl.get()) != 1) {
                failure = "handshake";
            }
        }
        const std::vector<char> request(request_bytes, 'r');
        std::vector<char> answer(answer_bytes);
        // The answer is read in full before the next request is written, which keeps one exchange
        // in flight.
        const auto round_trip = [&] {
            return WriteAll(ssl.get(), request.data(), request.size()) &&
                   ReadExactly(ssl.get(), answer.data(), answer.size());
        };
        // The first round trips carry the session tickets and warm both ends.
        for (int i = 0; failure.empty() && i < 100; ++i) {
            if (!round_trip()) {
                failure = "warm-up round trip";
            }
        }
        // Both clocks start after handshake and warm-up, so neither is part of the result. The CPU
        // clock covers this thread alone, not the server's.
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = peer::CurrentThreadCpuSeconds() * 1e6;
        for (int i = 0; failure.empty() && i < count; ++i) {
            if (!round_trip()) {
                failure = "round trip";
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (failure.empty()) {
            rate = count / seconds;
            if (client_cpu_us != nullptr) {
                *client_cpu_us = (peer::CurrentThreadCpuSeconds() * 1e6 - cpu_start) / count;
            }
            // Tells the server the stream is over, so its next read returns false and Serve leaves
            // its loop.
            SSL_shutdown(ssl.get());
        }
        // Closing the connection ends the server's loop (and a failed
        // handshake its accept).
    }
    ::shutdown(listener.fd, SHUT_RDWR);
    // Must follow the closing of the connection and the shutdown of the listener, or Serve could
    // stay blocked and this would wait forever.
    server.join();
    Check(failure.empty(), failure.c_str());
    return rate;
}

}  // namespace taliq::bench
