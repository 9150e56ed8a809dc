/*
 * Turns each call of the cgi interface into an HTTP POST and its answer into a typed package for
 * the caller's callback. The named calls encode a body and go through Post, which adds the URL,
 * limits and login headers, then through Send, whose completion decodes the answer and may send
 * the request once more under a newer key. The file upload builds its own URL and bypasses both,
 * sharing only the decoding. Vid and session key live in a mutex-guarded block that completions
 * reach through weak pointers. A process-wide count of whole answers, with one-shot waiters, is
 * fed from the decoding step.
 */
#include "common/network/cgi_session.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>
#include <vector>

#include "common/base/system/version.h"
#include "common/network/request.h"
#include "common/network/session.h"
#include "common/protocol/gap_package.h"

namespace taliq::network {
namespace {

constexpr const char* kCgiPath = "/cgi-bin/";
constexpr const char* kCgiQuery = "?inputf=pb&outputf=pb";
constexpr const char* kUploadCgi = "tq_upload_kf_clientkey";
constexpr const char* kErrorCodeHeader = "Error-Code";

std::string BaseUrl(const std::string& host, bool test_domain) {
    return test_domain ? "http://test." + host + ":8080" : "https://" + host;
}

// A query value with everything but the unreserved characters escaped.
std::string EscapeQueryValue(const std::string& value) {
    // The result is a buffer owned by libcurl, so it is copied into a std::string and released
    // with curl_free. As an example, "a b&c" becomes "a%20b%26c". For a length of 0 libcurl
    // measures the text itself, which for an empty std::string again gives 0.
    char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    // A failed escape yields an empty value, so the query parameter is still present but has no
    // text after its "=".
    if (escaped == nullptr) {
        return {};
    }
    std::string text(escaped);
    curl_free(escaped);
    return text;
}

bool SameTextIgnoringCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        // The casts matter: std::tolower is undefined for a negative char, which a header byte
        // above 127 is where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    // Both texts must end at the same index, otherwise one is only a prefix of the other:
    // "error-cod" stops at i = 9 with 'e' still left in "Error-Code" and does not match.
    return i == a.size() && b[i] == '\0';
}

// A signed decimal with an optional '+' or '-', between optional blanks; false
// for anything else, including values past 32 bits.
bool ParseErrorCode(const std::string& text, std::int32_t& code) {
    std::size_t begin = text.find_first_not_of(" \t");
    std::size_t end = text.find_last_not_of(" \t");
    // An empty or all-blank text has no first non-blank character; checking this first keeps npos
    // out of the pointer arithmetic below.
    if (begin == std::string::npos) {
        return false;
    }
    const char* first = text.data() + begin;
    const char* last = text.data() + end + 1;
    // std::from_chars takes a '-' but no '+', so the plus is skipped by hand. Without the inner
    // check "+-5" would then be read as -5; a lone "+" is refused there too.
    if (*first == '+') {
        ++first;
        if (first == last || *first == '-') {
            return false;
        }
    }
    std::int32_t value = 0;
    auto [stop, error] = std::from_chars(first, last, value);
    // Requiring stop to reach last refuses trailing text: "12 3" parses as 12 but stops at the
    // blank. "2147483648" fails through the error instead, being one more than an int32 holds.
    // `code` is written only on success.
    if (error != std::errc() || stop != last) {
        return false;
    }
    code = value;
    return true;
}

// Header names are matched without case: an HTTP/2 answer spells them in lower
// case, and a missed code would turn a failure into a success. Two codes that
// disagree leave no way to tell which one the server meant.
void ReadErrorCode(const Response& response, protocol::CgiResponsePackage& package) {
    // Tells a repeated header from the first one. Two headers that both say 0 are accepted as 0,
    // while 0 followed by -2 makes the code unreadable. If no header matches, the package keeps
    // the error code it was constructed with.
    bool found = false;
    for (const auto& [name, value] : response.headers) {
        if (!SameTextIgnoringCase(name, kErrorCodeHeader)) {
            continue;
        }
        std::int32_t code = 0;
        if (!ParseErrorCode(value, code) || (found && code != package.error_code)) {
            package.error_code = kCgiErrorCodeUnreadable;
            return;
        }
        package.error_code = code;
        found = true;
    }
}

std::atomic<std::uint64_t> cgi_answers_seen{0};

// The callbacks waiting for the next answer; the flag spares every answer the
// lock while none waits.
struct NextAnswer {
    // Guards `callbacks`. `waiting` is also written only under this lock, so it agrees with the
    // list whenever the lock is free, but it is read without it.
    std::mutex lock;
    std::vector<std::function<void()>> callbacks;
    std::atomic<bool> waiting{false};
};

NextAnswer& NextAnswerWaiters() {
    // Created at the first use and never deleted, so an answer or a registration that comes during
    // static destruction still finds a live mutex and list.
    static auto* waiters = new NextAnswer;
    return *waiters;
}

void CountCgiAnswer() {
    // Sequentially consistent with the flag: a waiter that registers and then
    // reads the count either sees this answer or is seen by it.
    cgi_answers_seen.fetch_add(1);
    NextAnswer& next = NextAnswerWaiters();
    // The count has to be raised before this check. In the other order a waiter could register
    // after the check and read the count before the increment, and so miss the answer both ways.
    if (!next.waiting.load()) {
        return;
    }
    // The list is swapped out under the lock and run after it is released. A callback may
    // therefore register itself again without deadlocking on the non-recursive mutex; it then
    // lands in the fresh list and waits for a later answer.
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard guard(next.lock);
        callbacks.swap(next.callbacks);
        next.waiting.store(false);
    }
    // No callback is checked for being empty, and calling an empty std::function throws, so
    // whoever registers has to pass a callable one.
    for (const auto& callback : callbacks) {
        callback();
    }
}

// The package of an answer; null unless the transfer ended with HTTP status 200.
template <typename Package>
std::shared_ptr<Package> DecodeAnswer(const std::shared_ptr<Response>& response,
                                      bool (*decoder)(const std::string&,
                                                      const std::shared_ptr<Package>&)) {
    std::shared_ptr<Package> package;
    if (response && response->curl_code == 0 && response->http_status == 200) {
        package = std::make_shared<Package>();
        // The code is read before the body because it decides whether the body is decoded at all.
        // With 0 or -2809 the decoder runs; with -2, for instance, the body is left alone and the
        // server's code stays in the package. A null decoder means the body is never looked at and
        // the header alone gives the outcome.
        ReadErrorCode(*response, *package);
        if (decoder != nullptr &&
            (package->error_code == 0 || package->error_code == kCgiDataWithError) &&
            !decoder(response->body, package)) {
            package->error_code = kCgiBodyDecodeError;
        }
        // The header is looked for again because its absence leaves the package's code untouched,
        // so the code cannot show that it was missing. A refusal such as -2 counts here as well:
        // it proves that the server answered.
        if (package->error_code != kCgiBodyDecodeError &&
            package->error_code != kCgiErrorCodeUnreadable && HasCgiErrorCode(*response)) {
            CountCgiAnswer();
        }
    }
    return package;
}

// Decodes and delivers an answer without the key check that Send's completion makes. Decoding
// happens even when the callback is empty, so the answer is still counted.
template <typename Package>
void OnResponse(const std::shared_ptr<Response>& response,
                bool (*decoder)(const std::string&, const std::shared_ptr<Package>&),
                const CgiCallback<Package>& callback) {
    std::shared_ptr<Package> package = DecodeAnswer(response, decoder);
    if (callback) {
        callback(response, package);
    }
}

// Sets the one header `name` to `value`.
void SetHeader(Request& request, const std::string& name, const std::string& value) {
    // The old entry is erased first because emplace does not overwrite an existing one.
    request.headers.erase(name);
    request.headers.emplace(name, value);
}

}  // namespace

// Only the stall period and the two hosts are set here; the remaining options keep their defaults
// from CgiSessionOptions. The default stall period is handed to GetCgiStallSeconds, whose result
// is the one used.
CgiSession::CgiSession(std::shared_ptr<base::Thread> network_thread,
                       std::shared_ptr<base::InterprocessMessageSource> observer)
    : session_(std::make_shared<Session>(std::move(network_thread), std::move(observer))),
      version_(base::GetModuleVersion()),
      options_{.low_speed_time = GetCgiStallSeconds(CgiSessionOptions{}.low_speed_time),
               .cgi_host = GetCgiHost(),
               .proxy_cgi_host = GetProxyCgiHost()} {}

// Hosts left empty are filled from the static configuration, each on its own, so a caller may
// override just one. This is done inside the initializer because options_ is const and cannot be
// adjusted in the constructor body.
CgiSession::CgiSession(std::shared_ptr<base::Thread> network_thread,
                       std::shared_ptr<NetworkObserver> observer, const NetworkSettings& settings,
                       CgiSessionOptions options)
    : session_(std::make_shared<Session>(std::move(network_thread), std::move(observer), settings)),
      version_(base::GetModuleVersion()),
      options_([&options] {
          if (options.cgi_host.empty()) {
              options.cgi_host = GetCgiHost();
          }
          if (options.proxy_cgi_host.empty()) {
              options.proxy_cgi_host = GetProxyCgiHost();
          }
          // `options` belongs to the enclosing constructor and is captured by reference, so
          // without the move this would return a copy.
          return std::move(options);
      }()) {}

// Releases the credentials block. A completion that runs afterwards can no longer lock it, so it
// passes a -2 answer on to its callback and does not send again.
CgiSession::~CgiSession() = default;

void CgiSession::SetVid(std::uint64_t vid) {
    std::lock_guard lock(credentials_->mutex);
    credentials_->vid = vid;
}

void CgiSession::SetSessionKey(const std::string& session_key) {
    std::lock_guard lock(credentials_->mutex);
    credentials_->session_key = session_key;
}

void CgiSession::SetVidAndSessionKey(std::uint64_t vid, const std::string& session_key) {
    std::lock_guard lock(credentials_->mutex);
    credentials_->vid = vid;
    credentials_->session_key = session_key;
}

// Returns a copy made under the lock, so the caller's text does not change when the key is
// replaced later.
std::string CgiSession::GetSessionKey() const {
    std::lock_guard lock(credentials_->mutex);
    return credentials_->session_key;
}

void CgiSession::SetTestDomainEnabled(bool enabled) {
    test_domain_enabled_.exchange(enabled);
}

std::string CgiSession::BuildCgiUrl(const std::string& cgi_name) const {
    return BaseUrl(options_.cgi_host, test_domain_enabled_.load()) + kCgiPath + cgi_name +
           kCgiQuery;
}

// Common start of Post and UploadClientKey: it applies the configured limits but adds no headers
// and no body, which each of them does for itself.
std::shared_ptr<Request> CgiSession::MakeRequest(std::string url) const {
    auto request = std::make_shared<Request>();
    request->url = std::move(url);
    request->connect_timeout_ms = options_.connect_timeout_ms;
    request->total_timeout_ms = options_.total_timeout_ms;
    request->low_speed_time = options_.low_speed_time;
    request->max_response_bytes = options_.max_answer_bytes;
    return request;
}

// Builds the request on the calling thread and passes it to Send. The test-domain switch and the
// login data are read now, so later changes do not alter a request already built; only the
// expired-key path in Send replaces its vid and key.
template <typename Package>
std::uint64_t CgiSession::Post(const std::string& cgi_name, std::string body,
                               CgiCallback<Package> callback, Decoder<Package> decoder,
                               bool send_once) {
    auto request = MakeRequest(BuildCgiUrl(cgi_name));
    request->send_once = send_once;
    std::uint64_t vid = 0;
    std::string session_key;
    {
        // Both values are copied under one lock so that they belong together, and the lock is gone
        // again before the request is built and sent.
        std::lock_guard lock(credentials_->mutex);
        vid = credentials_->vid;
        session_key = credentials_->session_key;
    }
    request->headers.emplace("vid", UInt64ToString(vid));
    // Sent also when empty (before the first login), as "skey:".
    request->headers.emplace("skey", session_key);
    request->headers.emplace("version", version_);
    request->headers.emplace("Content-Type", "application/x-protobuf");
    // The length has to be taken before the next statement moves the body away. An empty body is
    // sent as "0".
    request->headers.emplace("Content-Length", UInt64ToString(body.size()));
    request->body = std::move(body);
    return Send<Package>(session_, credentials_, std::move(request), std::move(callback),
                         decoder);
}

// Static, and given the session and credentials explicitly, so that the completion can call it
// again without holding a pointer to the CgiSession, which may be gone by then.
template <typename Package>
std::uint64_t CgiSession::Send(const std::shared_ptr<Session>& session,
                               const std::shared_ptr<Credentials>& credentials,
                               std::shared_ptr<Request> request, CgiCallback<Package> callback,
                               Decoder<Package> decoder) {
    // Weak: the session holds this completion while the request is in flight,
    // and once the cgi session is gone nothing more is sent for it.
    std::weak_ptr<Session> weak_session = session;
    std::weak_ptr<Credentials> weak_credentials = credentials;
    // The request is captured because the completion needs the key it was sent with and, for
    // another try, its URL, body and limits.
    auto completion = [weak_session, weak_credentials, request, callback = std::move(callback),
                       decoder](const std::shared_ptr<Response>& response) {
        std::shared_ptr<Package> package = DecodeAnswer(response, decoder);
        // Both are locked for the rest of the completion, so neither can disappear between the
        // check and the new send. If either is already gone, the answer goes to the callback as it
        // is.
        auto live_credentials = weak_credentials.lock();
        auto live_session = weak_session.lock();
        if (package && package->error_code == kCgiSessionKeyExpired && live_credentials &&
            live_session) {
            // The key this request carried may have been replaced (a refresh
            // or a login) while it was under way; the server's verdict is then
            // about a key nobody uses any more, and the current one is tried.
            std::uint64_t vid = 0;
            std::string current_key;
            {
                std::lock_guard lock(live_credentials->mutex);
                vid = live_credentials->vid;
                current_key = live_credentials->session_key;
            }
            // Comparing keys is what ends the repetition. A request sent with "A" and refused
            // after the key became "B" goes out again with "B"; if that is refused too while "B"
            // is still current, the keys are equal and the caller gets the -2. With no current key
            // there is nothing to try, so the caller gets it as well.
            auto sent_key = request->headers.find("skey");
            if (!current_key.empty() && sent_key != request->headers.end() &&
                sent_key->second != current_key) {
                // A copy, so the request that was already sent stays as it was. It keeps the URL,
                // the body and send_once; only the retry count, vid and key are changed.
                auto again = std::make_shared<Request>(*request);
                // The copy brings along whatever count the first transfer left, and the new one
                // starts from zero.
                again->retry_count = 0;
                SetHeader(*again, "vid", UInt64ToString(vid));
                SetHeader(*again, "skey", current_key);
                // The callback is copied, not moved, since this lambda's captures are const.
                // Returning right after keeps the refused answer from the caller, whose callback
                // then runs for the new request's outcome. The new request id is dropped here, so
                // the caller keeps the first one.
                Send<Package>(live_session, live_credentials, std::move(again), callback, decoder);
                return;
            }
        }
        if (callback) {
            callback(response, package);
        }
    };
    return session->SendWithDataCallback(request, Session::DataCallback(), std::move(completion));
}

// Nothing from the answer is stored here: the vid and key reach later calls only through the
// setters. This request itself carries the vid and key set so far, possibly 0 and empty.
std::uint64_t CgiSession::Login(const std::string& client_key, LoginCallback callback) {
    return Post<protocol::LoginResponsePackage>(
        "tq_login", protocol::EncodeLoginRequestPackage(client_key), std::move(callback),
        &protocol::DecodeLoginResponsePackage);
}

std::uint64_t CgiSession::RefreshSessionKey(const std::string& refresh_token,
                                            RefreshSessionKeyCallback callback) {
    std::uint64_t vid = 0;
    {
        // The lock must be released before Post is called, because Post takes the same
        // non-recursive mutex to fill the headers. The vid read here goes into the encoded body.
        std::lock_guard lock(credentials_->mutex);
        vid = credentials_->vid;
    }
    return Post<protocol::RefreshSessionKeyResponsePackage>(
        "tq_refresh_skey", protocol::EncodeRefreshSessionKeyRequestPackage(vid, refresh_token),
        std::move(callback), &protocol::DecodeRefreshSessionKeyResponsePackage);
}

std::uint64_t CgiSession::QueryActivatedUser(QueryActivatedUserCallback callback) {
    return Post<protocol::QueryActivatedUserResponsePackage>(
        "tq_get_tqlogin_num", std::string(), std::move(callback),
        &protocol::DecodeQueryActivatedUserResponsePackage);
}

std::uint64_t CgiSession::QuerySyncOrganizationResult(
    QuerySyncOrganizationResultCallback callback) {
    return Post<protocol::QuerySyncOrganizationResultResponsePackage>(
        "tq_check_sync_result", std::string(), std::move(callback),
        &protocol::DecodeQuerySyncOrganizationResultResponsePackage);
}

std::uint64_t CgiSession::QueryInviteQrCodeUrl(QueryInviteQrCodeUrlCallback callback) {
    return Post<protocol::QueryInviteQrCodeUrlResponsePackage>(
        "tq_getinvite_url", std::string(), std::move(callback),
        &protocol::DecodeQueryInviteQrCodeUrlResponsePackage);
}

// Without a decoder the answer's body is ignored, and the package carries nothing beyond what the
// Error-Code header gave it. The other calls that pass nullptr work the same way.
std::uint64_t CgiSession::StopKelto(CgiResponseCallback callback) {
    return Post<protocol::CgiResponsePackage>("tq_stop_kelto", std::string(), std::move(callback),
                                              nullptr);
}

std::uint64_t CgiSession::CheckUpdate(const std::string& current_version,
                                      CheckUpdateCallback callback) {
    return Post<protocol::CheckUpdateResponsePackage>(
        "tq_checkupdate", protocol::EncodeCheckUpdateRequestPackage(current_version),
        std::move(callback), &protocol::DecodeCheckUpdateResponsePackage);
}

std::uint64_t CgiSession::QueryConflictPlugins(QueryConflictPluginsCallback callback) {
    return Post<protocol::QueryConflictPluginsResponsePackage>(
        "tq_getconflict", std::string(), std::move(callback),
        &protocol::DecodeQueryConflictPluginsResponsePackage);
}

std::uint64_t CgiSession::InviteAllMembers(bool invite_all, CgiResponseCallback callback) {
    return Post<protocol::CgiResponsePackage>(
        "tq_invite_all", protocol::EncodeInviteAllMembersRequestPackage(invite_all),
        std::move(callback), nullptr);
}

std::uint64_t CgiSession::QueryInviteFlag(QueryInviteFlagCallback callback) {
    return Post<protocol::QueryInviteFlagResponsePackage>(
        "tq_get_invite", std::string(), std::move(callback),
        &protocol::DecodeQueryInviteFlagResponsePackage);
}

std::uint64_t CgiSession::NotifyAdminInvite(CgiResponseCallback callback) {
    return Post<protocol::CgiResponsePackage>("tq_admin_invite", std::string(),
                                              std::move(callback), nullptr);
}

// The two ids go to the encoder as given; their order is not checked here.
std::uint64_t CgiSession::FetchMessages(std::uint64_t begin_id, std::uint64_t end_id,
                                        FetchMessagesCallback callback) {
    return Post<protocol::FetchMessagesResponsePackage>(
        "tq_fetchmsg", protocol::EncodeFetchMessagesRequestPackage(begin_id, end_id),
        std::move(callback), &protocol::DecodeFetchMessagesResponsePackage);
}

// The null decoder leaves the response package's own fields as constructed, so only its error code
// tells the outcome. send_once is set by this call alone and travels with the request into a
// resend after an expired key.
std::uint64_t CgiSession::SendMessage(const std::shared_ptr<model::TaliqMessage>& message,
                                      SendMessageCallback callback) {
    return Post<protocol::SendMessageResponsePackage>(
        "tq_sendmsg", protocol::EncodeSendMessageRequestPackage(message), std::move(callback),
        nullptr, /*send_once=*/true);
}

std::uint64_t CgiSession::SyncContacts(const std::string& client_key,
                                       CgiResponseCallback callback) {
    return Post<protocol::CgiResponsePackage>(
        "tq_sync_contacts", protocol::EncodeSyncContactsRequestPackage(client_key),
        std::move(callback), nullptr);
}

std::uint64_t CgiSession::UploadAvatar(const std::string& account, const std::string& image_name,
                                       const std::string& image, UploadAvatarCallback callback) {
    return Post<protocol::UploadAvatarResponsePackage>(
        "tq_upload_img", protocol::EncodeUploadAvatarRequestPackage(account, image_name, image),
        std::move(callback), &protocol::DecodeUploadAvatarResponsePackage);
}

std::uint64_t CgiSession::SyncAvatar(
    const std::vector<std::pair<std::string, std::string>>& avatars, CgiResponseCallback callback) {
    return Post<protocol::CgiResponsePackage>("tq_syn_img",
                                              protocol::EncodeSyncAvatarListRequestPackage(avatars),
                                              std::move(callback), nullptr);
}

std::uint64_t CgiSession::ReportOnline(const std::vector<std::string>& accounts,
                                       CgiResponseCallback callback) {
    return Post<protocol::CgiResponsePackage>(
        "tq_report_online", protocol::EncodeReportOnlineStatusRequestPackage(accounts),
        std::move(callback), nullptr);
}

std::uint64_t CgiSession::GetProxyConfig(GetProxyConfigCallback callback) {
    return Post<protocol::GetProxyConfigResponsePackage>(
        "tq_get_config", std::string(), std::move(callback),
        &protocol::DecodeGetProxyConfigResponsePackage);
}

std::uint64_t CgiSession::QueryBrelUploadConfig(
    const std::shared_ptr<protocol::QueryBrelUploadConfigRequestPackage>& package,
    QueryBrelUploadConfigCallback callback) {
    return Post<protocol::QueryBrelUploadConfigResponsePackage>(
        "tq_brelcreate", protocol::EncodeQueryBrelUploadConfigRequestPackage(package),
        std::move(callback), &protocol::DecodeQueryBrelUploadConfigResponsePackage);
}

std::uint64_t CgiSession::FetchBrelDownloadUrl(
    const std::shared_ptr<protocol::FetchBrelDownloadUrlRequestPackage>& package,
    FetchBrelDownloadUrlCallback callback) {
    return Post<protocol::FetchBrelDownloadUrlResponsePackage>(
        "tq_brel_down_url", protocol::EncodeFetchBrelDownloadUrlRequestPackage(package),
        std::move(callback), &protocol::DecodeFetchBrelDownloadUrlResponsePackage);
}

std::uint64_t CgiSession::BindToken(std::uint64_t token, CgiResponseCallback callback) {
    return Post<protocol::CgiResponsePackage>("tq_bind_token",
                                              protocol::EncodeBindTokenRequestPackage(token),
                                              std::move(callback), nullptr);
}

std::uint64_t CgiSession::QueryCdnConfig(QueryCdnConfigCallback callback) {
    return Post<protocol::QueryCdnConfigResponsePackage>(
        "tq_getcdnrule", std::string(), std::move(callback),
        &protocol::DecodeQueryCdnConfigResponsePackage);
}

std::uint64_t CgiSession::UploadClientKey(const std::string& client_key, bool is_user_file,
                                          const std::string& file_path, const std::string& file_md5,
                                          std::uint64_t file_size, CgiResponseCallback callback) {
    // The query differs from the one BuildCgiUrl appends, so the URL is put together here, on the
    // proxy cgi host. A user file of 2048 bytes gives
    // "?client_key=<key>&type=2&size=2048&md5=<md5>"; a department file has type=1. The key and
    // MD5 text are escaped because a '&' or '=' in them would otherwise split the query.
    std::string url = BaseUrl(options_.proxy_cgi_host, test_domain_enabled_.load()) + kCgiPath +
                      kUploadCgi + "?client_key=" + EscapeQueryValue(client_key) +
                      "&type=" + (is_user_file ? "2" : "1") + "&size=" + UInt64ToString(file_size) +
                      "&md5=" + EscapeQueryValue(file_md5);
    auto request = MakeRequest(std::move(url));
    // Only the path is handed over. The size and MD5 in the URL are the caller's values and are
    // not compared with the file here, so they have to describe the file as it is when it is sent.
    request->upload_file = file_path;
    // The completion captures just the callback, so it does not depend on this object. A -2 goes
    // straight to the caller, as this request carries no session key that could be out of date.
    return session_->SendWithDataCallback(
        request, Session::DataCallback(),
        [callback = std::move(callback)](const std::shared_ptr<Response>& response) {
            OnResponse<protocol::CgiResponsePackage>(response, nullptr, callback);
        });
}

std::string UInt32ToString(std::uint32_t value) {
    return std::to_string(value);
}

std::string UInt64ToString(std::uint64_t value) {
    return std::to_string(value);
}

std::string FormatResponseResult(const std::shared_ptr<Response>& response) {
    // Stands in for a null response, so a log line can be written in that case too; it then shows
    // the default values of Response.
    Response none;
    const Response& shown = response ? *response : none;
    return "[ CurlError: " + std::to_string(shown.curl_code) +
           ", HttpStatus: " + std::to_string(shown.http_status) +
           ", SSLResult:" + std::to_string(shown.ssl_verify_result) + " ]";
}

// Stricter than having data: a package with -2809 has had its body decoded but does not count as a
// success. Null pointers are accepted and give false.
bool CgiSucceeded(const std::shared_ptr<Response>& response,
                  const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    return response && response->curl_code == 0 && response->http_status == 200 && package &&
           package->error_code == 0;
}

bool HasCgiErrorCode(const Response& response) {
    for (const auto& header : response.headers) {
        if (SameTextIgnoringCase(header.first, kErrorCodeHeader)) {
            return true;
        }
    }
    return false;
}

std::string FormatCgiResult(const std::shared_ptr<Response>& response,
                            const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    std::string text = FormatResponseResult(response);
    if (!package) {
        return text;
    }
    // Cuts the two closing characters so the package fields fit inside the brackets: "...
    // SSLResult:0 ]" becomes "... SSLResult:0, PackageError: -2, PackageErrorMessage: <text> ]".
    // It relies on FormatResponseResult ending in exactly " ]", so the two have to change
    // together.
    text.resize(text.size() - 2);  // " ]"
    return text + ", PackageError: " + std::to_string(package->error_code) +
           ", PackageErrorMessage: " + package->error_message + " ]";
}

std::uint64_t CgiAnswersSeen() {
    return cgi_answers_seen.load();
}

// An answer counted before this call does not trigger the callback. A caller that must not miss
// one registers first and then compares CgiAnswersSeen with the count it had noted earlier.
void CallAtNextCgiAnswer(std::function<void()> callback) {
    NextAnswer& next = NextAnswerWaiters();
    std::lock_guard guard(next.lock);
    next.callbacks.push_back(std::move(callback));
    // Set while the lock is still held; otherwise an answer could empty the list in between, and
    // the flag would be left on with nobody waiting.
    next.waiting.store(true);
}

}  // namespace taliq::network
