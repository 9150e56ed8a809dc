#pragma once

#include <string>

#include "peers/taliq/gap/gap_server.h"

namespace taliq::test {

// A 1024-bit RSA key pair made at test time: the private key as PEM for the
// test server, the public key as the one-line base64 of its DER
// SubjectPublicKeyInfo, the form the client is configured with.
struct GapTestKeys {
    std::string private_key_pem;
    std::string public_key_line;

    static GapTestKeys Make(int bits = 1024);
};

// 32 random letters and digits with one hyphen; its halves differ.
std::string MakeGapStartKey();

// One key pair per test process, made on first use (a key takes a while).
const GapTestKeys& SharedGapTestKeys();
// The GAP test server's options for the shared keys, refusing any start key
// but `start_key`.
peer::GapServerOptions GapServerOptionsFor(const std::string& start_key);

// Decrypts one or more RSA PKCS#1 v1.5 blocks with the private key; empty on failure.
std::string RsaDecryptBlocks(const std::string& private_key_pem, const std::string& cipher);

}  // namespace taliq::test
