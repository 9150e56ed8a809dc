#pragma once

#include <cstddef>

namespace taliq::bench {

// Request/answer round trips per second over one kept-alive TLS connection on
// loopback, one in flight: a plain OpenSSL client and server, each on one
// thread, nothing else. What any relay that sends one message at a time over
// TLS and waits for its answer could reach at most on this machine.
// `client_cpu_us`, when given, gets the client thread's CPU time per round
// trip. Throws std::runtime_error when a step fails.
double TlsRoundTripRate(int count, std::size_t request_bytes, std::size_t answer_bytes,
                        double* client_cpu_us = nullptr);

}  // namespace taliq::bench
