// The bridge at work, for a person to watch: KeltoTaliqService between the
// Taliq and KELTO test peers, a short conversation both ways, and a few lines
// on what crossed and how long it took; then the set-up wizard on a private X
// server, which logs in, starts the service itself through the service
// manager and follows the organisation's sync, with a picture of each page.
// Exit status 0 when every line is ok.
//
//   bridge_demo --program <install root>/bin/KeltoTaliqService --work-dir DIR
//               [--wizard <install root>/bin/KeltoTaliqPlugin]
//
// The programs run from their install root; the peers, the KELTO
// installation, the machine root, the programs' output and the pictures
// (DIR/screenshots) go under DIR.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>

#include <unistd.h>

#include "e2e/bridge_harness.h"
#include "e2e/wizard_harness.h"
#include "support/wait.h"

namespace {

using namespace taliq;
using Clock = std::chrono::steady_clock;

// Cleared by the first failed line and never set again; main turns it into the exit status.
bool all_ok = true;

// The time printed runs from `since` to this call. The arguments are evaluated first, so a wait
// written inside the call is counted too. std::endl flushes, which lets a person watching see the
// line as soon as the step is done.
void Report(bool ok, const std::string& what, Clock::time_point since) {
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    all_ok = all_ok && ok;
    std::cout << (ok ? "  ok    " : "  FAIL  ") << std::left << std::setw(76) << what << std::right
              << std::fixed << std::setprecision(1) << std::setw(8) << ms << " ms" << std::endl;
}

// `count` is the total since the start of the run, not the number for this step, so callers must
// keep it in step with what was sent before. Messages() is indexed only after the wait has
// succeeded.
bool SentTextArrives(e2e::BridgeHarness& bridge, std::size_t count, const std::string& text) {
    return bridge.sent().WaitForMessages(count, std::chrono::seconds(20)) &&
           bridge.sent().Messages().at(count - 1).text == text;
}

// Also counts from the start of the run. Waits for at least `count` texts and leaves their content
// to the caller.
bool KeltoTextsArrive(e2e::BridgeHarness& bridge, std::size_t count) {
    return test::WaitUntil([&] { return bridge.KeltoTexts().size() >= count; });
}

}  // namespace

int main(int argc, char** argv) {
    e2e::BridgeOptions options;
    options.in_place = true;
    std::filesystem::path wizard_program;
    // Options are read as pairs of name and value. A name left without its value is not read: a
    // lone --program leaves the path empty and ends at the usage message below.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--program") {
            options.program = argv[i + 1];
        } else if (arg == "--work-dir") {
            options.work_dir = argv[i + 1];
        } else if (arg == "--wizard") {
            wizard_program = argv[i + 1];
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (options.program.empty() || options.work_dir.empty()) {
        std::cerr << "bridge_demo --program PATH --work-dir DIR [--wizard PATH]\n";
        // Status 2 is for a wrong command line; failed lines and exceptions give 1.
        return 2;
    }
    try {
        e2e::BridgeHarness bridge(options);
        std::cout << "Taliq peer: cgi https://127.0.0.1:" << bridge.taliq().peer().https_port()
                  << ", GAP push server 127.0.0.1:" << bridge.gap().port()
                  << ", Brel port " << bridge.brel().port() << "; KELTO peer "
                  << bridge.kelto().ConnectTo() << ", installation "
                  << bridge.installation().root().string() << std::endl;
        auto start = Clock::now();
        bridge.Start();
        // The returned text lists what has not happened; empty means ready. A failure is reported,
        // but the run goes on.
        const std::string missing = bridge.WaitUntilReady();
        const bool ready = missing.empty();
        const auto uploads = bridge.taliq().cgi().Uploads();
        std::size_t departments = 0, users = 0;
        // The first row of an upload is not counted, and the check for no rows keeps the unsigned
        // subtraction from wrapping round. Type 1 sets the departments and other types the users;
        // a later upload of the same sort replaces the earlier count.
        for (const auto& upload : uploads) {
            (upload.type == 1 ? departments : users) = upload.rows.empty() ? 0 : upload.rows.size() - 1;
        }
        Report(ready, "started, logged in; organisation uploaded (" + std::to_string(departments) +
                          " departments, " + std::to_string(users) + " users)" + (ready ? "" : "; missing:" + missing),
               start);

        // Used in both directions: the replies from Taliq below belong to the conversation KELTO
        // opened.
        const std::string conversation = e2e::ConversationId(1);
        start = Clock::now();
        bridge.KeltoWrites("alice", "bob", conversation, "Hello from KELTO");
        Report(SentTextArrives(bridge, 1, "Hello from KELTO"),
               "KELTO alice -> Taliq bob: a text", start);

        start = Clock::now();
        bridge.KeltoWrites("carol", "alice,bob", e2e::ConversationId(2), "Group news",
                           e2e::kWideGroupIdSigned);
        // The group id has to reach Taliq as the decimal text of the signed value. The && matters:
        // at(1) would throw if the second message had not come.
        const bool group_ok = SentTextArrives(bridge, 2, "Group news") &&
                              bridge.sent().Messages().at(1).group_id ==
                                  std::to_string(e2e::kWideGroupIdSigned);
        Report(group_ok, "KELTO carol -> Taliq: a group text (group id " +
                             std::to_string(e2e::kWideGroupId) + " as " +
                             std::to_string(e2e::kWideGroupIdSigned) + ")",
               start);

        start = Clock::now();
        const std::string image = e2e::BridgeHarness::MakeImage(640, 480);
        std::string document(300000, '\0');
        for (std::size_t i = 0; i < document.size(); ++i) {
            // 251 is prime and does not divide 7919, so the bytes run through all values 0 to 250
            // before repeating (0, 138, 25, ...). A period that is not a power of two makes lost,
            // doubled or shifted blocks of such sizes show up in the comparison.
            document[i] = static_cast<char>(i * 7919 % 251);
        }
        bridge.KeltoSendsFile("alice", "bob", conversation, {true, "IMG-demo-1", "photo.jpg", image});
        bridge.KeltoSendsFile("alice", "bob", conversation,
                              {false, "DOC-demo-1", "report.pdf", document});
        // Four in total: the two texts above and these two files. An empty image counts as a
        // failure, since comparing nothing with nothing would prove nothing.
        bool files_ok = !image.empty() && bridge.sent().WaitForMessages(4, std::chrono::seconds(20));
        if (files_ok) {
            const auto sent = bridge.sent().Messages();
            // Content type 14 marks the image and 20 the document. The fixed indexes also require
            // the two to arrive in the order they were sent.
            files_ok = sent[2].content_type == 14 && bridge.TaliqFileBytes(sent[2]) == image &&
                       sent[3].content_type == 20 && bridge.TaliqFileBytes(sent[3]) == document;
        }
        Report(files_ok,
               "KELTO alice -> Taliq: an image (CDN) and a document (Brel), " +
                   std::to_string((image.size() + document.size()) / 1024) + " KiB, bytes equal",
               start);

        // KELTO reports every delivery back as a message event of its own.
        bridge.kelto().SetEcho({true, false, std::chrono::milliseconds(0)});
        start = Clock::now();
        bridge.TaliqWrites(e2e::BridgeHarness::TaliqText("bob", {"alice"}, conversation,
                                                         "Hello from Taliq"));
        const bool text_ok =
            KeltoTextsArrive(bridge, 1) && bridge.KeltoTexts()[0].text == "Hello from Taliq";
        Report(text_ok, "Taliq bob -> KELTO alice: a text (pushed, fetched over cgi)", start);

        start = Clock::now();
        const std::string long_text(1500, 'x');
        bridge.TaliqWrites(
            e2e::BridgeHarness::TaliqText("bob", {"alice"}, conversation, long_text));
        // The first text plus three pieces makes four.
        bool long_ok = KeltoTextsArrive(bridge, 4);
        std::string joined;
        // Starts at 1 to skip the earlier text and joins the pieces in arrival order, so a swapped
        // or shortened piece would matter. The long_ok condition prevents indexing texts that
        // never came.
        for (std::size_t i = 1; long_ok && i < 4; ++i) {
            joined += bridge.KeltoTexts()[i].text;
        }
        long_ok = long_ok && joined == long_text;
        Report(long_ok, "Taliq bob -> KELTO alice: a long text (1500 characters, 3 pieces)", start);

        start = Clock::now();
        const std::string taliq_image = e2e::BridgeHarness::MakeImage(800, 600);
        bridge.TaliqWrites(bridge.TaliqFile("bob", {"alice"}, conversation, true, "view.jpg",
                                            taliq_image));
        bridge.TaliqWrites(bridge.TaliqFile("bob", {"alice"}, conversation, false, "notes.txt",
                                            document));
        // The waits and comparisons are chained so that the entries are read only once two files
        // are there. The order is part of the check: image first, then the file.
        const bool taliq_files_ok =
            test::WaitUntil([&] { return bridge.KeltoFiles().size() >= 2; }) &&
            bridge.KeltoFiles()[0].name == "view.jpg" &&
            bridge.KeltoFiles()[0].content == taliq_image &&
            bridge.KeltoFiles()[1].name == "notes.txt" && bridge.KeltoFiles()[1].content == document;
        Report(taliq_files_ok, "Taliq bob -> KELTO alice: an image (CDN) and a file (Brel), bytes equal",
               start);

        start = Clock::now();
        // Four text deliveries, one short and three pieces, cause four echoes. Waiting until they
        // have been ignored comes first; checking the sent count right away could pass before an
        // echo had even arrived. The count must still be the four messages that came from KELTO.
        const bool echoes_seen = test::WaitUntil([&] { return bridge.IgnoredEchoes() >= 4; });
        Report(echoes_seen && bridge.sent().Messages().size() == 4,
               "the echoes of the 4 text deliveries not sent back to Taliq", start);

        start = Clock::now();
        // Stopped before the wizard part, because the wizard starts the service itself. The peers
        // belong to the harness, which lives until the end of the try block.
        const int status = bridge.Stop();
        Report(status == 0, "KeltoTaliqService stopped with SIGTERM, exit status " +
                                std::to_string(status), start);
        // Skipping prints a line but leaves all_ok alone, so a run without root can still end with
        // status 0.
        if (!wizard_program.empty() && ::geteuid() != 0) {
            std::cout << "  skip  the set-up wizard: it installs and starts the service, which only root may "
                         "do (sudo bash scripts/run)"
                      << std::endl;
        } else if (!wizard_program.empty()) {
            e2e::WizardOptions wizard_options;
            wizard_options.program = wizard_program;
            wizard_options.screenshots = options.work_dir / "screenshots";
            e2e::WizardHarness wizard(bridge, wizard_options);
            std::cout << "The set-up wizard on a private X server (" << std::getenv("DISPLAY") << ")"
                      << std::endl;
            start = Clock::now();
            // The callback reports a step and then restarts the clock, so the printed times are
            // per step and not since the start of the tour.
            e2e::RunWizardTour(bridge, wizard, {}, [&](bool ok, const std::string& what) {
                Report(ok, what, start);
                start = Clock::now();
            });
            std::cout << "Pictures: " << wizard_options.screenshots.string() << "; the wizard's logs: "
                      << (bridge.root() / "Logs" / "Plugin").string() << std::endl;
        }
        std::cout << "Logs: " << bridge.log_folder().string() << " (the service), "
                  << (options.work_dir / "service.out").string() << " (its output)" << std::endl;
    } catch (const std::exception& error) {
        // An exception ends the demo at once; the lines already printed stay, and the remaining
        // steps are not run.
        std::cerr << "bridge_demo: " << error.what() << "\n";
        return 1;
    }
    return all_ok ? 0 : 1;
}
