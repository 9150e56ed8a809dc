#pragma once

// The statistics endpoint on the test peer (plain HTTP, path
// "/cgi-bin/oss_log"): every piece is parsed as the statistics form, checked
// and recorded with its record lines. A test points the statistics host at
// the peer with ConnectTo() and reads back Pieces() and Lines().
//
// Pieces can be held: while holding, a piece's answer waits until Release()
// (the peer's I/O thread waits with it, so this is for one client at a time).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/taliq/http_peer.h"

namespace taliq::peer {

inline constexpr const char* kStatisticPath = "/cgi-bin/oss_log";
inline constexpr const char* kStatisticQuery =
    "inputc=utf-8&outputc=utf-8&func=OssLogNSid&outputf=json";

// One piece as it arrived.
struct StatisticPiece {
    RecordedRequest request;
    // The form parsed and every check passed; otherwise `problem` says why.
    bool well_formed = false;
    std::string problem;
    std::string boundary;
    // Field names in arrival order, and their values.
    std::vector<std::string> field_names;
    std::map<std::string, std::string> fields;
    // The closing delimiter had no trailing "--".
    bool closing_without_dashes = false;
    // "logcontent" cut at CRLF, without line ends.
    std::vector<std::string> lines;
    // What the peer answered.
    int status = 0;
};

// The form the client must send: these fields in this order.
const std::vector<std::string>& StatisticFormFields();

// Parses and checks one statistics request (method, query, headers, form).
StatisticPiece ParseStatisticPiece(const RecordedRequest& request);

class StatisticService {
public:
    // Registers the path with the router.
    explicit StatisticService(Router& router);
    // Lets a held piece go.
    ~StatisticService();

    StatisticService(const StatisticService&) = delete;
    StatisticService& operator=(const StatisticService&) = delete;

    // The next well-formed piece gets this HTTP status (queued in order).
    void FailNext(int status);
    // The next piece's connection is closed without an answer.
    void CloseNext();
    // The next piece is never answered (its connection stays open).
    void StallNext();

    // Holding: each piece waits for Release() before it is answered.
    void Hold();
    // Answers the held piece(s) and stops holding.
    void Release();
    // Waits until `count` pieces have arrived while holding and wait; false when
    // `timeout` passed.
    bool WaitForHeld(std::size_t count, std::chrono::milliseconds timeout) const;

    std::vector<StatisticPiece> Pieces() const;
    // The lines of every piece answered with 200, in arrival order.
    std::vector<std::string> Lines() const;
    // Waits until `count` pieces were recorded; false when `timeout` passed.
    bool WaitForPieces(std::size_t count, std::chrono::milliseconds timeout) const;
    void Clear();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// "<host>:80:127.0.0.1:<http port>": sends the statistics URL to the peer.
std::string StatisticConnectTo(const TaliqPeer& peer, const std::string& host = "oss.taliq.com");

}  // namespace taliq::peer
