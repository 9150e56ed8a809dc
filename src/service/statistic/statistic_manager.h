#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/statistic/statistic_event.h"
#include "service/statistic/statistic_item.h"

namespace taliq::base {
class InterprocessMessageSource;
class Thread;
}  // namespace taliq::base

namespace taliq::network {
class Session;
struct Response;
}  // namespace taliq::network

namespace taliq::logic {

// Static configuration key of the statistics endpoint's host, and its default.
inline constexpr const char* kStatisticHostKey = "StatisticHost";
inline constexpr const char* kDefaultStatisticHost = "oss.taliq.com";
// Static configuration: seconds from Start to the first upload (default 120).
inline constexpr const char* kStatisticFirstUploadDelayKey = "StatisticFirstUploadDelay";
std::string GetStatisticHost();
// Static configuration: "https" posts the statistics over TLS; anything else
// (the default) over plain http.
inline constexpr const char* kStatisticSchemeKey = "StatisticScheme";
std::string GetStatisticScheme();

// The multipart boundary of the statistics form (32 upper-case hex digits).
inline constexpr const char* kStatisticFormBoundary = "5E0B7A93C41F26D8B07E4A1935CF62D8";
// A piece of the upload ends with the first line that brings it to this size.
inline constexpr std::size_t kStatisticPieceSize = 20480;

struct StatisticManagerOptions {
    // Empty: "Statistic"/<program id> in the root folder.
    std::filesystem::path folder;
    // Empty: GetStatisticHost().
    std::string host;
    // Empty: GetStatisticScheme().
    std::string scheme;
    std::chrono::seconds first_upload_delay{120};
    std::chrono::seconds upload_period{600};
    std::size_t piece_size = kStatisticPieceSize;
    // The log-collection form's time-outs: a silent server cannot hold the
    // one upload for ever.
    std::int32_t connect_timeout_ms = 10000;
    // Seconds below 1 byte per second after which a piece is dropped.
    std::int32_t low_speed_time = 30;
};

// Records one program's usage statistics as lines in "<folder>/statistic" and
// uploads them in pieces of whole lines to the statistics endpoint.
//
// AddSimpleItem and AddComplexItem may be called from any thread; everything
// else (the files, the uploads and their answers, the upload timer) runs on the
// LogicThread, so the files need no lock. One upload runs at a time: an upload
// asked for while a piece is in flight runs once when that upload ends, so no
// record is sent twice or lost between the three files.
//
// Files: "statistic" collects new records; "uploading_statistic" holds the
// records of the upload under way (what a failed upload leaves is sent first
// next time); "upload_temp" holds the lines after the piece in flight.
// Timer: the first upload `first_upload_delay` after Start, then every
// `upload_period`; an emergent record (event 4 or 5, complex type 1) uploads at
// once.
class StatisticManager : public std::enable_shared_from_this<StatisticManager> {
public:
    // The service's and the wizard's form: its own HTTP session on the
    // NetworkThread announcing to `observer`, the default folder, host and periods.
    StatisticManager(const std::string& program_id,
                     std::shared_ptr<base::InterprocessMessageSource> observer);
    StatisticManager(const std::string& program_id, std::shared_ptr<network::Session> session,
                     StatisticManagerOptions options);
    ~StatisticManager();

    StatisticManager(const StatisticManager&) = delete;
    StatisticManager& operator=(const StatisticManager&) = delete;

    // The process-wide counters (StatisticCounters).
    static void IncreaseCount(std::int32_t code) { StatisticCounters::IncreaseCount(code); }
    static std::map<std::int32_t, std::int32_t> TakeCounts() {
        return StatisticCounters::TakeCounts();
    }

    // Any thread: stamps the record now and writes it on the LogicThread.
    // Codes missing from the event table and complex types other than 1 and 2
    // are dropped.
    void AddSimpleItem(std::int32_t event_code, double value);
    void AddComplexItem(std::int32_t type, std::vector<std::string> texts);
    // Any thread: arms the upload timer on the LogicThread. Call once.
    void Start();
    // Any thread: one upload on the LogicThread now.
    void UploadNow();

    // LogicThread only (records read them as they are written).
    void SetAppVersion(const std::string& version) { appVersion_ = version; }
    void SetVid(std::uint64_t vid) { vid_ = vid; }
    void SetChannelId(const std::string& channel) { channelId_ = channel; }
    std::uint64_t vid() const { return vid_; }
    // Called on the LogicThread each time an upload ends with nothing in flight
    // (sent, failed, or nothing to send). Set before the first upload.
    void SetIdleCallback(std::function<void()> callback) { idleCallback_ = std::move(callback); }

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& statistic_file() const { return statisticFile_; }
    const std::filesystem::path& uploading_file() const { return uploadingFile_; }
    const std::filesystem::path& temp_file() const { return tempFile_; }
    std::chrono::seconds first_upload_delay() const { return firstUploadDelay_; }

    // The record lines, without line end (pure; for the LogicThread's fields).
    std::string BuildSimpleRecord(const SimpleStatisticItem& item, std::int32_t report_number,
                                  const std::string& key) const;
    std::string BuildComplexRecord(const ComplexStatisticItem& item) const;
    // The request body for one piece.
    std::string BuildUploadForm(const std::string& piece) const;

private:
    struct Timer;

    void OnAddSimpleItem(const std::shared_ptr<SimpleStatisticItem>& item);
    void OnAddComplexItem(const std::shared_ptr<ComplexStatisticItem>& item);
    bool AppendRecord(const std::string& line);
    void Upload();
    bool PrepareUploadingFile();
    enum class PieceResult { kSent, kNothingLeft, kFailed };
    PieceResult UploadPiece();
    // The next piece ("" when only blank lines are left), the lines after it
    // written to tempFile_; nullopt when a file cannot be opened or written.
    std::optional<std::string> ReadPiece();
    void OnUploadPieceResponse(const std::shared_ptr<network::Response>& response);
    // The upload under way ended (sent, failed or nothing left).
    void EndUpload();
    void NotifyIdle();
    void ScheduleNextUpload();
    void OnTimer(bool cancelled);

    std::filesystem::path folder_;
    std::filesystem::path statisticFile_;
    std::filesystem::path uploadingFile_;
    std::filesystem::path tempFile_;
    std::shared_ptr<network::Session> session_;
    std::string platform_ = "5";
    std::string osVersion_;
    std::string appVersion_;
    std::uint64_t vid_ = 0;
    std::string channelId_;
    std::string host_;
    std::string scheme_;
    std::chrono::seconds firstUploadDelay_;
    std::chrono::seconds uploadPeriod_;
    std::size_t pieceSize_;
    std::int32_t connectTimeoutMs_;
    std::int32_t lowSpeedTime_;
    std::shared_ptr<base::Thread> logicThread_;
    std::unique_ptr<Timer> timer_;
    // LogicThread only.
    bool firstSchedule_ = true;
    // A piece is in flight; a further Upload only sets uploadAgain_.
    bool uploading_ = false;
    bool uploadAgain_ = false;
    std::function<void()> idleCallback_;
};

}  // namespace taliq::logic
