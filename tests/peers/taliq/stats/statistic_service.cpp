/*
 * Takes a request for the statistics path, checks it against the one form a client must send,
 * records it and answers it. The router's handler calls State::Handle, which runs
 * ParseStatisticPiece (headers, then ParseForm, then CheckFields) and picks the answer before
 * storing the piece. Test threads and the peer's thread meet in State: its mutex guards the queued
 * answers, the pieces and the hold flags, and its condition variable reports changes to them. A
 * test queues answers or calls Hold() before the client sends, and must call Release() before held
 * answers go out.
 */
#include "peers/taliq/stats/statistic_service.h"

#include <condition_variable>
#include <mutex>

namespace taliq::peer {
namespace {

constexpr const char* kCrLf = "\r\n";

bool IsUpperHex(const std::string& text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // An empty string passes the loop untouched, so it is refused here.
    return !text.empty();
}

// Splits the form; false with `problem` set when it is not the statistics form.
bool ParseForm(const std::string& body, StatisticPiece& piece) {
    const std::string delimiter = "--" + piece.boundary;
    const std::string head_prefix = "Content-Disposition: form-data; name=\"";
    const std::string head_suffix = "\"\r\nContent-Type: application/octet-stream";
    std::size_t position = 0;
    while (true) {
        // position is at most body.size() here, which compare() needs to avoid throwing. It moves
        // past text that was just matched, and an empty body simply fails this match at 0.
        if (body.compare(position, delimiter.size(), delimiter) != 0) {
            piece.problem = "delimiter expected at " + std::to_string(position);
            return false;
        }
        position += delimiter.size();
        // The dashes count as the end if their CRLF is the body's last two bytes. With anything
        // behind them the CRLF test below fails instead.
        if (body.compare(position, 4, "--\r\n") == 0 && position + 4 == body.size()) {
            piece.closing_without_dashes = false;
            return true;
        }
        if (body.compare(position, 2, kCrLf) != 0) {
            piece.problem = "CRLF expected after the delimiter at " + std::to_string(position);
            return false;
        }
        position += 2;
        // A delimiter with a plain CRLF and nothing after it also ends the form; the flag lets a
        // test tell the two endings apart.
        if (position == body.size()) {
            piece.closing_without_dashes = true;
            return true;
        }
        std::size_t head_end = body.find("\r\n\r\n", position);
        if (head_end == std::string::npos) {
            piece.problem = "part head without end";
            return false;
        }
        std::string head = body.substr(position, head_end - position);
        // The size test comes first so that the subtractions below cannot wrap around. Its <= also
        // refuses an empty name.
        if (head.size() <= head_prefix.size() + head_suffix.size() ||
            head.compare(0, head_prefix.size(), head_prefix) != 0 ||
            head.compare(head.size() - head_suffix.size(), head_suffix.size(), head_suffix) != 0) {
            piece.problem = "unexpected part head: " + head;
            return false;
        }
        std::string name =
            head.substr(head_prefix.size(), head.size() - head_prefix.size() - head_suffix.size());
        std::size_t value_start = head_end + 4;
        // A value may contain CRLF itself, as logcontent does: it ends where CRLF is directly
        // followed by the delimiter.
        std::size_t value_end = body.find(kCrLf + delimiter, value_start);
        if (value_end == std::string::npos) {
            piece.problem = "part " + name + " without end";
            return false;
        }
        if (piece.fields.count(name) != 0) {
            piece.problem = "part " + name + " twice";
            return false;
        }
        piece.field_names.push_back(name);
        piece.fields[name] = body.substr(value_start, value_end - value_start);
        // Steps over the CRLF and leaves position on the delimiter, where the next round expects
        // it.
        position = value_end + 2;
    }
}

// The checks after the form parsed.
bool CheckFields(StatisticPiece& piece) {
    // Comparing whole vectors catches a missing, extra or misplaced field at once. Past this point
    // every name looked up below is present, so operator[] adds no entries.
    if (piece.field_names != StatisticFormFields()) {
        piece.problem = "fields not in the form's order";
        return false;
    }
    if (piece.fields["appid"] != "19" || piece.fields["platform"] != "5") {
        piece.problem = "appid or platform wrong";
        return false;
    }
    const std::string& content = piece.fields["logcontent"];
    // The size is compared as decimal text and counts the line ends: "ab\r\n" needs "4", and "04"
    // is refused.
    if (piece.fields["logsize"] != std::to_string(content.size())) {
        piece.problem = "logsize " + piece.fields["logsize"] + " for " +
                        std::to_string(content.size()) + " bytes";
        return false;
    }
    // The loop below relies on this: with a CRLF at the very end, each find() succeeds and end is
    // never npos.
    if (content.empty() || content.size() < 2 || content.compare(content.size() - 2, 2, kCrLf)) {
        piece.problem = "logcontent does not end with CRLF";
        return false;
    }
    std::size_t start = 0;
    // For "a\r\nb\r\n" start goes 0, 3, 6 and the lines are "a" and "b".
    while (start < content.size()) {
        std::size_t end = content.find(kCrLf, start);
        std::string line = content.substr(start, end - start);
        if (line.find_first_not_of(" \t") == std::string::npos) {
            piece.problem = "blank line in logcontent";
            return false;
        }
        // Cutting at CRLF can leave a single CR or LF inside a line, as in "a\nb".
        if (line.find_first_of("\r\n") != std::string::npos) {
            piece.problem = "bare CR or LF in logcontent";
            return false;
        }
        piece.lines.push_back(line);
        start = end + 2;
    }
    return true;
}

}  // namespace

const std::vector<std::string>& StatisticFormFields() {
    static const std::vector<std::string> fields{"appid", "appversion", "logcontent", "logsize",
                                                 "os",    "platform",   "vid",        "channelid"};
    return fields;
}

// The checks stop at the first failure, which leaves well_formed false and names the cause in
// problem. What was read up to then stays in the piece for the test to inspect.
StatisticPiece ParseStatisticPiece(const RecordedRequest& request) {
    StatisticPiece piece;
    piece.request = request;
    if (request.method != "POST" || request.query != kStatisticQuery) {
        piece.problem = "not a POST with the statistics query";
        return piece;
    }
    if (request.HeaderCount("Content-Length") != 1 ||
        request.Header("Content-Length") != std::to_string(request.body.size()) ||
        request.HeaderCount("Transfer-Encoding") != 0) {
        piece.problem = "not one Content-Length for the whole body";
        return piece;
    }
    const std::string type = request.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    if (type.compare(0, prefix.size(), prefix) != 0) {
        piece.problem = "Content-Type " + type;
        return piece;
    }
    piece.boundary = type.substr(prefix.size());
    if (piece.boundary.size() != 32 || !IsUpperHex(piece.boundary)) {
        piece.problem = "boundary is not 32 upper-case hex digits";
        return piece;
    }
    // CheckFields needs the complete field list, so it runs only if ParseForm succeeded.
    piece.well_formed = ParseForm(request.body, piece) && CheckFields(piece);
    return piece;
}

struct StatisticService::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Answer> scripted;
    std::vector<StatisticPiece> pieces;
    bool holding = false;
    std::size_t held = 0;

    // Parsing needs no shared state and is done before locking. Taking the scripted answer and
    // storing the piece happen under one lock, so answers are handed out in the order of pieces.
    Answer Handle(const RecordedRequest& request) {
        StatisticPiece piece = ParseStatisticPiece(request);
        Answer answer =
            piece.well_formed ? Answer::Ok("{\"ret\":0}") : Answer::Status(400, "{\"ret\":-1}");
        std::unique_lock lock(mutex);
        // A malformed piece gets its 400 and leaves the queue alone, so a scripted answer still
        // waits for the next well-formed one.
        if (piece.well_formed && !scripted.empty()) {
            answer = std::move(scripted.front());
            scripted.pop_front();
        }
        // Actions other than kRespond are recorded as 0, which keeps such a piece out of Lines().
        piece.status = answer.action == Answer::Action::kRespond ? answer.status : 0;
        // Stored before the wait below, so Pieces() already shows a piece whose answer is being
        // held.
        pieces.push_back(std::move(piece));
        if (holding) {
            ++held;
            changed.notify_all();
            // The wait gives up the mutex, so the test can still read pieces and call Release().
            changed.wait(lock, [this] { return !holding; });
        }
        changed.notify_all();
        return answer;
    }
};

StatisticService::StatisticService(Router& router) : state_(std::make_shared<State>()) {
    // The handler captures its own shared_ptr and not this, so State lives as long as the router
    // keeps the handler.
    router.SetHandler(kStatisticPath, [state = state_](const RecordedRequest& request) {
        return state->Handle(request);
    });
}

StatisticService::~StatisticService() {
    Release();
}

// Shares one queue with CloseNext() and StallNext(): FailNext(500) then CloseNext() fails the
// first well-formed piece and closes on the second.
void StatisticService::FailNext(int status) {
    std::lock_guard lock(state_->mutex);
    state_->scripted.push_back(Answer::Status(status, "{\"ret\":-1}"));
}

void StatisticService::CloseNext() {
    std::lock_guard lock(state_->mutex);
    state_->scripted.push_back(Answer::Close());
}

// Scripts one piece's answer; unlike Hold(), it does not make Handle() wait.
void StatisticService::StallNext() {
    std::lock_guard lock(state_->mutex);
    state_->scripted.push_back(Answer::Hold());
}

void StatisticService::Hold() {
    std::lock_guard lock(state_->mutex);
    state_->holding = true;
    // Release() leaves the count as it is, so it restarts here and WaitForHeld() counts from the
    // latest Hold().
    state_->held = 0;
}

void StatisticService::Release() {
    {
        // The flag changes under the mutex so that a waiter cannot miss it between its test and
        // its sleep. The block ends before the notify, so woken threads find the mutex free.
        std::lock_guard lock(state_->mutex);
        state_->holding = false;
    }
    state_->changed.notify_all();
}

bool StatisticService::WaitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->held >= count; });
}

std::vector<StatisticPiece> StatisticService::Pieces() const {
    std::lock_guard lock(state_->mutex);
    return state_->pieces;
}

std::vector<std::string> StatisticService::Lines() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> lines;
    for (const StatisticPiece& piece : state_->pieces) {
        if (piece.status == 200) {
            lines.insert(lines.end(), piece.lines.begin(), piece.lines.end());
        }
    }
    return lines;
}

// Malformed pieces count too, and Clear() sets the count back to zero.
bool StatisticService::WaitForPieces(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->pieces.size() >= count; });
}

// Also drops scripted answers not yet used; the hold flag and held count stay as they are.
void StatisticService::Clear() {
    std::lock_guard lock(state_->mutex);
    state_->pieces.clear();
    state_->scripted.clear();
}

std::string StatisticConnectTo(const TaliqPeer& peer, const std::string& host) {
    return host + ":80:127.0.0.1:" + std::to_string(peer.http_port());
}

}  // namespace taliq::peer
