/*
 * Keeps usage records as lines in a local file and uploads them piece by piece. Public calls that
 * add or upload post to the logic thread, which appends to "statistic". An upload renames that
 * file to "uploading_statistic", sends its first lines and writes the others to "upload_temp",
 * which replaces the uploading file only after a 200 answer, so a failed piece stays on disk for
 * the next try. The uploading_ flag allows one upload at a time, and uploadAgain_ remembers
 * requests made meanwhile. A shared_ptr must own the manager before these calls, because the
 * posted tasks use shared_from_this.
 */
#include "service/statistic/statistic_manager.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <locale>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/base/config/static_config.h"
#include "common/base/log/log.h"
#include "common/base/system/folders.h"
#include "common/base/system/version.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/request.h"
#include "common/network/response.h"
#include "common/network/session.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::logic {
namespace {

constexpr const char* kTag = "[UploadStatistic] ";
// Ends the lines of the form and also each stored record.
constexpr const char* kFormCrLf = "\r\n";
// Statistics requests get the log-collection form's time-outs, so a silent
// server cannot hold the one upload for ever.
constexpr std::int32_t kStatisticConnectTimeoutMs = 10000;
constexpr std::int32_t kLowSpeedTimeSeconds = 30;

// A field holding a line end would split its record into two broken lines.
std::string OneLine(std::string text) {
    // Replaces character by character, so the length stays the same: a CR LF pair becomes two
    // spaces.
    for (char& c : text) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return text;
}

// A line of blanks alone comes back empty, which is how ReadPiece recognizes lines to skip.
std::string Trim(const std::string& line) {
    const char* blanks = " \t\r\n\v\f";
    auto first = line.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    auto last = line.find_last_not_of(blanks);
    return line.substr(first, last - first + 1);
}

std::string ErrorText(const std::error_code& error) {
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

// Writes one part: delimiter, two headers, the empty line that ends them, then the value. The
// delimiter after the last part is left to BuildUploadForm.
void AddField(std::string& body, const char* name, const std::string& value) {
    body.append("--").append(kStatisticFormBoundary).append(kFormCrLf);
    body.append("Content-Disposition: form-data; name=\"").append(name).append("\"").append(kFormCrLf);
    body.append("Content-Type: application/octet-stream").append(kFormCrLf).append(kFormCrLf);
    body.append(value).append(kFormCrLf);
}

std::shared_ptr<network::Session> MakeSession(
    std::shared_ptr<base::InterprocessMessageSource> observer) {
    return std::make_shared<network::Session>(base::ThreadManager::Instance()->network_thread,
                                              std::move(observer));
}

// The service's and the wizard's periods; the first upload's delay can be
// shortened in the static configuration (a local run that wants to see one).
StatisticManagerOptions StaticConfigOptions() {
    StatisticManagerOptions options;
    // The configured number is taken as seconds, with the count of the built-in delay passed as
    // the default.
    options.first_upload_delay = std::chrono::seconds(base::GetStaticConfigInt(
        kStatisticFirstUploadDelayKey,
        static_cast<std::int32_t>(options.first_upload_delay.count())));
    return options;
}

}  // namespace

namespace {

// The statistics name the accounts that used the bridge: the owner's alone.
void KeepPrivate(const std::filesystem::path& file) {
    std::error_code ignored;
    // Replacing the mode drops the rights of group and others, leaving 0600. A failure is not
    // reported, and the caller goes on.
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ignored);
}

}  // namespace

std::string GetStatisticHost() {
    return base::GetStaticConfigString(kStatisticHostKey, kDefaultStatisticHost);
}

std::string GetStatisticScheme() {
    // Only the exact text "https" selects https; any other value ends as http.
    return base::GetStaticConfigString(kStatisticSchemeKey, "http") == "https" ? "https" : "http";
}

// The stamp is taken where the item is made, on the caller's thread, so waiting in the logic
// thread's queue does not shift it.
StatisticItem::StatisticItem()
    : time(std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count()) {}

struct StatisticManager::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    // A wait still pending ends with operation_aborted. Its handler holds only a weak pointer, so
    // once the manager is going away it does nothing.
    ~Timer() { timer.cancel(); }
    boost::asio::steady_timer timer;
};

StatisticManager::StatisticManager(const std::string& program_id,
                                   std::shared_ptr<base::InterprocessMessageSource> observer)
    : StatisticManager(program_id, MakeSession(std::move(observer)), StaticConfigOptions()) {}

// Empty folder, host and scheme options select the defaults. Members are initialized in the order
// of their declaration, so folder_ has to be declared before the three file paths and logicThread_
// before timer_. The logic thread must already have its io service, which the timer dereferences
// here.
StatisticManager::StatisticManager(const std::string& program_id,
                                   std::shared_ptr<network::Session> session,
                                   StatisticManagerOptions options)
    : folder_(options.folder.empty() ? base::GetRootDir() / "Statistic" / program_id
                                     : options.folder),
      statisticFile_(folder_ / "statistic"),
      uploadingFile_(folder_ / "uploading_statistic"),
      tempFile_(folder_ / "upload_temp"),
      session_(std::move(session)),
      osVersion_(base::GetOsVersion()),
      host_(options.host.empty() ? GetStatisticHost() : options.host),
      scheme_(options.scheme == "https" ? "https" : options.scheme.empty() ? GetStatisticScheme() : "http"),
      firstUploadDelay_(options.first_upload_delay),
      uploadPeriod_(options.upload_period),
      pieceSize_(options.piece_size),
      connectTimeoutMs_(options.connect_timeout_ms),
      lowSpeedTime_(options.low_speed_time),
      logicThread_(base::ThreadManager::Instance()->logic_thread),
      timer_(std::make_unique<Timer>(*logicThread_->GetIoService())) {}

StatisticManager::~StatisticManager() = default;

void StatisticManager::AddSimpleItem(std::int32_t event_code, double value) {
    auto item = std::make_shared<SimpleStatisticItem>();
    item->eventCode = event_code;
    item->value = value;
    // The task's own reference keeps the manager alive until the record has been handled.
    logicThread_->Post([self = shared_from_this(), item] { self->OnAddSimpleItem(item); });
}

void StatisticManager::AddComplexItem(std::int32_t type, std::vector<std::string> texts) {
    auto item = std::make_shared<ComplexStatisticItem>();
    item->type = type;
    item->texts = std::move(texts);
    logicThread_->Post([self = shared_from_this(), item] { self->OnAddComplexItem(item); });
}

void StatisticManager::Start() {
    // Calling this again cancels the pending wait and arms a new one with the regular period,
    // since firstSchedule_ is already used up.
    logicThread_->Post([self = shared_from_this()] { self->ScheduleNextUpload(); });
}

void StatisticManager::UploadNow() {
    // Leaves the timer alone, so the periodic upload still comes at its time.
    logicThread_->Post([self = shared_from_this()] { self->Upload(); });
}

std::string StatisticManager::BuildSimpleRecord(const SimpleStatisticItem& item,
                                                std::int32_t report_number,
                                                const std::string& key) const {
    std::ostringstream value;
    // The classic locale keeps the decimal point: under a global locale with a decimal comma, 1.5
    // would become "1,5" and add a field to the record.
    value.imbue(std::locale::classic());
    value << item.value;
    // With time 1700000000, report number 42, vid 7 and value 1.5 the line begins
    // "78500000,1700000000,42,7,1.5,". The order of the fields is their only label, so a new one
    // in the middle would shift those after it.
    std::string line = "78500000,";
    line.append(std::to_string(item.time)).append(",");
    line.append(std::to_string(report_number)).append(",");
    line.append(std::to_string(vid_)).append(",");
    line.append(value.str()).append(",");
    line.append(OneLine(platform_)).append(",");
    line.append(OneLine(osVersion_)).append(",");
    line.append(OneLine(appVersion_)).append(",");
    line.append(key);
    if (!item.extra.empty()) {
        line.append(",").append(OneLine(item.extra));
    }
    return line;
}

std::string StatisticManager::BuildComplexRecord(const ComplexStatisticItem& item) const {
    // OnAddComplexItem lets only types 1 and 2 through, so the second prefix stands for type 2.
    std::string line = item.type == 1 ? "80000221," : "80000222,";
    line.append(std::to_string(item.time)).append(",");
    line.append(std::to_string(vid_)).append(",");
    line.append(OneLine(platform_)).append(",");
    line.append(OneLine(osVersion_)).append(",");
    line.append(OneLine(appVersion_));
    for (const std::string& text : item.texts) {
        // An empty text still adds its comma, so the texts after it keep their positions.
        line.append(",").append(OneLine(text));
    }
    return line;
}

std::string StatisticManager::BuildUploadForm(const std::string& piece) const {
    std::string body;
    // The extra 1024 bytes are room for the delimiters, headers and short fields; a longer body
    // merely reallocates.
    body.reserve(piece.size() + 1024);
    AddField(body, "appid", "19");
    AddField(body, "appversion", appVersion_);
    AddField(body, "logcontent", piece);
    // Counts the bytes of the piece with its line ends, not those of the whole form.
    AddField(body, "logsize", std::to_string(static_cast<std::uint32_t>(piece.size())));
    AddField(body, "os", osVersion_);
    AddField(body, "platform", platform_);
    AddField(body, "vid", std::to_string(vid_));
    AddField(body, "channelid", channelId_);
    // The endpoint takes the closing delimiter without the trailing "--".
    body.append("--").append(kStatisticFormBoundary).append(kFormCrLf);
    return body;
}

void StatisticManager::OnAddSimpleItem(const std::shared_ptr<SimpleStatisticItem>& item) {
    std::int32_t report_number = 0;
    std::string key;
    // An event code the table does not know leaves no record.
    if (!LookupStatisticEvent(item->eventCode, report_number, key)) {
        return;
    }
    // The append comes first, so the two alert events start an upload only once their record is in
    // the file. Other events wait for the timer or another upload.
    if (AppendRecord(BuildSimpleRecord(*item, report_number, key)) &&
        (item->eventCode == statistic_event::kAlertNoKeltoServer ||
         item->eventCode == statistic_event::kAlertKeltoServerVersionLow)) {
        base::LogRecord() << kTag << "Upload emergent simple statistic.";
        Upload();
    }
}

void StatisticManager::OnAddComplexItem(const std::shared_ptr<ComplexStatisticItem>& item) {
    if (item->type != 1 && item->type != 2) {
        return;
    }
    // Type 1 is uploaded at once, while type 2 stays in the file until some later upload.
    if (AppendRecord(BuildComplexRecord(*item)) && item->type == 1) {
        base::LogRecord() << kTag << "Upload emergent complex statistic.";
        Upload();
    }
}

bool StatisticManager::AppendRecord(const std::string& line) {
    if (line.empty()) {
        return false;
    }
    std::error_code error;
    // The result is not checked here: if the folder is missing, opening the file below fails and
    // the loss is logged there.
    platform::CreatePrivateFolders(folder_, error);
    std::ofstream out(statisticFile_, std::ios::binary | std::ios::app);
    // Set before the first byte is written, so a new file holds no record while its mode is still
    // the default.
    KeepPrivate(statisticFile_);
    if (!out) {
        base::LogRecord() << kTag << "Open statistic file failed, record lost. Record: " << line
                          << ".";
        return false;
    }
    // A line written in part would run into the next record: cut it off again.
    auto size_before = std::filesystem::file_size(statisticFile_, error);
    out << line << kFormCrLf;
    // Closing flushes the buffer, so a full disk may show only now; the stream has to be tested
    // after this.
    out.close();
    if (!out) {
        // Here error tells whether file_size worked. Without a known size there is nothing to cut
        // back to. If the file had 200 bytes and 30 of a new line got out, it shrinks to 200
        // again.
        if (!error) {
            std::filesystem::resize_file(statisticFile_, size_before, error);
        }
        base::LogRecord() << kTag << "Write statistic file failed, record lost. Record: " << line
                          << ".";
        return false;
    }
    return true;
}

void StatisticManager::Upload() {
    if (uploading_) {
        // Records added during an upload go to a new statistic file that the running upload does
        // not read, so another round is needed. Several requests made meanwhile collapse into one.
        uploadAgain_ = true;
        base::LogRecord() << kTag << "Upload in progress, will upload again when it ends.";
        return;
    }
    base::LogRecord() << kTag << "Begin uploading statistic.";
    if (!PrepareUploadingFile()) {
        NotifyIdle();
        return;
    }
    PieceResult result = UploadPiece();
    if (result == PieceResult::kNothingLeft) {
        // Only blank lines: were the file kept, it would hold back every later
        // record.
        std::error_code error;
        std::filesystem::remove(uploadingFile_, error);
        // One more try only: the removed file may have kept waiting records back. If this one is
        // blank too, the result stays kNothingLeft and the upload ends.
        if (PrepareUploadingFile()) {
            result = UploadPiece();
        }
    }
    // kSent means an answer is still due and OnUploadPieceResponse will carry on. With the other
    // results no answer will come, so the manager is idle at once.
    uploading_ = result == PieceResult::kSent;
    if (!uploading_) {
        NotifyIdle();
    }
}

bool StatisticManager::PrepareUploadingFile() {
    std::error_code error;
    if (std::filesystem::exists(uploadingFile_, error)) {
        auto size = std::filesystem::file_size(uploadingFile_, error);
        if (!error && size != 0) {
            base::LogRecord() << kTag
                              << "uploading_statistic file already exists, continue uploading "
                                 "this file.";
            // The waiting statistic file is left as it is; its records have their turn in a later
            // upload, after this one is used up.
            return true;
        }
        if (!error) {
            // A completed upload leaves an empty file, because the empty rest of its last piece
            // was renamed over it.
            std::filesystem::remove(uploadingFile_, error);
        }
    }
    if (std::filesystem::exists(statisticFile_, error)) {
        // A rename, not a copy and a removal: no moment holds the records twice.
        std::filesystem::rename(statisticFile_, uploadingFile_, error);
        if (error) {
            base::LogRecord() << kTag << "Create uploading_statistic file failed. Error: "
                              << ErrorText(error);
            return false;
        }
        return true;
    }
    base::LogRecord() << kTag << "Original statistic file doesn't exist.";
    return false;
}

// Splits the uploading file into the piece to send and the rest, without changing the file itself.
// Nothing comes back on a file error, while an empty string means that no record was found.
std::optional<std::string> StatisticManager::ReadPiece() {
    std::ifstream in(uploadingFile_, std::ios::binary);
    if (!in) {
        base::LogRecord() << kTag << "Open uploading_statistic file failed.";
        return std::nullopt;
    }
    // Truncating drops what an earlier, failed upload left here; those lines are still in the
    // uploading file.
    std::ofstream rest(tempFile_, std::ios::binary | std::ios::trunc);
    KeepPrivate(tempFile_);
    if (!rest) {
        base::LogRecord() << kTag << "Open upload_temp file failed.";
        return std::nullopt;
    }
    std::string piece;
    std::string line;
    while (std::getline(in, line)) {
        // getline takes off only the line feed, so the carriage return goes here and the full line
        // end is put back on writing.
        line = Trim(line);
        if (line.empty()) {
            continue;
        }
        // The size is tested before appending, so a record is not split and the piece may pass the
        // limit by part of one line. With a limit of 100 and lines of 60 bytes, two lines make 120
        // and the third goes to the rest. The limit must be above 0: otherwise the piece stays
        // empty and Upload removes the file as blank.
        if (piece.size() < pieceSize_) {
            piece.append(line).append(kFormCrLf);
        } else {
            rest << line << kFormCrLf;
        }
    }
    rest.close();
    if (!rest) {
        // The lines after the piece would be lost with the next replace.
        base::LogRecord() << kTag << "Write upload_temp file failed.";
        return std::nullopt;
    }
    return piece;
}

StatisticManager::PieceResult StatisticManager::UploadPiece() {
    std::optional<std::string> read = ReadPiece();
    if (!read) {
        return PieceResult::kFailed;
    }
    if (read->empty()) {
        return PieceResult::kNothingLeft;
    }
    const std::string& piece = *read;
    auto request = std::make_shared<network::Request>();
    request->url = scheme_ + "://" + host_ +
                   "/cgi-bin/oss_log?inputc=utf-8&outputc=utf-8&func=OssLogNSid&outputf=json";
    request->body = BuildUploadForm(piece);
    // Taken from the finished body, so the body must not change after this line.
    request->headers.emplace("Content-Length", std::to_string(request->body.size()));
    request->headers.emplace(
        "Content-Type", std::string("multipart/form-data; boundary=") + kStatisticFormBoundary);
    request->headers.emplace("Expect", "");
    request->connect_timeout_ms = connectTimeoutMs_;
    request->low_speed_time = lowSpeedTime_;
    // The callback's strong reference keeps the manager alive until the request lets go of it,
    // even if its owner has already done so.
    session_->Send(request,
                   [self = shared_from_this()](const std::shared_ptr<network::Response>& response) {
                       self->OnUploadPieceResponse(response);
                   });
    return PieceResult::kSent;
}

void StatisticManager::OnUploadPieceResponse(const std::shared_ptr<network::Response>& response) {
    // The uploading file is untouched at this point, so the next upload begins with the same
    // piece.
    if (response->curl_code != 0 || response->http_status != 200) {
        base::LogRecord() << kTag << "Upload piece failed.";
        EndUpload();
        return;
    }
    std::error_code error;
    // This step marks the piece as delivered. Done before the 200 answer, it would lose the piece
    // whenever a request failed. If the rename itself fails, the piece stays in the file and is
    // sent again later.
    std::filesystem::rename(tempFile_, uploadingFile_, error);
    if (error) {
        base::LogRecord() << kTag
                          << "Replace uploading_statistic failed. Error: " << ErrorText(error);
        EndUpload();
        return;
    }
    // Each answer starts the next request, so pieces go out one after another. A file of three
    // pieces takes three requests; the read after the third finds nothing and ends the upload. A
    // file error ends it too.
    if (UploadPiece() != PieceResult::kSent) {
        base::LogRecord() << kTag << "End uploading statistic.";
        EndUpload();
    }
}

void StatisticManager::EndUpload() {
    // Has to be cleared before Upload() below, which would otherwise only set uploadAgain_ and
    // return, with no answer pending to start it again.
    uploading_ = false;
    if (uploadAgain_) {
        // Cleared first so that a request arriving during the new round is remembered. The idle
        // callback waits for that round to end.
        uploadAgain_ = false;
        Upload();
        return;
    }
    NotifyIdle();
}

void StatisticManager::NotifyIdle() {
    // The callback is optional. It also runs when an upload found nothing to send or could not
    // start.
    if (idleCallback_) {
        idleCallback_();
    }
}

void StatisticManager::ScheduleNextUpload() {
    // Only the first wait uses the first delay; later ones use the regular period.
    auto delay = firstSchedule_ ? firstUploadDelay_ : uploadPeriod_;
    firstSchedule_ = false;
    timer_->timer.expires_after(delay);
    timer_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        // Weak: an owner that lets go of the manager also ends its timer.
        if (auto self = weak.lock()) {
            self->OnTimer(error == boost::asio::error::operation_aborted);
        }
    });
}

void StatisticManager::OnTimer(bool cancelled) {
    // A newer wait has replaced this one. Arming again here would cancel that wait, whose handler
    // would do the same, without end.
    if (cancelled) {
        return;
    }
    Upload();
    // The next period counts from here, not from the end of the upload. If the upload is still
    // running at the next expiry, Upload only notes the request.
    ScheduleNextUpload();
}

}  // namespace taliq::logic
