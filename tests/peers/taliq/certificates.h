#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace taliq::peer {

// A throw-away CA and a server certificate signed by it, made at run time, so no
// key is ever committed. The server certificate names every host in
// `dns_names` and the address 127.0.0.1.
struct TestCertificates {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;

    // Throws std::runtime_error when OpenSSL fails.
    static TestCertificates Make(const std::vector<std::string>& dns_names);

    // Writes the CA certificate as a bundle file for the client to trust.
    void WriteCaBundle(const std::filesystem::path& path) const;
};

// The host names the service uses by default, which a peer answers for.
std::vector<std::string> DefaultTaliqHostNames();

}  // namespace taliq::peer
