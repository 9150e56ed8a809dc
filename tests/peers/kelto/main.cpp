// The KELTO test peer as a program: plays the KELTO server on loopback, prints
// its port and the SDK's connect-to entry, then reads commands, one a line,
// from standard input and answers each with "ok", a result line or
// "error: ...". At the end of input it runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "peers/kelto/installation_commands.h"
#include "peers/kelto/kelto_peer.h"

namespace {

const char kUsage[] =
    "kelto_peer [--port N] [--file-store PATH]\n"
    "Plays the KELTO server for the SDK stand-in on 127.0.0.1 (port 0: any free\n"
    "port); prints port=N and connect_to=ENTRY (the KeltoConnectTo setting).\n"
    "Commands on standard input:\n"
    "  account NAME [STATE]            add an account (state Offline)\n"
    "  presence NAME STATE             change a presence (reported to state apps)\n"
    "  group ID NAME [MEMBER...]       add a discussion group\n"
    "  version TEXT                    the SDK version text\n"
    "  im SENDER RECEIVERS CONV TEXT   a KELTO user writes an instant message\n"
    "  broadcast SENDER RECEIVERS TITLE TEXT\n"
    "  alert SENDER RECEIVERS TITLE TEXT\n"
    "  sysmsg SENDER RECEIVERS CONV TITLE TEXT\n"
    "  stop APPNAME CODE               the application-stop event\n"
    "  fail OPERATION COUNT HRESULT    fail the next calls (HRESULT in hex)\n"
    "  drop | reset                    close or reset every client connection\n"
    "  down [reset] | up               the server goes away (connects refused,\n"
    "                                  connections closed or reset), then back\n"
    "  echo off|plain|id DELAY_MS      echo text deliveries as message events\n"
    "  wait-apps N TIMEOUT_MS          wait until N applications are registered\n"
    "  apps | deliveries | calls       list what the peer holds or recorded\n"
    "  quit\n"
    "KELTO installation commands:\n";

// Takes what the earlier reads left of the line. The stream still stands at the blank after the
// last word, so leading blanks are cut, while those inside and at the end stay. A line with
// nothing or only blanks left gives an empty string.
std::string Rest(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    const auto start = rest.find_first_not_of(' ');
    return start == std::string::npos ? "" : rest.substr(start);
}

std::string Join(const std::vector<taliq::peer::kelto::CallArgument>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        text += (text.empty() ? "" : "|") + argument.ToString();
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    taliq::peer::kelto::PeerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << taliq::peer::kelto::kInstallationUsage;
            return 0;
        }
        // An option that is the last argument has no value to take, so it ends in the branch for
        // unknown arguments and exit status 2.
        if ((arg == "--port" || arg == "--file-store") && i + 1 < argc) {
            if (arg == "--port") {
                options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
            } else {
                options.file_store = argv[++i];
            }
        } else {
            std::cerr << "unknown argument " << arg << "\n" << kUsage;
            return 2;
        }
    }
    // Blocked before the peer exists, because its threads inherit this mask. Otherwise a signal
    // could end the process on one of them instead of waiting for sigwait below. One that arrives
    // while commands are still read stays pending until then.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        namespace kelto = taliq::peer::kelto;
        kelto::KeltoPeer peer(options);
        // Lives across commands, and being declared after the peer it is destroyed before it.
        std::unique_ptr<kelto::KeltoInstallation> installation;
        // The flush matters to a program that started this one through a pipe: it needs the port
        // before it can send its first command.
        std::cout << "port=" << peer.port() << "\nconnect_to=" << peer.ConnectTo() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string command;
            in >> command;
            // Blank lines and "#" lines get no answer at all, so a caller must not wait for one.
            if (command.empty() || command[0] == '#') {
                continue;
            }
            // Fresh for each line: an optional word that is missing leaves its string empty, which
            // the branches below test.
            std::string a, b, c, d;
            // Asked first, so a command it accepts never reaches the branches below, and no "ok"
            // is added to what it writes.
            if (kelto::HandleInstallationCommand(installation, command, in, std::cout)) {
                continue;
            }
            // Branches that need operands read them in their condition. "presence bob" fails at
            // the second word, matches no later branch and so ends as a bad command, with nothing
            // changed in the peer.
            if (command == "quit") {
                std::cout << "ok" << std::endl;
                return 0;
            } else if (command == "account" && (in >> a)) {
                in >> b;
                peer.AddAccount(a, b.empty() ? "Offline" : b);
            } else if (command == "presence" && (in >> a >> b)) {
                peer.SetPresence(a, b);
            } else if (command == "group" && (in >> a >> b)) {
                std::vector<std::string> members;
                while (in >> c) {
                    members.push_back(c);
                }
                peer.AddGroup(std::atoi(a.c_str()), b, members);
            } else if (command == "version") {
                peer.SetVersion(Rest(in));
            } else if (command == "im" && (in >> a >> b >> c)) {
                // Conversation is the last single word; everything after it is the text, blanks
                // included. The count of applications reached is the whole answer, so the final
                // "ok" is skipped.
                const int reached =
                    peer.Write(kelto::InstantMessage(a, b, c, kelto::TextContent(Rest(in))));
                std::cout << "reached=" << reached << std::endl;
                continue;
            } else if ((command == "broadcast" || command == "alert") && (in >> a >> b >> c)) {
                const std::string text = Rest(in);
                // The title is one word: "broadcast bob amy News Come at nine" has the title
                // "News" and the text "Come at nine". A broadcast gets the receivers twice, the
                // second time as its receivers text.
                const int reached = peer.Write(command == "alert" ? kelto::Alert(a, b, c, text)
                                                                  : kelto::Broadcast(a, b, c, text, b));
                std::cout << "reached=" << reached << std::endl;
                continue;
            } else if (command == "sysmsg" && (in >> a >> b >> c >> d)) {
                const int reached = peer.Write(kelto::SystemMessage(a, b, c, d, Rest(in)));
                std::cout << "reached=" << reached << std::endl;
                continue;
            } else if (command == "stop" && (in >> a >> b)) {
                std::cout << "reached=" << peer.StopApplication(a, std::atoi(b.c_str())) << std::endl;
                continue;
            } else if (command == "fail" && (in >> a >> b >> c)) {
                // Parsed as unsigned because failure codes have the top bit set and would not fit
                // a signed 32-bit number: 80004005 is read as 2147500037 and becomes -2147467259
                // by the cast.
                peer.FailNext(a, std::atoi(b.c_str()),
                              static_cast<std::int32_t>(std::stoul(c, nullptr, 16)));
            } else if (command == "drop") {
                peer.DropConnections();
            } else if (command == "reset") {
                peer.ResetConnections();
            } else if (command == "down") {
                in >> a;
                // Without a second word `a` is empty and the connections are closed, not reset.
                peer.GoDown(a == "reset");
            } else if (command == "up") {
                peer.ComeBack();
            } else if (command == "echo" && (in >> a >> b)) {
                kelto::KeltoPeer::EchoOptions echo;
                // The delay is needed even to switch off, as in "echo off 0". "echo id 250" gives
                // enabled, with message ids, after 250 ms; a word other than "off" and "id" acts
                // as "plain".
                echo.enabled = a != "off";
                echo.with_message_id = a == "id";
                echo.delay = std::chrono::milliseconds(std::atoi(b.c_str()));
                peer.SetEcho(echo);
            } else if (command == "wait-apps" && (in >> a >> b)) {
                // Blocks the command loop, so later input lines wait too. Success falls through to
                // the common "ok".
                if (!peer.WaitForApplications(std::stoul(a), std::chrono::milliseconds(std::stol(b)))) {
                    std::cout << "error: timed out" << std::endl;
                    continue;
                }
            } else if (command == "apps") {
                // The lists are copies taken at one moment, so printing does not hold up the peer.
                // A reader takes lines until the "ok" that closes the list.
                for (const auto& app : peer.Applications()) {
                    std::cout << "app " << app.kind << " " << app.name << " " << app.type_filter
                              << "\n";
                }
            } else if (command == "deliveries") {
                for (const auto& delivery : peer.Deliveries()) {
                    // The file part appears just for deliveries that carry a copied file.
                    std::cout << "delivery " << delivery.operation << " " << Join(delivery.arguments)
                              << (delivery.copied_file.empty() ? "" : " file=")
                              << delivery.copied_file.string() << "\n";
                }
            } else if (command == "calls") {
                for (const auto& call : peer.Calls()) {
                    // std::hex stays set on the stream, so std::dec must follow, or a later
                    // "reached=10" would print as "reached=a". Failure codes come out in the form
                    // the fail command takes, such as 80004005.
                    std::cout << "call " << call.object_kind << " " << call.operation << " "
                              << Join(call.arguments) << " -> " << std::hex << call.hresult
                              << std::dec << "\n";
                }
            } else {
                std::cout << "error: bad command: " << line << std::endl;
                continue;
            }
            // Reached by the commands that did not print a result or an error of their own; the
            // flush also sends out the list lines before it.
            std::cout << "ok" << std::endl;
        }
        int signal = 0;
        // Input has ended, but the peer goes on serving on its own threads until a signal comes.
        // Leaving the block then destroys it.
        sigwait(&signals, &signal);
    } catch (const std::exception& error) {
        // The peer, if it was built, is already destroyed here by unwinding. Status 1 tells a
        // failure at run time from the 2 of a bad command line.
        std::cerr << "kelto_peer: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
