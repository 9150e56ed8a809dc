#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/network/network_settings.h"
#include "common/network/response.h"
#include "common/protocol/brel_package.h"
#include "common/protocol/cdn_package.h"
#include "common/protocol/cgi_response_package.h"
#include "common/protocol/login_package.h"
#include "common/protocol/message_package.h"
#include "common/protocol/organization_package.h"
#include "common/protocol/proxy_config_package.h"
#include "common/protocol/wizard_package.h"

namespace taliq::base {
class InterprocessMessageSource;
class Thread;
}  // namespace taliq::base

namespace taliq::network {

class NetworkObserver;
class Session;
struct Request;

// Error codes this side gives a package, outside every range the server or the
// CDN library uses, so no caller mistakes them for the server's.
//
// A 200 answer whose body does not decode although its code says it carries
// data (0, or -2809): the package's data would be empty, so the call fails
// rather than look like an empty success.
inline constexpr std::int32_t kCgiBodyDecodeError = -99001;
// A 200 answer whose "Error-Code" is not a signed 32-bit decimal number (or,
// for a call judged by that header alone, that has none: the message sender).
inline constexpr std::int32_t kCgiErrorCodeUnreadable = -99002;

// The server's "session key expired": the request was refused.
inline constexpr std::int32_t kCgiSessionKeyExpired = -2;

// The one server code besides 0 whose answer body still carries data.
inline constexpr std::int32_t kCgiDataWithError = -2809;

// Cgi answers are protobuf messages of a few kilobytes; the largest (a message
// fetch) stays far below this.
inline constexpr std::uint64_t kDefaultMaxCgiAnswerBytes = 16 * 1024 * 1024;

// Every fixed period of a cgi call; the defaults are the shipped ones.
struct CgiSessionOptions {
    std::int32_t connect_timeout_ms = 10000;
    std::int32_t total_timeout_ms = 600000;
    // Seconds below 1 byte per second after which a transfer is dropped.
    std::int32_t low_speed_time = 30;
    // The largest answer body kept; a larger one fails the call with
    // kResponseBodyTooLarge (the Response's curl code) and no package.
    std::uint64_t max_answer_bytes = kDefaultMaxCgiAnswerBytes;
    // Empty: the static configuration's (GetCgiHost, GetProxyCgiHost).
    std::string cgi_host;
    std::string proxy_cgi_host;
};

// Called on the thread that made the call with the transfer's outcome and the
// package; the package is null unless the transfer ended with HTTP status 200.
template <typename Package>
using CgiCallback = std::function<void(const std::shared_ptr<Response>& response,
                                       const std::shared_ptr<Package>& package)>;

using CgiResponseCallback = CgiCallback<protocol::CgiResponsePackage>;
using LoginCallback = CgiCallback<protocol::LoginResponsePackage>;
using RefreshSessionKeyCallback = CgiCallback<protocol::RefreshSessionKeyResponsePackage>;
using QueryActivatedUserCallback = CgiCallback<protocol::QueryActivatedUserResponsePackage>;
using FetchMessagesCallback = CgiCallback<protocol::FetchMessagesResponsePackage>;
using SendMessageCallback = CgiCallback<protocol::SendMessageResponsePackage>;
using UploadAvatarCallback = CgiCallback<protocol::UploadAvatarResponsePackage>;
using GetProxyConfigCallback = CgiCallback<protocol::GetProxyConfigResponsePackage>;
using QueryBrelUploadConfigCallback = CgiCallback<protocol::QueryBrelUploadConfigResponsePackage>;
using FetchBrelDownloadUrlCallback = CgiCallback<protocol::FetchBrelDownloadUrlResponsePackage>;
using QueryCdnConfigCallback = CgiCallback<protocol::QueryCdnConfigResponsePackage>;
using QuerySyncOrganizationResultCallback =
    CgiCallback<protocol::QuerySyncOrganizationResultResponsePackage>;
using QueryInviteQrCodeUrlCallback = CgiCallback<protocol::QueryInviteQrCodeUrlResponsePackage>;
using CheckUpdateCallback = CgiCallback<protocol::CheckUpdateResponsePackage>;
using QueryConflictPluginsCallback = CgiCallback<protocol::QueryConflictPluginsResponsePackage>;
using QueryInviteFlagCallback = CgiCallback<protocol::QueryInviteFlagResponsePackage>;

// The client of the Taliq cgi interface that every manager shares. Each call
// encodes its request on the calling thread, sends it on this object's own
// HTTP session and hands the answer, decoded, to the callback on the calling
// thread. A call has succeeded when the response's curl code is 0, its HTTP
// status 200 and the package's error_code 0; only then is the data meaningful.
// Nothing is retried here beyond the HTTP session's transport retries and one
// case: a request answered "session key expired" (-2) whose key has been
// replaced since it went out is sent again with the current key, so only an
// expiry the current key meets reaches the caller (and makes it refresh), and
// requests that crossed a refresh do not chain further refreshes. A -2 is a
// refusal, so a message sent again is not doubled. A sent message is not
// retried by the transport either once its request may have reached the
// server, so one call never puts a message into Taliq twice.
class CgiSession {
public:
    // The service's form: the process-wide network settings and the default
    // periods.
    CgiSession(std::shared_ptr<base::Thread> network_thread,
               std::shared_ptr<base::InterprocessMessageSource> observer);
    CgiSession(std::shared_ptr<base::Thread> network_thread,
               std::shared_ptr<NetworkObserver> observer, const NetworkSettings& settings,
               CgiSessionOptions options = {});
    ~CgiSession();

    CgiSession(const CgiSession&) = delete;
    CgiSession& operator=(const CgiSession&) = delete;

    void SetVid(std::uint64_t vid);
    void SetSessionKey(const std::string& session_key);
    // After a login: both change in one step, so no call carries the vid of one
    // login with the key of another.
    void SetVidAndSessionKey(std::uint64_t vid, const std::string& session_key);
    std::string GetSessionKey() const;
    // Takes effect at the next call.
    void SetTestDomainEnabled(bool enabled);

    // "https://<cgi host>/cgi-bin/<name>?inputf=pb&outputf=pb", or with the
    // test hosts "http://test.<cgi host>:8080/cgi-bin/...".
    std::string BuildCgiUrl(const std::string& cgi_name) const;

    // Each returns the HTTP session's request id.
    std::uint64_t Login(const std::string& client_key, LoginCallback callback);
    std::uint64_t RefreshSessionKey(const std::string& refresh_token,
                                    RefreshSessionKeyCallback callback);
    std::uint64_t QueryActivatedUser(QueryActivatedUserCallback callback);
    std::uint64_t FetchMessages(std::uint64_t begin_id, std::uint64_t end_id,
                                FetchMessagesCallback callback);
    std::uint64_t SendMessage(const std::shared_ptr<model::TaliqMessage>& message,
                              SendMessageCallback callback);
    std::uint64_t SyncContacts(const std::string& client_key, CgiResponseCallback callback);
    std::uint64_t UploadAvatar(const std::string& account, const std::string& image_name,
                               const std::string& image, UploadAvatarCallback callback);
    // Pairs of (account, picture URL).
    std::uint64_t SyncAvatar(const std::vector<std::pair<std::string, std::string>>& avatars,
                             CgiResponseCallback callback);
    std::uint64_t ReportOnline(const std::vector<std::string>& accounts,
                               CgiResponseCallback callback);
    std::uint64_t GetProxyConfig(GetProxyConfigCallback callback);
    std::uint64_t QueryBrelUploadConfig(
        const std::shared_ptr<protocol::QueryBrelUploadConfigRequestPackage>& package,
        QueryBrelUploadConfigCallback callback);
    std::uint64_t FetchBrelDownloadUrl(
        const std::shared_ptr<protocol::FetchBrelDownloadUrlRequestPackage>& package,
        FetchBrelDownloadUrlCallback callback);
    std::uint64_t BindToken(std::uint64_t token, CgiResponseCallback callback);
    std::uint64_t QueryCdnConfig(QueryCdnConfigCallback callback);

    // Posts one organisation file (department file, or the user file when
    // `is_user_file`) as the form part "file", with the installation's client
    // key, the file type, its size and the caller's MD5 text in the query. No
    // session headers go with it.
    std::uint64_t UploadClientKey(const std::string& client_key, bool is_user_file,
                                  const std::string& file_path, const std::string& file_md5,
                                  std::uint64_t file_size, CgiResponseCallback callback);


    // The calls only the wizard makes.
    std::uint64_t QuerySyncOrganizationResult(QuerySyncOrganizationResultCallback callback);
    std::uint64_t QueryInviteQrCodeUrl(QueryInviteQrCodeUrlCallback callback);
    // Stops the organisation sync for good: the enterprise has moved to Taliq.
    std::uint64_t StopKelto(CgiResponseCallback callback);
    std::uint64_t CheckUpdate(const std::string& current_version, CheckUpdateCallback callback);
    std::uint64_t QueryConflictPlugins(QueryConflictPluginsCallback callback);
    std::uint64_t InviteAllMembers(bool invite_all, CgiResponseCallback callback);
    std::uint64_t QueryInviteFlag(QueryInviteFlagCallback callback);
    std::uint64_t NotifyAdminInvite(CgiResponseCallback callback);

    const std::string& version() const { return version_; }

private:
    template <typename Package>
    using Decoder = bool (*)(const std::string&, const std::shared_ptr<Package>&);

    template <typename Package>
    std::uint64_t Post(const std::string& cgi_name, std::string body, CgiCallback<Package> callback,
                       Decoder<Package> decoder, bool send_once = false);
    std::shared_ptr<Request> MakeRequest(std::string url) const;

    // The completions in flight see it while this object lives.
    struct Credentials {
        mutable std::mutex mutex;
        std::uint64_t vid = 0;
        std::string session_key;
    };
    template <typename Package>
    static std::uint64_t Send(const std::shared_ptr<Session>& session,
                              const std::shared_ptr<Credentials>& credentials,
                              std::shared_ptr<Request> request, CgiCallback<Package> callback,
                              Decoder<Package> decoder);

    std::shared_ptr<Session> session_;
    const std::shared_ptr<Credentials> credentials_ = std::make_shared<Credentials>();
    const std::string version_;
    std::atomic<bool> test_domain_enabled_{false};
    const CgiSessionOptions options_;
};

// Unsigned decimal text: no sign, no leading zeros, no separators.
std::string UInt32ToString(std::uint32_t value);
std::string UInt64ToString(std::uint64_t value);

// The call succeeded: the transfer ended with HTTP status 200 and the package
// says 0.
bool CgiSucceeded(const std::shared_ptr<Response>& response,
                  const std::shared_ptr<protocol::CgiResponsePackage>& package);

// The answer carries an "Error-Code" header (its name in any case). A call
// whose answer body is never read has that header as its only outcome: without
// it, a 200 answer came from something between this side and the server.
bool HasCgiErrorCode(const Response& response);

// The whole cgi answers (HTTP 200, a readable Error-Code, a body that decodes)
// the process has had from Taliq, whatever the code and whichever the call:
// a call that keeps failing on its own while this grows is failing for what
// it carries, not because Taliq cannot be reached. Any thread.
std::uint64_t CgiAnswersSeen();
// Calls `callback` once, at the next such answer (on the thread that read it,
// so it only posts): a side that waits because its call could not reach Taliq
// at all learns that it can. Any thread.
void CallAtNextCgiAnswer(std::function<void()> callback);

// "[ CurlError: <c>, HttpStatus: <s>, SSLResult:<t> ]" for log lines.
std::string FormatResponseResult(const std::shared_ptr<Response>& response);
// The same, with ", PackageError: <code>, PackageErrorMessage: <text>" before
// the closing " ]" when there is a package.
std::string FormatCgiResult(const std::shared_ptr<Response>& response,
                            const std::shared_ptr<protocol::CgiResponsePackage>& package);

}  // namespace taliq::network
