// One KeltoTaliqService through N Taliq outages, measured from outside between
// the Taliq and KELTO test peers, with a file from KELTO every P seconds, one
// from Taliq in each period, and texts both ways throughout:
//   - each KELTO file's uploads, counted at the peers (see peer_uploads.h),
//     against one per file, beside the requests of its message that reached
//     Taliq: a file whose message meets an outage after its upload is sent
//     again as its message only;
//   - what arrived against what was written, both ways (lost, doubled, out of
//     order; files among the texts of their conversation, their bytes
//     compared), and what the service's journal still holds once it stopped;
//   - the lines of the sending manager's tick check in the service's log: a
//     conversation it had to start, or a journal read it had to make, because
//     no path did (reference: 0);
//   - the service's descriptors, threads, eventfds and resident memory at the
//     start (after a first image and document each way, so that what is made
//     lazily exists) and at the end, against the start plus 10 descriptors and
//     5 threads. Each is read once no count has fallen for 20 s: the CDN
//     library lets go of a transfer's handler on a tick of its own, and the
//     image library's idle workers end 15 s after the last thumbnail. The
//     highest counts between the two readings are shown beside them: what a
//     transfer holds for minutes after it ended shows there, not at the end.
//
// The outages take turns: Taliq closing every tq_sendmsg without an answer
// (the rest of Taliq, the CDN and Brel serve); Taliq refusing connections
// (cgi; the CDN and Brel serve); everything down (Taliq refusing, the CDN
// closing every pack, Brel resetting every piece and download). Each outage
// starts between 3 s before and 0.5 s after a KELTO file is written. Half of
// the files go to a conversation of their own, whose queue no outage has
// stopped when they come: they are uploaded at once and their message is
// retried through the outage. The other half wait behind texts that the
// outage holds, and are uploaded once it is over.
//
//   outage_soak [--outages N] [--file-period-s P] [--outage-s MIN-MAX]
//               [--seed S] [--text-period-s T] [--settle-quiet-s Q]
//               [--shipped-retry] [--trace-settle] [--hold-s H]
//
// The defaults are the case to show: 9 outages of 17-33 s, a file every 120 s
// (about 18 minutes). --shipped-retry runs the service with its shipped
// sending retry (1 s growing to 60 s) instead of the harness's 100 ms to 2 s;
// --trace-settle prints the counts as they fall; --hold-s keeps the service
// running that long after the end's reading (its pid printed), to look at it
// with other tools.
// OUTAGE_SOAK_SERVICE_PROGRAM names another build's KeltoTaliqService.
// Exit status: 0 when every figure is within its reference, 3 when one is
// not, 1 when the run itself failed.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/arrival_tally.h"
#include "e2e/bridge_harness.h"
#include "peer_uploads.h"
#include "service/message/journal/message_journal.h"
#include "support/process_usage.h"

namespace {

using namespace taliq;
using Clock = std::chrono::steady_clock;
using e2e::BridgeHarness;
using e2e::Texts;
using test::ProcessUsage;

constexpr int kMoreDescriptors = 10;
constexpr int kMoreThreads = 5;
// KELTO's texts go to conversations 1 and 2, Taliq's to 3 and 4. KELTO's
// files take turns between a conversation of their own, whose queue an outage
// has not stopped when they come (they are uploaded at once and their message
// meets the outage), and the first, behind its texts. Taliq's go to the third,
// among its texts: KELTO takes them in the order they were written.
constexpr int kTextConversation = 1;
constexpr int kKeltoFileConversation = 5;
constexpr int kTaliqFileConversation = 3;

struct Options {
    int outages = 9;
    double file_period_s = 120;
    double outage_min_s = 17;
    double outage_max_s = 33;
    std::uint32_t seed = 1;
    // 0: a 24th of the file period.
    double text_period_s = 0;
    // The counts are read once they have not fallen for this long.
    double settle_quiet_s = 20;
    double settle_limit_s = 180;
    // Everything written must arrive within this after the last outage.
    double drain_limit_s = 300;
    bool shipped_retry = false;
    bool trace_settle = false;
    double hold_s = 0;
    // The service is another build's (OUTAGE_SOAK_SERVICE_PROGRAM).
    bool other_build = false;
};

enum class OutageKind { kMessageCallsClosed, kRefusing, kAllDown };

const char* Describe(OutageKind kind) {
    switch (kind) {
        case OutageKind::kMessageCallsClosed:
            return "tq_sendmsg closed";
        case OutageKind::kRefusing:
            return "Taliq refusing";
        case OutageKind::kAllDown:
            return "Taliq refusing, CDN and Brel down";
    }
    return "";
}

struct Outage {
    OutageKind kind = OutageKind::kMessageCallsClosed;
    double start = 0;  // seconds after the soak began, as planned
    double length = 0;
    double began = 0;  // as it happened
    double ended = 0;
};

// A file written on one side.
struct SoakFile {
    std::string name;
    bool image = false;
    std::string content;
    std::string md5;
    // KELTO's files: the store's id (Brel names the file by it) and the
    // conversation.
    std::string store_id;
    int conversation = kKeltoFileConversation;
    double written = -1;  // seconds after the soak began; < 0: the warm-up
    bool from_kelto = true;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string TallyText(const e2e::Tally& tally) {
    std::ostringstream text;
    text << tally;
    return text.str();
}

bool ParseRange(const std::string& text, double& low, double& high) {
    const auto dash = text.find('-');
    if (dash == std::string::npos) {
        low = high = std::atof(text.c_str());
    } else {
        low = std::atof(text.substr(0, dash).c_str());
        high = std::atof(text.substr(dash + 1).c_str());
    }
    return low > 0 && high >= low;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--shipped-retry") {
            options.shipped_retry = true;
            continue;
        }
        if (arg == "--trace-settle") {
            options.trace_settle = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "outage_soak: " << arg << " wants a value\n";
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--outages") {
            options.outages = std::atoi(value.c_str());
        } else if (arg == "--file-period-s") {
            options.file_period_s = std::atof(value.c_str());
        } else if (arg == "--outage-s") {
            if (!ParseRange(value, options.outage_min_s, options.outage_max_s)) {
                std::cerr << "outage_soak: --outage-s wants MIN-MAX seconds\n";
                return false;
            }
        } else if (arg == "--seed") {
            options.seed = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (arg == "--text-period-s") {
            options.text_period_s = std::atof(value.c_str());
        } else if (arg == "--settle-quiet-s") {
            options.settle_quiet_s = std::atof(value.c_str());
        } else if (arg == "--hold-s") {
            options.hold_s = std::atof(value.c_str());
        } else {
            std::cerr << "outage_soak: unknown argument " << arg << "\n";
            return false;
        }
    }
    // An outage ends before the next period's file, with time to spare for
    // the retries to get through.
    if (options.outages < 1 || options.outage_max_s + 4 > options.file_period_s) {
        std::cerr << "outage_soak: wants at least one outage, and a file period at least 4 s "
                     "longer than the longest outage\n";
        return false;
    }
    if (options.text_period_s <= 0) {
        options.text_period_s = options.file_period_s / 24;
    }
    return true;
}

// What the process holds by kind: its threads by name, its descriptors by
// what they point at (sockets, pipes and anonymous inodes by kind, files by
// path).
struct Holdings {
    std::map<std::string, int> threads;
    std::map<std::string, int> descriptors;
};

Holdings ReadHoldings(pid_t pid) {
    const std::string root = "/proc/" + std::to_string(pid);
    Holdings holdings;
    for (const std::string& task : test::ProcFolderEntries(root + "/task")) {
        std::ifstream comm(root + "/task/" + task + "/comm");
        std::string name;
        if (std::getline(comm, name)) {
            ++holdings.threads[name];
        }
    }
    for (const std::string& fd : test::ProcFolderEntries(root + "/fd")) {
        char target[256];
        const ssize_t length = ::readlink((root + "/fd/" + fd).c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            continue;
        }
        std::string text(target, static_cast<std::size_t>(length));
        for (const char* kind : {"socket:", "pipe:"}) {
            if (text.rfind(kind, 0) == 0) {
                text = kind;
                text.pop_back();
            }
        }
        ++holdings.descriptors[text];
    }
    return holdings;
}

// "name 3 -> 5" for each entry whose count differs.
std::string Changes(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
    std::set<std::string> names;
    for (const auto& [name, count] : before) {
        names.insert(name);
    }
    for (const auto& [name, count] : after) {
        names.insert(name);
    }
    std::string text;
    for (const std::string& name : names) {
        const int was = before.count(name) ? before.at(name) : 0;
        const int is = after.count(name) ? after.at(name) : 0;
        if (was != is) {
            text += (text.empty() ? "" : ", ") + name + " " + std::to_string(was) + " -> " +
                    std::to_string(is);
        }
    }
    return text.empty() ? "none" : text;
}

// Alive, not a zombie: an ended process reads as holding nothing.
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto name_end = text.rfind(") ");
    return name_end != std::string::npos && name_end + 2 < text.size() &&
           text[name_end + 2] != 'Z' && text[name_end + 2] != 'X';
}

// Reads the service's usage until no count has fallen for `quiet`, at most
// `limit`; the last reading, and how long it took.
// `trace`: each change printed as it is seen.
ProcessUsage Settle(pid_t pid, double quiet, double limit, double& took, bool trace) {
    const std::string process = std::to_string(pid);
    const auto start = Clock::now();
    ProcessUsage lowest = test::ReadProcessUsage(process);
    ProcessUsage now = lowest;
    auto last_fall = start;
    while (Seconds(Clock::now() - last_fall) < quiet && Seconds(Clock::now() - start) < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const ProcessUsage before = now;
        now = test::ReadProcessUsage(process);
        if (trace && (now.descriptors != before.descriptors || now.threads != before.threads ||
                      now.eventfds != before.eventfds)) {
            std::printf("  settling, %5.1f s: %d descriptors, %d eventfds, %d threads\n",
                        Seconds(Clock::now() - start), now.descriptors, now.eventfds, now.threads);
        }
        if (now.descriptors < lowest.descriptors || now.threads < lowest.threads ||
            now.eventfds < lowest.eventfds) {
            last_fall = Clock::now();
        }
        lowest.descriptors = std::min(lowest.descriptors, now.descriptors);
        lowest.threads = std::min(lowest.threads, now.threads);
        lowest.eventfds = std::min(lowest.eventfds, now.eventfds);
    }
    took = Seconds(Clock::now() - start);
    return now;
}

// The highest counts of the service's usage while it runs, each with the
// moment it was read, sampled on a thread of its own.
class PeakSampler {
public:
    struct Peak {
        int value = 0;
        double at = 0;  // seconds after `from`
    };

    PeakSampler(pid_t pid, Clock::time_point from) : pid_(std::to_string(pid)), from_(from) {
        thread_ = std::thread([this] { Sample(); });
    }
    ~PeakSampler() { Stop(); }

    void Stop() {
        running_.store(false);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    Peak descriptors, threads, eventfds, sockets;
    std::int64_t rss_kib = 0;
    double rss_at = 0;

private:
    void Sample() {
        while (running_.load()) {
            const ProcessUsage now = test::ReadProcessUsage(pid_);
            const double at = Seconds(Clock::now() - from_);
            auto raise = [at](Peak& peak, int value) {
                if (value > peak.value) {
                    peak = {value, at};
                }
            };
            raise(descriptors, now.descriptors);
            raise(threads, now.threads);
            raise(eventfds, now.eventfds);
            raise(sockets, now.sockets);
            if (now.rss_kib > rss_kib) {
                rss_kib = now.rss_kib;
                rss_at = at;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    const std::string pid_;
    const Clock::time_point from_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

class Soak {
public:
    Soak(Options options, e2e::BridgeOptions bridge_options)
        : options_(options), bridge_(std::move(bridge_options)), random_(options.seed) {}

    int Run();

private:
    void WarmUp();
    void Plan();
    void RunSchedule();
    void Drain();

    void BeginOutage(Outage& outage);
    void EndOutage(Outage& outage);
    void KeltoSendsFile(std::size_t index);
    void TaliqSendsFile(std::size_t index);
    void KeltoWritesText();
    void TaliqWritesText();

    SoakFile MakeFile(const std::string& stem, bool image, bool from_kelto,
                      int conversation = kKeltoFileConversation);
    double Now() const { return Seconds(Clock::now() - began_); }

    Texts ArrivedAtTaliq();
    Texts ArrivedInKelto();
    struct BytesCheck {
        int compared = 0;
        int damaged = 0;
    };
    BytesCheck Damaged(const std::vector<SoakFile>& files, bool at_taliq);
    bool AllArrived();

    bool ReportUploads();
    bool ReportArrivals();
    bool ReportUsage(double start_took, const ProcessUsage& start, double end_took,
                     const ProcessUsage& end, bool running, const PeakSampler& peak);
    std::string OutageNear(double written) const;

    Options options_;
    BridgeHarness bridge_;
    std::mt19937 random_;
    bench::CdnOutage cdn_outage_;
    Clock::time_point began_;

    std::vector<Outage> outages_;
    std::vector<SoakFile> kelto_files_;
    std::vector<SoakFile> taliq_files_;
    // Planned: the moments of the files of each side.
    std::vector<double> kelto_file_at_;
    std::vector<double> taliq_file_at_;
    Texts to_taliq_;
    Texts to_kelto_;
    int texts_ = 0;
    int next_file_ = 0;
    bool journal_read_ = false;
    bool journal_empty_ = true;
    std::uint64_t journal_to_taliq_ = 0;
    std::uint64_t journal_to_kelto_ = 0;
    pid_t pid_ = -1;
    Holdings start_holdings_;
    Holdings end_holdings_;
};

SoakFile Soak::MakeFile(const std::string& stem, bool image, bool from_kelto, int conversation) {
    SoakFile file;
    const int number = next_file_++;
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "soak-%03d-", number);
    file.image = image;
    file.from_kelto = from_kelto;
    file.store_id = "SOAK_" + std::to_string(number);
    file.conversation = conversation;
    if (image) {
        file.name = prefix + stem + ".jpg";
        // Another size each: no two images share their bytes, so an MD5 the
        // CDN already holds is always this file's own.
        file.content = BridgeHarness::MakeImage(320 + number, 200 + (number % 7));
        if (file.content.empty()) {
            throw std::runtime_error("the image library made no image");
        }
    } else {
        file.name = prefix + stem + ".pdf";
        std::string content(150 * 1024 + number * 64, '\0');
        std::uniform_int_distribution<int> byte(0, 255);
        for (char& c : content) {
            c = static_cast<char>(byte(random_));
        }
        file.content = std::move(content);
    }
    file.md5 = peer::Md5Hex(file.content);
    return file;
}

void Soak::KeltoSendsFile(std::size_t index) {
    SoakFile& file = kelto_files_[index];
    file.written = began_ == Clock::time_point() ? -1 : Now();
    if (bridge_.KeltoSendsFile("alice", "bob", e2e::ConversationId(file.conversation),
                               {file.image, file.store_id, file.name, file.content}) != 1) {
        throw std::runtime_error("KELTO did not take " + file.name);
    }
    to_taliq_[e2e::ConversationId(file.conversation)].push_back("file:" + file.name);
}

void Soak::TaliqSendsFile(std::size_t index) {
    SoakFile& file = taliq_files_[index];
    file.written = began_ == Clock::time_point() ? -1 : Now();
    const std::string conversation = e2e::ConversationId(kTaliqFileConversation);
    bridge_.TaliqWrites(
        bridge_.TaliqFile("bob", {"alice"}, conversation, file.image, file.name, file.content));
    to_kelto_[conversation].push_back("file:" + file.name);
}

void Soak::KeltoWritesText() {
    const int number = ++texts_;
    const std::string conversation = e2e::ConversationId(kTextConversation + number % 2);
    const std::string text = "k" + std::to_string(number);
    if (bridge_.KeltoWrites("alice", "bob", conversation, text) != 1) {
        throw std::runtime_error("KELTO did not take a text");
    }
    to_taliq_[conversation].push_back(text);
}

void Soak::TaliqWritesText() {
    const int number = texts_;
    const std::string conversation = e2e::ConversationId(3 + number % 2);
    const std::string text = "t" + std::to_string(number);
    bridge_.TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, conversation, text));
    to_kelto_[conversation].push_back(text);
}

Texts Soak::ArrivedAtTaliq() {
    Texts texts;
    for (const auto& message : bridge_.sent().Messages()) {
        texts[message.conversation_id].push_back(
            message.content_type == 0 ? message.text : "file:" + message.file_name);
    }
    return texts;
}

Texts Soak::ArrivedInKelto() {
    // One walk over KELTO's deliveries, so that a file keeps its place among
    // the texts of its conversation.
    Texts texts;
    for (const auto& delivery : bridge_.kelto().Deliveries()) {
        const auto& arguments = delivery.arguments;
        // SendMessage (sender, "", receivers, text, conversation); SendFile
        // (sender, "", receivers, path, kind, conversation), the peer's copy
        // named "<n>_<name>".
        if (delivery.operation == "SendMessage" && arguments.size() >= 5) {
            texts[arguments[4].text].push_back(arguments[3].text);
        } else if (delivery.operation == "SendFile" && arguments.size() >= 6) {
            const std::string copy = delivery.copied_file.filename().string();
            texts[arguments[5].text].push_back("file:" + copy.substr(copy.find('_') + 1));
        }
    }
    return texts;
}

// Of the arrivals of `files` (at Taliq or in KELTO), how many were compared,
// and how many came with other bytes than were sent.
Soak::BytesCheck Soak::Damaged(const std::vector<SoakFile>& files, bool at_taliq) {
    std::map<std::string, const SoakFile*> by_name;
    for (const SoakFile& file : files) {
        by_name[file.name] = &file;
    }
    BytesCheck result;
    auto check = [&](const std::string& name, const std::string& content) {
        const auto found = by_name.find(name);
        if (found != by_name.end()) {
            ++result.compared;
            result.damaged += content != found->second->content;
        }
    };
    if (at_taliq) {
        for (const auto& message : bridge_.sent().Messages()) {
            if (message.content_type != 0) {
                check(message.file_name, bridge_.TaliqFileBytes(message));
            }
        }
    } else {
        for (const auto& file : bridge_.KeltoFiles()) {
            check(file.name, file.content);
        }
    }
    return result;
}

bool Soak::AllArrived() {
    return e2e::Compare(to_taliq_, ArrivedAtTaliq()).lost == 0 &&
           e2e::Compare(to_kelto_, ArrivedInKelto()).lost == 0;
}

void Soak::WarmUp() {
    // A first image and document each way: the image library, the CDN
    // library's handlers, the Brel connections exist before the start's
    // reading.
    for (const bool image : {true, false}) {
        kelto_files_.push_back(MakeFile(image ? "warm-image" : "warm-document", image, true));
        KeltoSendsFile(kelto_files_.size() - 1);
        taliq_files_.push_back(MakeFile(image ? "warm-image" : "warm-document", image, false));
        TaliqSendsFile(taliq_files_.size() - 1);
    }
    KeltoWritesText();
    TaliqWritesText();
    const auto limit = Clock::now() + std::chrono::seconds(180);
    while (!AllArrived()) {
        if (Clock::now() > limit) {
            throw std::runtime_error("the first files did not cross within 180 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void Soak::Plan() {
    const double period = options_.file_period_s;
    std::uniform_real_distribution<double> length(options_.outage_min_s, options_.outage_max_s);
    std::uniform_real_distribution<double> lead(-0.5, 3.0);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    for (int k = 0; k < options_.outages; ++k) {
        // The file 4 s into its period; the outage from 3 s before it to
        // 0.5 s after it.
        const double file_at = k * period + 4;
        Outage outage;
        outage.kind = static_cast<OutageKind>(k % 3);
        outage.start = file_at - lead(random_);
        outage.length = length(random_);
        outages_.push_back(outage);
        kelto_file_at_.push_back(file_at);
        kelto_files_.push_back(MakeFile(k % 2 == 0 ? "image" : "document", k % 2 == 0, true,
                                        k % 4 < 2 ? kKeltoFileConversation : kTextConversation));
        // Taliq's anywhere in the period: in an outage or not.
        taliq_file_at_.push_back(k * period + 1 + within(random_) * (period - 2));
        taliq_files_.push_back(MakeFile(k % 2 == 0 ? "document" : "image", k % 2 != 0, false));
    }
}

void Soak::BeginOutage(Outage& outage) {
    outage.began = Now();
    switch (outage.kind) {
        case OutageKind::kMessageCallsClosed:
            bridge_.taliq().cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Close());
            break;
        case OutageKind::kAllDown:
            cdn_outage_.Begin(bridge_.cdn());
            bridge_.brel().SetPieceFault({.kind = peer::BrelPieceFault::Kind::kReset});
            bridge_.brel().SetDownloadFault({.kind = peer::BrelDownloadFault::Kind::kReset});
            [[fallthrough]];
        case OutageKind::kRefusing:
            bridge_.taliq().peer().SetRefusing(true);
            break;
    }
}

void Soak::EndOutage(Outage& outage) {
    switch (outage.kind) {
        case OutageKind::kMessageCallsClosed:
            bridge_.taliq().cgi().ClearScripts();
            break;
        case OutageKind::kAllDown:
            cdn_outage_.End(bridge_.cdn());
            bridge_.brel().SetPieceFault({});
            bridge_.brel().SetDownloadFault({});
            [[fallthrough]];
        case OutageKind::kRefusing:
            bridge_.taliq().peer().SetRefusing(false);
            break;
    }
    outage.ended = Now();
}

void Soak::RunSchedule() {
    enum class Step { kOutageBegins, kOutageEnds, kKeltoFile, kTaliqFile, kTexts };
    struct Event {
        double at;
        Step step;
        std::size_t index;
    };
    std::vector<Event> events;
    const std::size_t warm = kelto_files_.size() - outages_.size();
    for (std::size_t k = 0; k < outages_.size(); ++k) {
        events.push_back({outages_[k].start, Step::kOutageBegins, k});
        events.push_back({outages_[k].start + outages_[k].length, Step::kOutageEnds, k});
        events.push_back({kelto_file_at_[k], Step::kKeltoFile, warm + k});
        events.push_back({taliq_file_at_[k], Step::kTaliqFile, warm + k});
    }
    const double end = outages_.size() * options_.file_period_s;
    for (double at = options_.text_period_s / 2; at < end; at += options_.text_period_s) {
        events.push_back({at, Step::kTexts, 0});
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    for (const Event& event : events) {
        std::this_thread::sleep_until(
            began_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(event.at)));
        switch (event.step) {
            case Step::kOutageBegins:
                BeginOutage(outages_[event.index]);
                std::printf("%7.1f s  outage %zu begins (%s, %.1f s)\n", Now(), event.index + 1,
                            Describe(outages_[event.index].kind), outages_[event.index].length);
                break;
            case Step::kOutageEnds:
                EndOutage(outages_[event.index]);
                std::printf("%7.1f s  outage %zu ends\n", Now(), event.index + 1);
                break;
            case Step::kKeltoFile:
                KeltoSendsFile(event.index);
                std::printf("%7.1f s  KELTO sends %s\n", Now(), kelto_files_[event.index].name.c_str());
                break;
            case Step::kTaliqFile:
                TaliqSendsFile(event.index);
                std::printf("%7.1f s  Taliq sends %s\n", Now(), taliq_files_[event.index].name.c_str());
                break;
            case Step::kTexts:
                KeltoWritesText();
                TaliqWritesText();
                break;
        }
    }
    std::this_thread::sleep_until(
        began_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(end)));
}

void Soak::Drain() {
    const auto from = Clock::now();
    while (!AllArrived() && Seconds(Clock::now() - from) < options_.drain_limit_s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("%7.1f s  %s %.1f s after the last period\n", Now(),
                AllArrived() ? "everything arrived" : "still missing items", Seconds(Clock::now() - from));
}

std::string Soak::OutageNear(double written) const {
    if (written < 0) {
        return "warm-up";
    }
    for (std::size_t k = 0; k < outages_.size(); ++k) {
        const Outage& outage = outages_[k];
        char text[96];
        if (written >= outage.began && written <= outage.ended) {
            std::snprintf(text, sizeof(text), "%.1f s into #%zu", written - outage.began, k + 1);
            return text;
        }
        if (written < outage.began && outage.began - written <= 5) {
            std::snprintf(text, sizeof(text), "%.1f s before #%zu", outage.began - written, k + 1);
            return text;
        }
    }
    return "-";
}

bool Soak::ReportUploads() {
    const auto cdn = bench::CountCdnUploads(bridge_.cdn().packs(), cdn_outage_.Closed());
    const auto brel = bench::CountBrelUploads(bridge_.brel().Files());
    const auto attempts = bridge_.taliq().cgi().RecordsFor("tq_sendmsg");
    std::printf("\nKELTO files and their uploads, counted at the peers (CDN: upload tasks by their "
                "key; Brel: tq_brelcreate); uploads: those that ended whole:\n");
    std::printf("  %-26s %-5s %-6s %-18s %7s %5s %8s %13s %15s %8s\n", "file", "via", "queue",
                "written", "uploads", "cut", "refused", "packs closed", "sends at Taliq", "arrived");
    Texts arrived = ArrivedAtTaliq();
    int whole = 0;
    int files_once = 0;
    int most = 0;
    int retried_through = 0;
    for (const SoakFile& file : kelto_files_) {
        bench::FileUploads counts;
        if (file.image) {
            const auto found = cdn.find(file.md5);
            counts = found == cdn.end() ? bench::FileUploads() : found->second;
        } else {
            const auto found = brel.find(file.store_id);
            counts = found == brel.end() ? bench::FileUploads() : found->second;
        }
        std::size_t tries = 0;
        for (const auto& record : attempts) {
            tries += record.message_text.find(file.name) != std::string::npos;
        }
        const auto& in_conversation = arrived[e2e::ConversationId(file.conversation)];
        const auto times = std::count(in_conversation.begin(), in_conversation.end(), "file:" + file.name);
        whole += counts.whole;
        files_once += counts.whole == 1;
        most = std::max(most, counts.whole);
        retried_through += counts.whole == 1 && tries > 1;
        std::printf("  %-26s %-5s %-6s %-18s %7d %5d %8d %13d %15zu %8ld\n", file.name.c_str(),
                    file.image ? "CDN" : "Brel",
                    file.conversation == kKeltoFileConversation ? "alone" : "texts",
                    OutageNear(file.written).c_str(), counts.whole, counts.cut, counts.refused,
                    counts.closed_packs, tries, static_cast<long>(times));
    }
    const int files = static_cast<int>(kelto_files_.size());
    std::printf("uploads that ended whole: %d for %d files, %.2f per file (reference: 1 per "
                "file); files uploaded exactly once: %d of %d; most for one file: %d\n",
                whole, files, static_cast<double>(whole) / files, files_once, files, most);
    std::printf("files whose message was tried more than once after their one upload: %d\n",
                retried_through);
    return files_once == files && whole == files;
}

bool Soak::ReportArrivals() {
    const e2e::Tally taliq = e2e::Compare(to_taliq_, ArrivedAtTaliq());
    const e2e::Tally kelto = e2e::Compare(to_kelto_, ArrivedInKelto());
    const BytesCheck at_taliq = Damaged(kelto_files_, true);
    const BytesCheck in_kelto = Damaged(taliq_files_, false);
    std::printf("\nKELTO -> Taliq (files and texts): %s (reference: 0 each); files with other "
                "bytes: %d of %d arrived (reference: 0)\n",
                TallyText(taliq).c_str(), at_taliq.damaged, at_taliq.compared);
    std::printf("Taliq -> KELTO (files and texts): %s (reference: 0 each); files with other "
                "bytes: %d of %d arrived (reference: 0)\n",
                TallyText(kelto).c_str(), in_kelto.damaged, in_kelto.compared);
    if (journal_read_) {
        std::printf("journal after the stop: %llu to Taliq, %llu to KELTO (reference: 0)\n",
                    static_cast<unsigned long long>(journal_to_taliq_),
                    static_cast<unsigned long long>(journal_to_kelto_));
    } else {
        // Another build's file may be of another schema version.
        std::printf("journal after the stop: not read (missing, or of another schema version)\n");
    }
    const auto lines = bridge_.LogTexts();
    auto count = [&](const std::string& part) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    std::printf("service log: %ld CDN uploads begun, %ld uploads failed, %ld sends failed, %ld "
                "taken as refused, %ld files replaced by a notice, %ld discarded\n",
                static_cast<long>(count("Begin uploading cdn file")),
                static_cast<long>(count("] Upload failed") + count("Upload file failed")),
                static_cast<long>(count(" Send message failed.")),
                static_cast<long>(count("taken as refused")),
                static_cast<long>(count("generate a text message for replaceing")),
                static_cast<long>(count("Discard message")));
    // The sending manager's last line of defence: a conversation it had to
    // start, or a journal read it had to make, because no path did.
    std::printf("service log: %ld lines of the tick's check (reference: 0)\n",
                static_cast<long>(count("The tick's check found")));
    return taliq.faults() == 0 && kelto.faults() == 0 && at_taliq.damaged == 0 &&
           in_kelto.damaged == 0;
}

bool Soak::ReportUsage(double start_took, const ProcessUsage& start, double end_took,
                       const ProcessUsage& end, bool running, const PeakSampler& peak) {
    std::printf("\nservice pid %d, one process throughout: %s\n", static_cast<int>(pid_),
                running ? "running at the end's reading" : "ENDED before the end's reading");
    std::printf("read after the first file each way (settled in %.0f s) and at the end (settled "
                "in %.0f s):\n",
                start_took, end_took);
    auto ratio = [](std::int64_t end_value, std::int64_t start_value) {
        return static_cast<double>(end_value) / static_cast<double>(std::max<std::int64_t>(start_value, 1));
    };
    std::printf("  descriptors %4d -> %4d  %+4d (reference: at most %+d)  ratio %.2f\n",
                start.descriptors, end.descriptors, end.descriptors - start.descriptors,
                kMoreDescriptors, ratio(end.descriptors, start.descriptors));
    std::printf("  threads     %4d -> %4d  %+4d (reference: at most %+d)   ratio %.2f\n",
                start.threads, end.threads, end.threads - start.threads, kMoreThreads,
                ratio(end.threads, start.threads));
    std::printf("  sockets     %4d -> %4d  %+4d                          ratio %.2f\n",
                start.sockets, end.sockets, end.sockets - start.sockets,
                ratio(end.sockets, start.sockets));
    std::printf("  eventfds    %4d -> %4d  %+4d                          ratio %.2f\n",
                start.eventfds, end.eventfds, end.eventfds - start.eventfds,
                ratio(end.eventfds, start.eventfds));
    std::printf("  resident    %lld KiB -> %lld KiB  %+lld KiB             ratio %.2f\n",
                static_cast<long long>(start.rss_kib), static_cast<long long>(end.rss_kib),
                static_cast<long long>(end.rss_kib - start.rss_kib), ratio(end.rss_kib, start.rss_kib));
    std::printf("highest between the two readings (every 250 ms), beside the start:\n");
    std::printf("  descriptors %4d  %+4d at %7.1f s  ratio %.2f\n", peak.descriptors.value,
                peak.descriptors.value - start.descriptors, peak.descriptors.at,
                ratio(peak.descriptors.value, start.descriptors));
    std::printf("  threads     %4d  %+4d at %7.1f s  ratio %.2f\n", peak.threads.value,
                peak.threads.value - start.threads, peak.threads.at,
                ratio(peak.threads.value, start.threads));
    std::printf("  sockets     %4d  %+4d at %7.1f s  ratio %.2f\n", peak.sockets.value,
                peak.sockets.value - start.sockets, peak.sockets.at,
                ratio(peak.sockets.value, start.sockets));
    std::printf("  eventfds    %4d  %+4d at %7.1f s  ratio %.2f\n", peak.eventfds.value,
                peak.eventfds.value - start.eventfds, peak.eventfds.at,
                ratio(peak.eventfds.value, start.eventfds));
    std::printf("  resident    %lld KiB  %+lld KiB at %7.1f s  ratio %.2f\n",
                static_cast<long long>(peak.rss_kib),
                static_cast<long long>(peak.rss_kib - start.rss_kib), peak.rss_at,
                ratio(peak.rss_kib, start.rss_kib));
    std::printf("threads by name that changed: %s\n",
                Changes(start_holdings_.threads, end_holdings_.threads).c_str());
    std::printf("descriptors by kind that changed: %s\n",
                Changes(start_holdings_.descriptors, end_holdings_.descriptors).c_str());
    return running && end.descriptors - start.descriptors <= kMoreDescriptors &&
           end.threads - start.threads <= kMoreThreads;
}

int Soak::Run() {
    bridge_.Start();
    const std::string missing = bridge_.WaitUntilReady();
    if (!missing.empty()) {
        throw std::runtime_error("the bridge did not get ready:" + missing);
    }
    WarmUp();
    double start_took = 0;
    pid_ = bridge_.pid();
    const ProcessUsage start =
        Settle(pid_, options_.settle_quiet_s, options_.settle_limit_s, start_took,
               options_.trace_settle);
    start_holdings_ = ReadHoldings(pid_);
    Plan();
    std::printf("%d outages of %.0f-%.0f s, a file from KELTO every %.0f s, texts every %.1f s "
                "each way, seed %u; about %.0f s\n",
                options_.outages, options_.outage_min_s, options_.outage_max_s,
                options_.file_period_s, options_.text_period_s, options_.seed,
                options_.outages * options_.file_period_s);
    // The schedule's moments and the peaks' are counted from here.
    began_ = Clock::now();
    PeakSampler peak(pid_, began_);
    RunSchedule();
    Drain();
    peak.Stop();
    double end_took = 0;
    const ProcessUsage end =
        Settle(pid_, options_.settle_quiet_s, options_.settle_limit_s, end_took,
               options_.trace_settle);
    end_holdings_ = ReadHoldings(pid_);
    // Nothing starts the service again here: running now, it is the process
    // the start was read from.
    const bool running = Running(pid_);
    if (options_.hold_s > 0) {
        std::printf("holding the service (pid %d) for %.0f s\n", static_cast<int>(pid_),
                    options_.hold_s);
        std::this_thread::sleep_for(std::chrono::duration<double>(options_.hold_s));
    }
    const int status = bridge_.Stop();
    std::printf("%7.1f s  service stopped with SIGTERM, exit status %d\n", Now(), status);
    logic::MessageJournalOptions journal;
    journal.file = bridge_.root() / "journal" / "MessageJournal.db";
    journal.read_only = true;
    if (auto opened = logic::MessageJournal::Open(journal)) {
        journal_read_ = true;
        journal_to_taliq_ = opened->Count(logic::JournalDirection::kToTaliq);
        journal_to_kelto_ = opened->Count(logic::JournalDirection::kToKelto);
    }
    journal_empty_ = journal_to_taliq_ == 0 && journal_to_kelto_ == 0;

    const bool uploads = ReportUploads();
    const bool arrivals = ReportArrivals();
    const bool usage = ReportUsage(start_took, start, end_took, end, running, peak);
    // Another build's journal may be of a schema this one does not read; this
    // build's is always read.
    const bool clean_stop = status == 0 && (journal_read_ ? journal_empty_ : options_.other_build);
    std::printf("\nwithin the references: uploads %s, arrivals %s, a clean stop with an empty "
                "journal %s, descriptors and threads %s\n",
                uploads ? "yes" : "NO", arrivals ? "yes" : "NO",
                !journal_read_ && status == 0 && options_.other_build ? "(journal not read)"
                : clean_stop                                           ? "yes"
                                                                       : "NO",
                usage ? "yes" : "NO");
    return uploads && arrivals && clean_stop && usage ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    try {
        e2e::BridgeOptions bridge;
        bridge.program = KELTO_TALIQ_SERVICE_PROGRAM;
        if (const char* program = std::getenv("OUTAGE_SOAK_SERVICE_PROGRAM")) {
            bridge.program = program;
            options.other_build = true;
        }
        if (options.shipped_retry) {
            bridge.send_retry_first_ms = 0;
            bridge.send_retry_longest_ms = 0;
        }
        Soak soak(options, bridge);
        return soak.Run();
    } catch (const std::exception& error) {
        std::cerr << "outage_soak: " << error.what() << "\n";
        return 1;
    }
}
