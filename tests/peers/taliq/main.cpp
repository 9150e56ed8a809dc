// The Taliq test peer as a program: listens on loopback, prints its ports and
// the connect-to entries a client needs, answers the cgi interface and runs
// until SIGINT or SIGTERM.
//
//   taliq_peer [--http-port N] [--https-port N] [--no-https] [--proxy]
//              [--proxy-user NAME --proxy-password TEXT] [--ca-file PATH]
//              [--client-key KEY] [--vid N] [--upload-dir PATH] [--cdn-port N]
//              [--gap-key PEM-FILE [--gap-port N]]
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "peers/taliq/authorization_page.h"
#include "peers/taliq/invite_page.h"
#include "peers/taliq/brel/brel_service.h"
#include "peers/taliq/cdn/cdn_rule_bytes.h"
#include "peers/taliq/cdn/cdn_server.h"
#include "peers/taliq/cgi_service.h"
#include "peers/taliq/gap/gap_server.h"
#include "peers/taliq/stats/statistic_service.h"

// Reads the options, starts the peers inside one try block, prints what a client needs as
// key=value lines and then blocks until a signal. Leaving the block destroys the peers in reverse
// order. The exit code is 2 for an unknown option or a missing value, 1 for an exception caught
// from the try block and 0 otherwise.
int main(int argc, char** argv) {
    taliq::peer::PeerOptions options;
    taliq::peer::CgiServiceOptions cgi_options;
    std::string ca_file;
    taliq::peer::GapServerOptions gap_options;  // private_key_pem holds the file name first
    int cdn_port = -1;  // the CDN pack server runs only when asked for
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Captures `i` by reference and moves it on, so the loop does not read the value as an
        // option. With "--vid 7 --proxy" it steps to "7", and the loop's own ++i then reaches
        // "--proxy".
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << "taliq_peer [--http-port N] [--https-port N] [--no-https] [--proxy]\n"
                         "           [--proxy-user NAME --proxy-password TEXT] [--ca-file PATH]\n"
                         "           [--client-key KEY] [--vid N] [--upload-dir PATH] [--cdn-port N]\n"
                         "           [--gap-key PEM-FILE [--gap-port N]]\n"
                         "Plays the Taliq servers on 127.0.0.1 until interrupted; prints its\n"
                         "ports and the connect-to entries a client needs.\n";
            return 0;
        }
        if (arg == "--http-port") {
            options.http_port = static_cast<std::uint16_t>(std::stoi(next()));
        } else if (arg == "--https-port") {
            options.https_port = static_cast<std::uint16_t>(std::stoi(next()));
        } else if (arg == "--no-https") {
            options.https = false;
        } else if (arg == "--proxy") {
            options.forward_proxy = true;
        } else if (arg == "--proxy-user") {
            options.proxy_user_name = next();
        } else if (arg == "--proxy-password") {
            options.proxy_password = next();
        } else if (arg == "--ca-file") {
            ca_file = next();
        } else if (arg == "--client-key") {
            cgi_options.account.client_key = next();
        } else if (arg == "--vid") {
            cgi_options.account.vid = std::stoull(next());
        } else if (arg == "--gap-key") {
            gap_options.private_key_pem = next();
        } else if (arg == "--gap-port") {
            gap_options.port = static_cast<std::uint16_t>(std::stoi(next()));
        } else if (arg == "--cdn-port") {
            cdn_port = std::stoi(next());
        } else if (arg == "--upload-dir") {
            cgi_options.upload_dir = next();
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    try {
        // Declared before the services that attach to its router and cgi service, and so destroyed
        // after them.
        taliq::peer::CgiPeer cgi_peer(options, cgi_options);
        taliq::peer::TaliqPeer& peer = cgi_peer.peer();
        taliq::peer::StatisticService statistics(peer.router());
        taliq::peer::BrelService brel(cgi_peer.cgi());
        taliq::peer::AddAuthorizationPage(peer.router());
        taliq::peer::AddInvitePage(peer.router());
        if (!ca_file.empty()) {
            std::cout << "ca_md5=" << cgi_peer.WriteCaBundle(ca_file) << "\n";
        }
        // Ports come from the running peer, not from the options, because a port option may be
        // left out. The HTTPS and proxy lines appear only when those listeners were asked for, so
        // a reader of this output must not expect a fixed set of lines.
        std::cout << "http_port=" << peer.http_port() << "\n";
        if (options.https) {
            std::cout << "https_port=" << peer.https_port() << "\n";
        }
        if (options.forward_proxy) {
            std::cout << "proxy_port=" << peer.proxy_port() << "\n";
        }
        for (const std::string& entry : cgi_peer.ConnectTo()) {
            std::cout << "connect_to=" << entry << "\n";
        }
        std::cout << "connect_to=" << taliq::peer::StatisticConnectTo(peer) << "\n";
        // Declared outside the `if` so that the server lives on through io.run() below; inside, it
        // would be destroyed at the closing brace. `gap` is declared the same way for the same
        // reason.
        std::unique_ptr<taliq::peer::CdnTestServer> cdn;
        // The default of -1 means not asked for, so "--cdn-port 0" still starts the server. The
        // line printed below then gives the port the server reports.
        if (cdn_port >= 0) {
            // On 127.0.0.2, which the rules of "tq_getcdnrule" name; a client
            // needs the port and the public key (modulus, exponent).
            cdn = std::make_unique<taliq::peer::CdnTestServer>("127.0.0.2", cdn_port);
            taliq::peer::CdnTestKeyPair keys = taliq::peer::makeCdnTestKeyPair();
            // The two halves of the key pair part here: the server gets the private key, while the
            // modulus and exponent are printed for the client. The rule is handed to the cgi
            // service only once the server exists.
            cdn->enableUploads(keys.privatePem);
            cgi_peer.cgi().SetCdnRule(taliq::peer::MakeLoopbackCdnRuleBytes());
            std::cout << "cdn_port=" << cdn->port() << "\n";
            std::cout << "cdn_modulus=" << keys.modulusHex << "\n";
            std::cout << "cdn_exponent=" << keys.exponentHex << "\n";
        }
        std::cout << "brel_port=" << brel.port() << "\n";
        std::cout << "vid=" << cgi_options.account.vid << "\n";
        std::unique_ptr<taliq::peer::GapTestServer> gap;
        // The key option alone decides whether this server starts; "--gap-port" without it has no
        // effect.
        if (!gap_options.private_key_pem.empty()) {
            std::ifstream key_file(gap_options.private_key_pem);
            // The field changes its meaning here, from the file's name to its text. The file is
            // already open, so overwriting the name does no harm, and it must happen before the
            // options go to the server. The stream-buffer iterator keeps line breaks, which the
            // PEM format needs.
            gap_options.private_key_pem.assign(std::istreambuf_iterator<char>(key_file), {});
            gap = std::make_unique<taliq::peer::GapTestServer>(gap_options);
            std::cout << "gap_port=" << gap->port() << "\n";
        }
        // A program that reads this output through a pipe would otherwise wait for the ports while
        // they sit in the buffer, because io.run() blocks next.
        std::cout << std::flush;

        boost::asio::io_context io;
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // This context serves the signals alone. The pending wait is its only work: without it
        // run() would return at once, and after one signal there is nothing left, so run() returns
        // and the peers shut down. The handler has nothing to do itself.
        signals.async_wait([](const boost::system::error_code&, int) {});
        io.run();
    } catch (const std::exception& error) {
        std::cerr << "taliq_peer: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
