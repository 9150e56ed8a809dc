/*
 * Plays the service's side of the /cgi-bin/ calls for tests, with scripted answers or a small
 * working imitation, and logs the calls it gets. The router hands a request to State::Handle,
 * which decodes it, picks a scripted answer or else the normal one, records the call and turns the
 * result into an HTTP answer. The normal path has an order: a login or refresh issues the session
 * key that later calls must send in their headers, while uploads prove themselves with the client
 * key instead. One mutex guards the state that the handlers share with the test's own calls.
 */
#include "peers/taliq/cgi_service.h"

#include <openssl/evp.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>

#include "common/protocol/cgi/pb/brel.pb.h"
#include "common/protocol/cgi/pb/cdn.pb.h"
#include "common/protocol/cgi/pb/gap.pb.h"
#include "common/protocol/cgi/pb/login.pb.h"
#include "common/protocol/cgi/pb/message.pb.h"
#include "common/protocol/cgi/pb/organization.pb.h"
#include "common/protocol/cgi/pb/proxy_config.pb.h"
#include "common/protocol/cgi/pb/result.pb.h"
#include "peers/taliq/organization_file.h"

namespace taliq::peer {

namespace pb = google::protobuf;

namespace {

constexpr const char* kCgiPathPrefix = "/cgi-bin/";
// Compared as a whole string, so the same parameters in another order are refused.
constexpr const char* kCgiQuery = "inputf=pb&outputf=pb";

// The request message of a cgi name and the wrapper of its answer ("" when the
// answer carries nothing).
struct CgiSchema {
    const char* name;
    // When "", or a name the generated pool does not know, the call counts as decoded only if its
    // body is empty.
    const char* request_type;
    const char* answer_wrapper;
};

// The constructor registers one handler per row, so a cgi without a row here is not served at all.
// The upload row names no messages because its multipart body is decoded by DecodeUpload.
constexpr CgiSchema kSchemas[] = {
    {"tq_login", "login.tq_LoginReq", "login.tq_LoginRsp_Wrapper"},
    {"tq_refresh_skey", "login.tq_RefreshTokenReq", "login.tq_RefreshTokenRsp_Wrapper"},
    {"tq_get_tqlogin_num", "login.tq_GetTqLoginNumReq", "login.tq_GetTqLoginNumRsp_Wrapper"},
    {"tq_fetchmsg", "message.tq_FetchMsgReq", "message.tq_FetchMsgRsp_Wrapper"},
    {"tq_sendmsg", "message.tq_SendMsgReq", ""},
    {"tq_sync_contacts", "organization.tq_SyncContactsReq",
     "organization.tq_SyncContactsRsp_Wrapper"},
    {"tq_upload_img", "organization.tq_UploadHeadImgReq",
     "organization.tq_UploadHeadImgRsp_Wrapper"},
    {"tq_syn_img", "organization.tq_SynImgListReq", ""},
    {"tq_report_online", "organization.tq_ReportOnlineStatReq", ""},
    {"tq_get_config", "proxy_config.tq_GetConfigReq", "proxy_config.tq_GetConfigRsp_Wrapper"},
    {"tq_brelcreate", "brel.tq_BrelCreateFileReq", "brel.tq_BrelCreateFileRsp_Wrapper"},
    {"tq_brel_down_url", "brel.tq_BrelDownUrlReq", "brel.tq_BrelDownUrlRsp_Wrapper"},
    {"tq_bind_token", "gap.tq_BindTokenReq", ""},
    {"tq_getcdnrule", "cdn.tq_GetCdnRuleReq", "cdn.tq_GetCdnRuleRsp_Wrapper"},
    // The set-up wizard's own calls; scripted by the tests that make them.
    {"tq_check_sync_result", "organization.tq_CheckSyncResultListReq", "organization.tq_CheckSyncResultListRsp_Wrapper"},
    {"tq_getinvite_url", "login.tq_GetInviteQrCodeReq", "login.tq_GetInviteQrCodeRsp_Wrapper"},
    {"tq_stop_kelto", "login.tq_StopKeltoPlugReq", ""},
    {"tq_checkupdate", "check_update.tq_CheckUpdateReq", "check_update.tq_CheckUpdateRsp_Wrapper"},
    {"tq_getconflict", "login.tq_GetConflictExeListReq", "login.tq_GetConflictExeListRsp_Wrapper"},
    {"tq_invite_all", "login.tq_InviteAllMembersReq", ""},
    {"tq_get_invite", "", "login.tq_GetInviteFlagRsp_Wrapper"},
    {"tq_admin_invite", "", ""},
    {kUploadCgi, "", ""},
};

// Gives nullptr for an unknown name. Handle uses the result unchecked, which holds because its
// names come from this same table.
const CgiSchema* FindSchema(const std::string& cgi) {
    for (const CgiSchema& schema : kSchemas) {
        if (cgi == schema.name) {
            return &schema;
        }
    }
    return nullptr;
}

// Looks the type up by its full name at run time, so one code path serves all rows of the table.
// Null when no such type is linked in, which includes the name "".
std::unique_ptr<pb::Message> NewMessage(const std::string& type) {
    const pb::Descriptor* descriptor =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    if (descriptor == nullptr) {
        return nullptr;
    }
    const pb::Message* prototype =
        pb::MessageFactory::generated_factory()->GetPrototype(descriptor);
    return prototype ? std::unique_ptr<pb::Message>(prototype->New()) : nullptr;
}

// The wrapper of `wrapper_type` with `code` as its result and `data`, if any.
std::string WrapperBody(const std::string& wrapper_type, std::int32_t code,
                        const std::optional<std::string>& data) {
    std::unique_ptr<pb::Message> wrapper = NewMessage(wrapper_type);
    if (!wrapper) {
        return {};
    }
    const pb::Reflection* reflection = wrapper->GetReflection();
    const pb::Descriptor* descriptor = wrapper->GetDescriptor();
    // The wrapper types are reached through reflection alone, so they must call their fields
    // "result" and "data", and "result" must be a tq_Result for this cast to hold.
    auto* result = static_cast<result::tq_Result*>(
        reflection->MutableMessage(wrapper.get(), descriptor->FindFieldByName("result")));
    result->set_errcode(code);
    result->set_message("");
    if (data) {
        // The partial calls let a test send data that lacks required fields; the strict ones would
        // reject it.
        reflection->MutableMessage(wrapper.get(), descriptor->FindFieldByName("data"))
            ->ParsePartialFromString(*data);
    }
    return wrapper->SerializePartialAsString();
}

// The value 0 to 15 of a hex digit in either case, or -1 for another character, which
// PercentDecode takes as a broken escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Percent-decoding of a query component; '+' stays as it is. False on a
// broken escape.
bool PercentDecode(const std::string& text, std::string& decoded) {
    decoded.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // An escape cut off by the end of the text reads as -1 too. In "a%2Fb" the digits are 2
        // and 15, giving 2 * 16 + 15 = 47, which is '/'.
        int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return false;
        }
        decoded += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return true;
}

// Splits first and decodes afterwards, so an escaped '&' or '=' stays part of its value.
// "size=12&type" gives size "12" and type "". A repeated key keeps its last value, and after a
// failure the pairs read so far remain in `values`.
bool ParseQuery(const std::string& query, std::map<std::string, std::string>& values) {
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        // An `end` of npos is passed on as the length and takes the rest of the query.
        std::string pair = query.substr(start, end == std::string::npos ? end : end - start);
        std::size_t equals = pair.find('=');
        std::string key, value;
        if (!PercentDecode(pair.substr(0, equals), key) ||
            !PercentDecode(equals == std::string::npos ? "" : pair.substr(equals + 1), value)) {
            return false;
        }
        values[key] = value;
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

std::string Text(const pb::Message& message) {
    std::string text;
    pb::TextFormat::PrintToString(message, &text);
    return text;
}

}  // namespace

// Built from the schema table on the first call, in table order and with the upload cgi included;
// later calls return the same vector.
const std::vector<std::string>& ServiceCgiNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const CgiSchema& schema : kSchemas) {
            all.emplace_back(schema.name);
        }
        return all;
    }();
    return names;
}

// Carries no data: where the cgi has a wrapper, ToAnswer sends one that holds just the result
// code.
CgiAnswer CgiAnswer::Code(std::int32_t code) {
    CgiAnswer answer;
    answer.error_code = code;
    return answer;
}

// Keeps the serialised message rather than the message itself; ToAnswer later puts it in the
// wrapper's data field, or sends it bare when the cgi has no wrapper.
CgiAnswer CgiAnswer::Data(const google::protobuf::Message& data, std::int32_t code) {
    CgiAnswer answer;
    answer.error_code = code;
    answer.data = data.SerializePartialAsString();
    return answer;
}

// The body goes out as given, without a wrapper, so a test can send malformed bytes. The code
// affects just the Error-Code header, which is left out when `code` is empty.
CgiAnswer CgiAnswer::Raw(std::string body, std::optional<std::int32_t> code) {
    CgiAnswer answer;
    answer.error_code = code;
    answer.raw_body = std::move(body);
    return answer;
}

// Clearing the code leaves out the Error-Code header, as in a reply that comes from the HTTP layer
// and not from the cgi.
CgiAnswer CgiAnswer::Status(int status) {
    CgiAnswer answer;
    answer.status = status;
    answer.error_code.reset();
    return answer;
}

// ToAnswer looks at nothing but the action here, so a gate, delay or header set on this answer has
// no effect.
CgiAnswer CgiAnswer::Hold() {
    CgiAnswer answer;
    answer.action = Action::kHold;
    return answer;
}

// Of the other fields just the gate is passed on for this action.
CgiAnswer CgiAnswer::Close() {
    CgiAnswer answer;
    answer.action = Action::kClose;
    return answer;
}

// Held by shared pointer from the service and from the router's handlers. The fields below are
// read and written under `mutex` once the handlers are registered.
struct CgiService::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    CgiServiceOptions options;
    // Empty until the first key is issued; until then calls that need a session are answered as
    // stale.
    std::string session_key;
    // One counter for session keys, job ids, image addresses and mail ids, so numbers do not run
    // on within a kind: a login may give "peer-skey-1" and the next contact sync "job-2".
    std::uint64_t next_number = 1;
    // Answers used once each, first in first out, per cgi. They go before `standing`, whose
    // answers are repeated until replaced or cleared.
    std::map<std::string, std::deque<CgiAnswer>> scripted;
    std::map<std::string, CgiAnswer> standing;
    std::vector<std::string> activated_users;
    // The ordering by key is what lets tq_fetchmsg walk a range of ids.
    std::map<std::uint64_t, std::string> inbox;  // msg_id -> serialised tq_MsgItem
    std::optional<std::string> proxy_item;       // serialised ProxyConfigItem
    std::string cdn_rule;
    std::vector<CgiRecord> records;
    std::vector<UploadedFile> uploads;
    // These and the observer run with the mutex held, and the mutex is not recursive: calling back
    // into the CgiService from one of them would deadlock.
    std::map<std::string, ServedHandler> served_handlers;
    UploadObserver upload_observer;

    // Called with the mutex held.
    std::string NewSessionKey() {
        // Overwrites the former key, so a client still using that one gets kCgiStaleSession on its
        // next call.
        session_key = "peer-skey-" + std::to_string(next_number++);
        return session_key;
    }

    // Decoding needs no shared state and is done before the lock is taken. Choosing the answer and
    // logging the call then happen under one lock, so the records stand in the order in which the
    // answers were chosen.
    Answer Handle(const std::string& cgi, const RecordedRequest& request) {
        const CgiSchema* schema = FindSchema(cgi);
        CgiRecord record;
        // Taken first, so neither decoding nor waiting for the mutex shifts the time.
        record.received = std::chrono::steady_clock::now();
        record.cgi = cgi;
        record.request = request;
        record.host = request.Header("Host");
        record.vid = request.Header("vid");
        record.skey = request.Header("skey");
        record.version = request.Header("version");
        if (cgi == kUploadCgi) {
            DecodeUpload(record);
        } else if (std::unique_ptr<pb::Message> message = NewMessage(schema->request_type)) {
            // A body that does not parse is still recorded and may still get a scripted answer;
            // just the normal behaviour turns it into kCgiBadRequest.
            record.decoded = message->ParseFromString(request.body);
            record.message_text = record.decoded ? Text(*message) : "";
        } else {
            // A cgi without a request message takes an empty body.
            record.decoded = request.body.empty();
        }

        std::lock_guard lock(mutex);
        CgiAnswer answer;
        // A queue that has run dry stays in the map, so finding the entry is not enough.
        auto queued = scripted.find(cgi);
        if (queued != scripted.end() && !queued->second.empty()) {
            answer = std::move(queued->second.front());
            queued->second.pop_front();
            record.scripted = true;
        } else if (auto found = standing.find(cgi); found != standing.end()) {
            answer = found->second;
            record.scripted = true;
        } else {
            answer = Normal(record);
        }
        // Held and closed calls send no HTTP status, which the record shows as 0.
        record.status = answer.action == CgiAnswer::Action::kRespond ? answer.status : 0;
        record.error_code = answer.error_code;
        // Logged before the answer goes back to the router, so a thread in WaitForRecords can wake
        // before the client has its reply.
        records.push_back(record);
        changed.notify_all();
        return ToAnswer(*schema, answer);
    }

    static void DecodeUpload(CgiRecord& record) {
        const RecordedRequest& request = record.request;
        // Kept in a variable so that a broken query does not stop the file from being read: the
        // record then still shows the part that could be decoded.
        bool query_ok = ParseQuery(request.query, record.query_values);
        record.has_file = request.method == "POST" &&
                          FindMultipartPart(request.Header("Content-Type"), request.body, "file",
                                            &record.file_name, &record.file_content);
        record.decoded = query_ok && record.has_file;
    }

    // The service's own behaviour. Called with the mutex held.
    CgiAnswer Normal(const CgiRecord& record) {
        // The order of the checks decides which error a client sees. A request that cannot be
        // decoded fails first; uploads branch off before the fixed query is demanded, since they
        // carry their own; login and refresh come before the session check because they are how a
        // session starts.
        const std::string& cgi = record.cgi;
        if (!record.decoded) {
            return CgiAnswer::Code(kCgiBadRequest);
        }
        if (cgi == kUploadCgi) {
            return Upload(record);
        }
        if (record.request.query != kCgiQuery) {
            return CgiAnswer::Code(kCgiBadRequest);
        }
        const CgiAccount& account = options.account;
        if (cgi == "tq_login") {
            login::tq_LoginReq request;
            // Parsed again because the record keeps just the text form. It cannot fail here:
            // `decoded` says that the same body has parsed as this type.
            request.ParseFromString(record.request.body);
            if (request.clientkey() != account.client_key) {
                return CgiAnswer::Code(kCgiBadCredential);
            }
            login::tq_LoginRsp data;
            data.set_vid(account.vid);
            data.set_skey(NewSessionKey());
            data.set_refresh_token(account.refresh_token);
            return CgiAnswer::Data(data);
        }
        if (cgi == "tq_refresh_skey") {
            login::tq_RefreshTokenReq request;
            request.ParseFromString(record.request.body);
            // The refresh token itself is not replaced, so the same one works for later refreshes,
            // until SetAccount changes it.
            if (request.vid() != account.vid || request.refresh_token() != account.refresh_token) {
                return CgiAnswer::Code(kCgiBadCredential);
            }
            login::tq_RefreshTokenRsp data;
            data.set_skey(NewSessionKey());
            return CgiAnswer::Data(data);
        }
        // The headers arrive as text, so the vid is compared in its decimal form.
        if (session_key.empty() || record.skey != session_key ||
            record.vid != std::to_string(account.vid)) {
            return CgiAnswer::Code(kCgiStaleSession);
        }
        return Served(record);
    }

    // A cgi of a valid session. Called with the mutex held.
    CgiAnswer Served(const CgiRecord& record) {
        // A handler set by the test replaces the built-in answer of its cgi, but is reached only
        // after the session check. A cgi that matches no branch below gets code 0, inside a
        // wrapper without data if its schema names one.
        const std::string& cgi = record.cgi;
        const std::string& body = record.request.body;
        if (auto handler = served_handlers.find(cgi); handler != served_handlers.end()) {
            return handler->second(record);
        }
        if (cgi == "tq_get_tqlogin_num") {
            login::tq_GetTqLoginNumRsp data;
            data.set_num(static_cast<std::uint32_t>(activated_users.size()));
            for (const std::string& id : activated_users) {
                data.add_keltoid(id);
            }
            return CgiAnswer::Data(data);
        }
        if (cgi == "tq_fetchmsg") {
            message::tq_FetchMsgReq request;
            request.ParseFromString(body);
            message::tq_FetchMsgRsp data;
            // Both ends are included. With ids 1, 2 and 5 stored, a request for 2 to 4 returns
            // just 2; if the begin lies above the end, the loop stops at once and the list is
            // empty.
            for (auto it = inbox.lower_bound(request.beg_msg_id());
                 it != inbox.end() && it->first <= request.end_msg_id(); ++it) {
                data.add_msglist()->ParseFromString(it->second);
            }
            return CgiAnswer::Data(data);
        }
        if (cgi == "tq_sync_contacts") {
            organization::tq_SyncContactsReq request;
            request.ParseFromString(body);
            // Asks for the client key on top of the valid session.
            if (request.clientkey() != options.account.client_key) {
                return CgiAnswer::Code(kCgiBadCredential);
            }
            organization::tq_SyncContactsRsp data;
            data.set_job_id("job-" + std::to_string(next_number++));
            return CgiAnswer::Data(data);
        }
        if (cgi == "tq_upload_img") {
            organization::tq_UploadHeadImgReq request;
            request.ParseFromString(body);
            // The size the client states must equal the number of image bytes that arrived.
            if (request.img_size() != request.img_data().size()) {
                return CgiAnswer::Code(kCgiBadRequest);
            }
            organization::tq_UploadHeadImgRsp data;
            data.set_url("https://img.taliq.com/head/" + std::to_string(next_number++));
            return CgiAnswer::Data(data);
        }
        if (cgi == "tq_get_config") {
            proxy_config::tq_GetConfigRsp data;
            // Without a configured item the field stays unset, while the call still succeeds.
            if (proxy_item) {
                data.mutable_proxyitem()->ParseFromString(*proxy_item);
            }
            return CgiAnswer::Data(data);
        }
        if (cgi == "tq_brelcreate") {
            // Taken once, so that mail id and key belong together: number 3 gives "mail-3" and the
            // MD5 of "brel-key-3".
            std::string number = std::to_string(next_number++);
            brel::tq_BrelCreateFileRsp data;
            data.set_ip("127.0.0.1");
            data.set_mailid("mail-" + number);
            data.set_key(Md5Hex("brel-key-" + number));
            return CgiAnswer::Data(data);
        }
        if (cgi == "tq_brel_down_url") {
            brel::tq_BrelDownUrlReq request;
            request.ParseFromString(body);
            brel::tq_BrelDownUrlRsp data;
            // Built from the mail id the client sent, which is not checked against those handed
            // out by tq_brelcreate.
            data.set_url("http://127.0.0.1/brel/" + request.mailid());
            data.set_skey("brel-skey-" + std::to_string(next_number++));
            data.set_auth_cookie("auth=" + request.mailid());
            return CgiAnswer::Data(data);
        }
        if (cgi == "tq_getcdnrule") {
            cdn::tq_GetCdnRuleRsp data;
            data.set_cdndnsrulefuf(cdn_rule);
            return CgiAnswer::Data(data);
        }
        // tq_sendmsg, tq_syn_img, tq_report_online, tq_bind_token: nothing to
        // answer beyond the code.
        return CgiAnswer::Code(0);
    }

    // Called with the mutex held.
    CgiAnswer Upload(const CgiRecord& record) {
        // The query describes the file and the body carries it, so the two are checked against
        // each other. Nothing is stored, written or told to the observer until all checks have
        // passed.
        const auto& values = record.query_values;
        // A missing parameter reads as "", which equals no decimal size and no MD5 text, so
        // leaving one of those out is refused like a wrong value.
        auto value = [&](const char* key) {
            auto found = values.find(key);
            return found == values.end() ? std::string() : found->second;
        };
        if (value("client_key") != options.account.client_key) {
            return CgiAnswer::Code(kCgiBadCredential);
        }
        std::string type = value("type");
        // Compared as text: a file of 5 bytes needs size "5", and "05" would be refused.
        if ((type != "1" && type != "2") ||
            value("size") != std::to_string(record.file_content.size()) ||
            value("md5") != Md5Hex(record.file_content)) {
            return CgiAnswer::Code(kCgiBadRequest);
        }
        // Parsed even when the check is switched off, because the rows and the problem text are
        // kept with the upload for the test to inspect.
        OrganizationFile parsed = ParseOrganizationFile(type == "1" ? 1 : 2, record.file_content);
        if (!parsed.ok && options.check_organization_files) {
            return CgiAnswer::Code(kCgiBadRequest);
        }
        UploadedFile file;
        file.rows = std::move(parsed.rows);
        file.problem = std::move(parsed.problem);
        file.type = type == "1" ? 1 : 2;
        file.file_name = record.file_name;
        file.content = record.file_content;
        if (!options.upload_dir.empty()) {
            // The file is not in `uploads` yet, hence the + 1: a first upload of type 2 becomes
            // "upload-1-type2.dat".
            std::filesystem::path path =
                options.upload_dir /
                ("upload-" + std::to_string(uploads.size() + 1) + "-type" + type + ".dat");
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
        }
        if (upload_observer) {
            // Has to come before the push_back, which moves the contents out of `file`.
            upload_observer(file);
        }
        uploads.push_back(std::move(file));
        return CgiAnswer::Code(0);
    }

    // The last step of Handle, turning the chosen answer into what the router sends. It reads no
    // shared state besides its arguments.
    static Answer ToAnswer(const CgiSchema& schema, const CgiAnswer& answer) {
        if (answer.action == CgiAnswer::Action::kHold) {
            return Answer::Hold();
        }
        if (answer.action == CgiAnswer::Action::kClose) {
            Answer close = Answer::Close();
            close.gate = answer.gate;
            return close;
        }
        Answer out;
        out.status = answer.status;
        if (answer.error_code) {
            out.headers.emplace_back("Error-Code", std::to_string(*answer.error_code));
        }
        out.headers.insert(out.headers.end(), answer.extra_headers.begin(),
                           answer.extra_headers.end());
        out.raw_header_lines = answer.raw_header_lines;
        out.delay = answer.delay;
        out.gate = answer.gate;
        // A raw body wins over everything. Otherwise status 200 gets the wrapper if the cgi has
        // one, for error codes as well; with another status, or without a wrapper, the data goes
        // out bare, and without data the body is left as it was.
        if (answer.raw_body) {
            out.body = *answer.raw_body;
        } else if (answer.status == 200 && *schema.answer_wrapper != '\0') {
            out.body =
                WrapperBody(schema.answer_wrapper, answer.error_code.value_or(0), answer.data);
        } else if (answer.data) {
            out.body = *answer.data;
        }
        return out;
    }
};

CgiService::CgiService(Router& router, CgiServiceOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    // Names the one schema no answer here uses, so its types are linked into
    // the generated pool and its requests decode in any program.
    (void)gap::tq_BindTokenReq::descriptor();
    // Each handler owns a copy of its cgi name and a share of the state, so it depends on neither
    // this loop nor the life of the CgiService.
    for (const CgiSchema& schema : kSchemas) {
        std::string cgi = schema.name;
        router.SetHandler(kCgiPathPrefix + cgi,
                          [state = state_, cgi](const RecordedRequest& request) {
                              return state->Handle(cgi, request);
                          });
    }
}

// The handlers stay registered in the router, and their shares keep the state alive for as long as
// the router holds them.
CgiService::~CgiService() = default;

CgiAccount CgiService::account() const {
    std::lock_guard lock(state_->mutex);
    return state_->options.account;
}

// Leaves the session key as it is: a running session goes on if the vid is unchanged, and turns
// stale if the vid differs from the one the client sends.
void CgiService::SetAccount(const CgiAccount& account) {
    std::lock_guard lock(state_->mutex);
    state_->options.account = account;
}

// Starts a session without a login. Called during one, it makes the client's present key stale,
// which forces a refresh.
std::string CgiService::IssueSessionKey() {
    std::lock_guard lock(state_->mutex);
    return state_->NewSessionKey();
}

std::string CgiService::session_key() const {
    std::lock_guard lock(state_->mutex);
    return state_->session_key;
}

// Adds to the queue, so two calls cover the next two requests. The name is not checked: an answer
// for a cgi outside the table is stored but not used.
void CgiService::Script(const std::string& cgi, CgiAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->scripted[cgi].push_back(std::move(answer));
}

// Replaces an earlier standing answer, and takes effect once the queue filled by Script is empty.
void CgiService::ScriptAlways(const std::string& cgi, CgiAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->standing[cgi] = std::move(answer);
}

void CgiService::ClearScripts() {
    std::lock_guard lock(state_->mutex);
    state_->scripted.clear();
    state_->standing.clear();
}

// An empty handler removes the present one, which brings the built-in answer back.
void CgiService::SetServedHandler(const std::string& cgi, ServedHandler handler) {
    std::lock_guard lock(state_->mutex);
    if (handler) {
        state_->served_handlers[cgi] = std::move(handler);
    } else {
        state_->served_handlers.erase(cgi);
    }
}

// Uploads accepted earlier are replayed to the new observer in order of arrival. An empty observer
// just ends the reports.
void CgiService::SetUploadObserver(UploadObserver observer) {
    std::lock_guard lock(state_->mutex);
    state_->upload_observer = std::move(observer);
    // Under the same lock: no upload is told twice or missed between the two.
    if (state_->upload_observer) {
        for (const UploadedFile& file : state_->uploads) {
            state_->upload_observer(file);
        }
    }
}

void CgiService::SetActivatedUsers(std::vector<std::string> kelto_ids) {
    std::lock_guard lock(state_->mutex);
    state_->activated_users = std::move(kelto_ids);
}

std::uint64_t CgiService::AddInboxMessage(const message::tq_MsgItem& item) {
    std::lock_guard lock(state_->mutex);
    message::tq_MsgItem stored = item;
    if (stored.msg_id() == 0) {
        // An id of 0 asks for the next free one above the highest: with 3 and 7 stored it becomes
        // 8, and in an empty inbox 1. An id already in use replaces the stored message.
        stored.set_msg_id(state_->inbox.empty() ? 1 : state_->inbox.rbegin()->first + 1);
    }
    state_->inbox[stored.msg_id()] = stored.SerializeAsString();
    return stored.msg_id();
}

void CgiService::AddInboxMessageAt(std::uint64_t place, const message::tq_MsgItem& item) {
    std::lock_guard lock(state_->mutex);
    // Files the item under `place` without touching its own msg_id, so the two can differ: an item
    // with id 9 put at 5 is found by a fetch of 5 to 5 and still says 9.
    state_->inbox[place] = item.SerializeAsString();
}

void CgiService::SetProxyConfig(const proxy_config::ProxyConfigItem& item) {
    std::lock_guard lock(state_->mutex);
    state_->proxy_item = item.SerializeAsString();
}

void CgiService::SetCdnRule(std::string rule) {
    std::lock_guard lock(state_->mutex);
    state_->cdn_rule = std::move(rule);
}

// Returns a copy, so the caller can read it while further requests are being logged.
std::vector<CgiRecord> CgiService::Records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::vector<CgiRecord> CgiService::RecordsFor(const std::string& cgi) const {
    std::lock_guard lock(state_->mutex);
    std::vector<CgiRecord> found;
    std::copy_if(state_->records.begin(), state_->records.end(), std::back_inserter(found),
                 [&](const CgiRecord& record) { return record.cgi == cgi; });
    return found;
}

// WaitForRecords counts from zero again afterwards; uploads, session and counter are kept.
void CgiService::ClearRecords() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

// `count` is the total in the log, not the number of new calls, so this returns true at once if
// enough are there already. The wait releases the mutex, which lets Handle add records meanwhile;
// false means the time ran out first.
bool CgiService::WaitForRecords(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->records.size() >= count; });
}

std::vector<UploadedFile> CgiService::Uploads() const {
    std::lock_guard lock(state_->mutex);
    return state_->uploads;
}

// The service registers its handlers in the router of `peer_`, so `peer_` must be declared before
// `cgi_`: members are initialised in the order of their declaration.
CgiPeer::CgiPeer(PeerOptions options, CgiServiceOptions cgi_options)
    : peer_(std::move(options)), cgi_(peer_.router(), std::move(cgi_options)) {}

std::vector<std::string> CgiPeer::ConnectTo(const std::string& cgi_host,
                                            const std::string& proxy_cgi_host) const {
    std::vector<std::string> entries;
    for (const std::string& host : {cgi_host, proxy_cgi_host}) {
        if (peer_.https_port() != 0) {
            entries.push_back(host + ":443:127.0.0.1:" + std::to_string(peer_.https_port()));
        }
        entries.push_back("test." + host + ":8080:127.0.0.1:" + std::to_string(peer_.http_port()));
    }
    return entries;
}

std::string CgiPeer::WriteCaBundle(const std::filesystem::path& path) const {
    peer_.certificates().WriteCaBundle(path);
    // Reads the file back, so the returned MD5 is that of the bytes on disk, which are the ones a
    // client would load.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return Md5Hex(bytes.str());
}

}  // namespace taliq::peer
