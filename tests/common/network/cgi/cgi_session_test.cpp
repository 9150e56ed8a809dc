/*
 * Runs CgiSession against a scripted peer and checks both ends of an exchange: the request the
 * peer recorded and the package the caller got back. AllCgiCases holds a table of calls with their
 * expected request text and a sample answer, and several tests loop over it, some with the file
 * upload added by CasesWithUpload. Run makes a call on the logic thread and blocks until its
 * callback has filled a CgiOutcome; Describe then flattens the package to text for comparison. The
 * peer's session key is shared state: it has to match the one the session holds, so tests log in
 * before calls the peer checks, and clear its records before counting requests.
 */
#include "common/network/cgi_session.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <limits>

#include "common/base/system/version.h"
#include "common/network/session_fixture.h"
#include "common/protocol/cgi/pb/brel.pb.h"
#include "common/protocol/cgi/pb/cdn.pb.h"
#include "common/protocol/cgi/pb/check_update.pb.h"
#include "common/protocol/cgi/pb/login.pb.h"
#include "common/protocol/cgi/pb/message.pb.h"
#include "common/protocol/cgi/pb/organization.pb.h"
#include "common/protocol/cgi/pb/proxy_config.pb.h"
#include "peers/taliq/answer_gate.h"
#include "peers/taliq/cgi_service.h"
#include "support/log_capture.h"

namespace taliq {
namespace {

using network::CgiResponseCallback;
using network::CgiSession;
using network::Response;
using peer::CgiAnswer;
using protocol::CgiResponsePackage;

// What one cgi call brought back to the thread that made it.
struct CgiOutcome {
    // The value the session method returned when the call was started, not something the callback
    // delivers.
    std::uint64_t id = 0;
    std::shared_ptr<Response> response;
    // Stays null when the transfer itself failed, so tests assert on it before reading an error
    // code.
    std::shared_ptr<CgiResponsePackage> package;
    // True when the callback ran on the same thread that started the call; Run sets it by
    // comparing thread ids.
    bool on_calling_thread = false;
    // Tells a finished call from the default outcome Run returns on a time-out, where response is
    // null and must not be read.
    bool called = false;
};

using Call = std::function<std::uint64_t(CgiSession&, CgiResponseCallback)>;

// Hands a typed package on as the base package.
template <typename Package>
network::CgiCallback<Package> Forward(CgiResponseCallback callback) {
    // The shared pointer to Package converts to one to CgiResponsePackage, so Package must derive
    // from it. A null package stays null, and the dynamic type survives, which is what lets
    // Describe find the concrete type again.
    return [callback](const std::shared_ptr<Response>& response,
                      const std::shared_ptr<Package>& package) { callback(response, package); };
}

// The data of a package as one text, so any package compares in a table.
std::string Describe(const std::shared_ptr<CgiResponsePackage>& package) {
    using namespace protocol;
    // Each cast yields null for another type, so the chain falls through to the matching branch,
    // and a null package falls through all of them. The error code is not part of the text; tests
    // compare it separately. A new package type needs a branch here, or it is described as "base"
    // and its data goes unchecked.
    if (auto p = std::dynamic_pointer_cast<LoginResponsePackage>(package)) {
        return std::to_string(p->vid) + "|" + p->skey + "|" + p->refresh_token;
    }
    if (auto p = std::dynamic_pointer_cast<RefreshSessionKeyResponsePackage>(package)) {
        return p->skey;
    }
    if (auto p = std::dynamic_pointer_cast<QueryActivatedUserResponsePackage>(package)) {
        // The leading number is the decoded num field, not the size of the id list, so a wrong
        // count shows even if the ids are right: num 2 with two ids gives "2|alice|bob".
        std::string text = std::to_string(p->num);
        for (const auto& id : p->keltoids) {
            text += "|" + id;
        }
        return text;
    }
    if (auto p = std::dynamic_pointer_cast<FetchMessagesResponsePackage>(package)) {
        // Here the leading number is the length of the list, so no messages gives "0" and one
        // message gives, for example, "1|12:carol:hello".
        std::string text = std::to_string(p->messages.size());
        for (const auto& m : p->messages) {
            text += "|" + std::to_string(m->id) + ":" + m->sender + ":" + m->text;
        }
        return text;
    }
    if (auto p = std::dynamic_pointer_cast<UploadAvatarResponsePackage>(package)) {
        return p->url;
    }
    if (auto p = std::dynamic_pointer_cast<GetProxyConfigResponsePackage>(package)) {
        // A package without a proxy item is a normal result and reads "none". The password is left
        // out of the text, so the value set in the sample answer is not compared.
        return p->proxy_item ? p->proxy_item->address + ":" + std::to_string(p->proxy_item->port) +
                                   "|" + p->proxy_item->username
                             : "none";
    }
    if (auto p = std::dynamic_pointer_cast<QueryBrelUploadConfigResponsePackage>(package)) {
        return p->ip + "|" + p->mailid + "|" + p->key;
    }
    if (auto p = std::dynamic_pointer_cast<FetchBrelDownloadUrlResponsePackage>(package)) {
        return p->url + "|" + p->skey + "|" + p->auth_cookie;
    }
    if (auto p = std::dynamic_pointer_cast<QueryCdnConfigResponsePackage>(package)) {
        // The rule may hold zero bytes; std::string concatenation keeps them, and comparing
        // std::string objects covers the bytes behind them.
        return "rule:" + p->cdn_rule;
    }
    if (std::dynamic_pointer_cast<SendMessageResponsePackage>(package)) {
        // There is no data to show, so the text just proves that the callback received this
        // package type and not the plain base.
        return "send";
    }
    if (auto p = std::dynamic_pointer_cast<QuerySyncOrganizationResultResponsePackage>(package)) {
        // Empty parts still leave their separators. With total 40, done 38, the flag set, name
        // "root" and no error message, the text starts "40/38|admin-failed|root|", and the first
        // failed user adds "|101:u1:-1:e1", which is why two bars stand together in the expected
        // text.
        std::string text = std::to_string(p->total_sum) + "/" + std::to_string(p->has_do_sum) +
                           "|" + (p->isSuperAdminSyncFail ? "admin-failed" : "") + "|" +
                           p->SuperAdminName + "|" + p->error_message;
        for (const auto& user : p->fail_list) {
            text += "|" + std::to_string(user->id) + ":" + user->username + ":" +
                    std::to_string(user->errcode) + ":" + user->errmsg;
        }
        return text;
    }
    if (auto p = std::dynamic_pointer_cast<QueryInviteQrCodeUrlResponsePackage>(package)) {
        return p->qrcode_url + "|" + p->invite_url + "|" + p->qrcode_url1;
    }
    if (auto p = std::dynamic_pointer_cast<CheckUpdateResponsePackage>(package)) {
        std::string text = p->url + "|" + p->new_version;
        for (const auto& line : p->new_features) {
            text += "|" + line;
        }
        return text;
    }
    if (auto p = std::dynamic_pointer_cast<QueryConflictPluginsResponsePackage>(package)) {
        std::string text = std::to_string(p->list.size());
        for (const auto& item : p->list) {
            text += "|" + std::to_string(item->id) + ":" + item->application_name + ":" +
                    item->exe_name + ":" + std::to_string(item->level);
        }
        return text;
    }
    if (auto p = std::dynamic_pointer_cast<QueryInviteFlagResponsePackage>(package)) {
        return "flag:" + std::to_string(p->invite_flag);
    }
    // Reached by a package of no type tested above and by null. The two texts differ so that a
    // call that gave no package cannot pass for one that gave a plain one.
    return package ? "base" : "null";
}

// One cgi call of the session, with what the peer should see and what a data
// answer decodes to.
struct CgiCase {
    // Used both as the last part of the URL path and as the key under which an answer is scripted
    // at the peer.
    std::string cgi;
    // "GET" also means that the peer must see an empty request body.
    std::string method;
    // Starts the call on whichever session it is handed and returns the call's id, so one case can
    // run many times, on different sessions.
    Call call;
    // The request message as the peer decoded it.
    std::string request_text;
    // A data message the peer may answer with, and the package it gives;
    // null for the calls whose answer body is never read.
    std::shared_ptr<google::protobuf::Message> sample;
    // For a case with a null sample this equals empty_described, so the same comparison holds
    // whether or not the answer counted as data.
    std::string sample_described;
    // The package's data when nothing was decoded.
    std::string empty_described;
};

// Every lambda builds its request anew on each run and captures nothing, so the returned cases can
// be copied and repeated freely. The request texts assume the session is logged in with the peer's
// default account; the count of cases is checked against the peer's list of cgi names by the first
// test.
std::vector<CgiCase> AllCgiCases() {
    using namespace protocol;
    // The refresh request carries the module's own version, so its expected text is put together
    // at run time instead of being spelled out.
    const std::string version = base::GetModuleVersion();
    std::vector<CgiCase> cases;

    auto login = std::make_shared<login::tq_LoginRsp>();
    // Differs from the 10001 of the peer's account, so a package showing 77 can only have taken it
    // from the scripted answer.
    login->set_vid(77);
    login->set_skey("new-key");
    login->set_refresh_token("new-refresh");
    cases.push_back({"tq_login", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.Login("peer-client-key",
                                        Forward<LoginResponsePackage>(std::move(cb)));
                     },
                     "clientkey: \"peer-client-key\"\n", login, "77|new-key|new-refresh", "0||"});

    auto refresh = std::make_shared<login::tq_RefreshTokenRsp>();
    refresh->set_skey("fresh-key");
    // The method is given just the refresh token; the vid in the expected text is the session's
    // own, so this text matches only after LogIn.
    cases.push_back(
        {"tq_refresh_skey", "POST",
         [](CgiSession& s, CgiResponseCallback cb) {
             return s.RefreshSessionKey("peer-refresh-token",
                                        Forward<RefreshSessionKeyResponsePackage>(std::move(cb)));
         },
         "vid: 10001\nrefresh_token: \"peer-refresh-token\"\nversion: \"" + version + "\"\n",
         refresh, "fresh-key", ""});

    auto activated = std::make_shared<login::tq_GetTqLoginNumRsp>();
    // num is a field of its own beside the repeated ids, so the sample has to set both to agree
    // with "2|alice|bob".
    activated->set_num(2);
    activated->add_keltoid("alice");
    activated->add_keltoid("bob");
    cases.push_back({"tq_get_tqlogin_num", "GET",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.QueryActivatedUser(
                             Forward<QueryActivatedUserResponsePackage>(std::move(cb)));
                     },
                     "", activated, "2|alice|bob", "0"});

    auto fetched = std::make_shared<message::tq_FetchMsgRsp>();
    message::tq_MsgItem* item = fetched->add_msglist();
    item->set_msg_id(12);
    item->set_cur_userid("carol");
    item->set_content_type(0);
    item->set_content("hello");
    cases.push_back({"tq_fetchmsg", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.FetchMessages(
                             11, 510, Forward<FetchMessagesResponsePackage>(std::move(cb)));
                     },
                     "beg_msg_id: 11\nend_msg_id: 510\n", fetched, "1|12:carol:hello", "0"});

    cases.push_back({"tq_sendmsg", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         // The message has no chat name, yet the expected text has an empty
                         // chatname: the field is sent even when there is nothing to put in it.
                         // Likewise kInstantMessage goes out as content_type 0, conversationId as
                         // chatid and time as create_time.
                         auto message = std::make_shared<model::TaliqMessage>();
                         message->id = 5;
                         message->kind = model::TaliqMessage::kInstantMessage;
                         message->time = 1700000000;
                         message->sender = "alice";
                         message->conversationId = "c1";
                         message->receivers = {"bob"};
                         message->text = "hi";
                         return s.SendMessage(message,
                                              Forward<SendMessageResponsePackage>(std::move(cb)));
                     },
                     "msgitem {\n  msg_id: 5\n  cur_userid: \"alice\"\n  chatid: \"c1\"\n"
                     "  chatname: \"\"\n  to_userid_list: \"bob\"\n  content_type: 0\n"
                     "  content: \"hi\"\n  create_time: 1700000000\n}\n",
                     nullptr, "send", "send"});

    cases.push_back({"tq_sync_contacts", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         // The callback already takes the base package, so it is passed on without
                         // Forward; the calls whose answer carries no typed data do the same.
                         return s.SyncContacts("peer-client-key", std::move(cb));
                     },
                     "clientkey: \"peer-client-key\"\n", nullptr, "base", "base"});

    auto avatar = std::make_shared<organization::tq_UploadHeadImgRsp>();
    avatar->set_url("https://img.example/a");
    cases.push_back({"tq_upload_img", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         // The image is six bytes with a zero as the fifth, so the length must be
                         // given or the string would end after "PNG". The expected text shows it
                         // in octal escapes: 0x89 is 137, written \211, and the zero is \000. The
                         // size sent is 6, counting the byte after the zero.
                         return s.UploadAvatar("alice", "a.png", std::string("\x89PNG\0x", 6),
                                               Forward<UploadAvatarResponsePackage>(std::move(cb)));
                     },
                     "img_name: \"a.png\"\nimg_data: \"\\211PNG\\000x\"\nimg_size: 6\n"
                     "kelto_id: \"alice\"\n",
                     avatar, "https://img.example/a", ""});

    cases.push_back(
        {"tq_syn_img", "POST",
         [](CgiSession& s, CgiResponseCallback cb) {
             // Each pair becomes its own syn_list entry, and the expected text fixes their order,
             // alice before bob.
             return s.SyncAvatar({{"alice", "https://x/a"}, {"bob", "https://x/b"}}, std::move(cb));
         },
         "syn_list {\n  kelto_id: \"alice\"\n  img_url: \"https://x/a\"\n}\n"
         "syn_list {\n  kelto_id: \"bob\"\n  img_url: \"https://x/b\"\n}\n",
         nullptr, "base", "base"});

    cases.push_back({"tq_report_online", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.ReportOnline({"alice", "bob"}, std::move(cb));
                     },
                     "online_userids: \"alice\"\nonline_userids: \"bob\"\n", nullptr, "base",
                     "base"});

    auto proxy = std::make_shared<proxy_config::tq_GetConfigRsp>();
    proxy->mutable_proxyitem()->set_address("10.1.2.3");
    proxy->mutable_proxyitem()->set_port(3128);
    proxy->mutable_proxyitem()->set_username("pu");
    proxy->mutable_proxyitem()->set_password("pp");
    cases.push_back({"tq_get_config", "GET",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.GetProxyConfig(
                             Forward<GetProxyConfigResponsePackage>(std::move(cb)));
                     },
                     "", proxy, "10.1.2.3:3128|pu", "none"});

    auto brel_create = std::make_shared<brel::tq_BrelCreateFileRsp>();
    brel_create->set_ip("10.0.0.9");
    brel_create->set_mailid("mail-9");
    brel_create->set_key("00ff");
    // Protobuf's text form of the digest bytes.
    std::string md5_text, sha_text;
    // Protobuf's text form writes an unprintable byte as three octal digits, so 16 bytes of value
    // 1 become sixteen times \001. The 20 bytes of the other digest are built the same way. The
    // digests travel as raw bytes, not as hex text.
    for (int i = 0; i < 16; ++i) {
        md5_text += "\\001";
    }
    for (int i = 0; i < 20; ++i) {
        sha_text += "\\002";
    }
    cases.push_back({"tq_brelcreate", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         // The caller sets just pass, userpath, the two digests and size. The
                         // type, appid, filetype and store flag in the expected text are not set
                         // here, so they are fixed by the client and a change to them there fails
                         // this case.
                         auto request = std::make_shared<QueryBrelUploadConfigRequestPackage>();
                         request->pass = "f.bin";
                         request->userpath = "/data/f.bin";
                         request->md5 = std::string(16, '\x01');
                         request->sha = std::string(20, '\x02');
                         request->size = 5;
                         return s.QueryBrelUploadConfig(
                             request, Forward<QueryBrelUploadConfigResponsePackage>(std::move(cb)));
                     },
                     "pass: \"f.bin\"\nsize: 5\nmd5: \"" + md5_text + "\"\nsha: \"" + sha_text +
                         "\"\ntype: \"direct\"\nappid: \"2\"\nuserpath: \"/data/f.bin\"\n"
                         "filetype: FILETYPE_FILE\nuse_tqbrelstore: true\n",
                     brel_create, "10.0.0.9|mail-9|00ff", "||"});

    auto brel_down = std::make_shared<brel::tq_BrelDownUrlRsp>();
    brel_down->set_url("http://dl.example/m1");
    brel_down->set_skey("dk");
    brel_down->set_auth_cookie("c=1");
    cases.push_back({"tq_brel_down_url", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         auto request = std::make_shared<FetchBrelDownloadUrlRequestPackage>();
                         request->mailid = "m1";
                         request->filename = "f.bin";
                         return s.FetchBrelDownloadUrl(
                             request, Forward<FetchBrelDownloadUrlResponsePackage>(std::move(cb)));
                     },
                     "mailid: \"m1\"\nfilename: \"f.bin\"\nuse_tqbrelstore: true\n", brel_down,
                     "http://dl.example/m1|dk|c=1", "||"});

    cases.push_back({"tq_bind_token", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         // The value needs more than 32 bits: 0x1122334455667788 is
                         // 1234605616436508552 in decimal. A token cut to its low half anywhere on
                         // the way would give a different number.
                         return s.BindToken(0x1122334455667788ull, std::move(cb));
                     },
                     "token: 1234605616436508552\n", nullptr, "base", "base"});

    auto rule = std::make_shared<cdn::tq_GetCdnRuleRsp>();
    // The zero byte in the middle needs the explicit length 3. The expected text then has length
    // 8, five characters of "rule:" and these three; a plain literal would compare just "rule:r".
    rule->set_cdndnsrulefuf(std::string("r\0u", 3));
    cases.push_back({"tq_getcdnrule", "GET",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.QueryCdnConfig(
                             Forward<QueryCdnConfigResponsePackage>(std::move(cb)));
                     },
                     "", rule, std::string("rule:r\0u", 8), "rule:"});

    // The wizard's own calls.
    auto sync = std::make_shared<organization::tq_CheckSyncResultListRsp>();
    sync->set_total_sum(40);
    sync->set_has_do_sum(38);
    sync->set_issuperadminsyncfail(true);
    sync->set_superadminname("root");
    // The two users get ids 101 and 102 and error codes -1 and -2, so a mix-up of entries or a
    // lost sign changes the text.
    for (int i = 1; i <= 2; ++i) {
        auto* user = sync->add_fail_list();
        user->set_id(100 + i);
        user->set_username("u" + std::to_string(i));
        user->set_errcode(-i);
        user->set_errmsg("e" + std::to_string(i));
    }
    cases.push_back({"tq_check_sync_result", "GET",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.QuerySyncOrganizationResult(
                             Forward<QuerySyncOrganizationResultResponsePackage>(std::move(cb)));
                     },
                     "", sync, "40/38|admin-failed|root||101:u1:-1:e1|102:u2:-2:e2", "0/0|||"});

    auto invite_url = std::make_shared<login::tq_GetInviteQrCodeRsp>();
    invite_url->set_qrcode_url("https://q/1");
    invite_url->set_invite_url("https://i/1");
    invite_url->set_qrcode_url1("https://q/2");
    cases.push_back({"tq_getinvite_url", "GET",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.QueryInviteQrCodeUrl(
                             Forward<QueryInviteQrCodeUrlResponsePackage>(std::move(cb)));
                     },
                     "", invite_url, "https://q/1|https://i/1|https://q/2", "||"});

    cases.push_back({"tq_stop_kelto", "GET",
                     [](CgiSession& s, CgiResponseCallback cb) { return s.StopKelto(std::move(cb)); },
                     "", nullptr, "base", "base"});

    auto update = std::make_shared<check_update::tq_CheckUpdateRsp>();
    update->set_url("https://dl/2.0");
    update->set_new_version("2.0.0.1");
    update->add_new_features("one");
    update->add_new_features("two");
    cases.push_back({"tq_checkupdate", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.CheckUpdate("1.0.0.1",
                                              Forward<CheckUpdateResponsePackage>(std::move(cb)));
                     },
                     "cur_version: \"1.0.0.1\"\n", update, "https://dl/2.0|2.0.0.1|one|two", "|"});

    auto conflicts = std::make_shared<login::tq_GetConflictExeListRsp>();
    // Every field depends on i, so entry 2 is "2:App2:app2.exe:20", and entries that are swapped
    // or share data are noticed.
    for (int i = 1; i <= 3; ++i) {
        auto* item = conflicts->add_list();
        item->set_id(i);
        item->set_application_name("App" + std::to_string(i));
        item->set_exe_name("app" + std::to_string(i) + ".exe");
        item->set_level(i * 10);
    }
    cases.push_back({"tq_getconflict", "GET",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.QueryConflictPlugins(
                             Forward<QueryConflictPluginsResponsePackage>(std::move(cb)));
                     },
                     "", conflicts, "3|1:App1:app1.exe:10|2:App2:app2.exe:20|3:App3:app3.exe:30",
                     "0"});

    // A false flag is still sent as a field.
    cases.push_back({"tq_invite_all", "POST",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.InviteAllMembers(false, std::move(cb));
                     },
                     "invite_flag: 0\n", nullptr, "base", "base"});

    auto invite_flag = std::make_shared<login::tq_GetInviteFlagRsp>();
    // One, because zero is also what an undecoded package shows; "flag:1" therefore proves that
    // the answer was read.
    invite_flag->set_invite_flag(1);
    cases.push_back({"tq_get_invite", "GET",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.QueryInviteFlag(
                             Forward<QueryInviteFlagResponsePackage>(std::move(cb)));
                     },
                     "", invite_flag, "flag:1", "flag:0"});

    cases.push_back({"tq_admin_invite", "GET",
                     [](CgiSession& s, CgiResponseCallback cb) {
                         return s.NotifyAdminInvite(std::move(cb));
                     },
                     "", nullptr, "base", "base"});
    return cases;
}

// Shared setup for the session tests: it builds sessions that trust one peer, extends the table of
// calls with the upload, and runs a call from the test's thread as the program would from its
// logic thread.
class CgiSessionTest : public test::SessionFixture {
protected:
    // A cgi session that reaches `peer` through its connect-to entries and
    // trusts its CA.
    std::shared_ptr<CgiSession> MakeCgiSession(peer::CgiPeer& peer,
                                               network::CgiSessionOptions options = {}) {
        // The bundle is written and its md5 stored before the session is constructed, since the
        // settings carry both the path and the expected digest. The connect-to entries let the
        // session keep using its real host names in URLs and Host headers while the connections go
        // to the peer.
        network::NetworkSettings settings;
        settings.ca_file = ca_dir_ / "cacert.pem";
        settings.expected_ca_md5 = peer.WriteCaBundle(settings.ca_file);
        settings.connect_to = peer.ConnectTo();
        return std::make_shared<CgiSession>(NetworkThread(), nullptr, settings, options);
    }

    // Every call of AllCgiCases and the organisation file upload.
    std::vector<CgiCase> CasesWithUpload() {
        // The upload differs from the table's calls: it needs a file on disk and uses neither
        // protobuf nor the session headers. It is kept out of AllCgiCases so that the test of
        // those headers can loop over that table unchanged.
        std::vector<CgiCase> cases = AllCgiCases();
        const std::string content = "department file";
        std::filesystem::path file = ca_dir_ / "departments.dat";
        test::WriteFile(file, content);
        std::string md5 = test::Md5Hex(content);
        std::string client_key = peer::CgiAccount().client_key;
        // The lambda copies the path, key, digest and content, because it runs after this function
        // has returned. The empty request text is never compared: the one test that reads
        // request_text uses AllCgiCases.
        cases.push_back({peer::kUploadCgi, "POST",
                         [=](CgiSession& s, CgiResponseCallback cb) {
                             return s.UploadClientKey(client_key, false, file.string(), md5,
                                                      content.size(), std::move(cb));
                         },
                         "", nullptr, "base", "base"});
        return cases;
    }

    // Gives the client the peer's current login.
    static void LogIn(peer::CgiPeer& peer, CgiSession& session) {
        // Issuing a key replaces the peer's current one, so any other session of the same peer is
        // left with a stale key. That is why tests with two sessions log in again before each
        // call.
        std::string key = peer.cgi().IssueSessionKey();
        session.SetVidAndSessionKey(peer.cgi().account().vid, key);
    }

    // Makes the call on the logic thread and waits for its callback there.
    static CgiOutcome Run(CgiSession& session, const Call& call) {
        // The outcome and the promise are shared with the callback, so one arriving after the wait
        // was given up still writes to live objects. The session is held by reference, so it must
        // outlive the call. A second callback for the same call would make set_value throw, as a
        // promise can be fulfilled once.
        auto outcome = std::make_shared<CgiOutcome>();
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        auto logic = LogicThread();
        // The call has to start on the logic thread, since callbacks are expected back on the
        // thread that made it, and that is what on_calling_thread records.
        logic->Post([&session, call, outcome, done, logic] {
            // The id is stored when the method returns. With the callback delivered as a later
            // task on this same thread, that store comes before set_value, so the waiting thread
            // sees it.
            outcome->id = call(session, [=](const std::shared_ptr<Response>& response,
                                            const std::shared_ptr<CgiResponsePackage>& package) {
                outcome->response = response;
                outcome->package = package;
                outcome->on_calling_thread = platform::CurrentThreadId() == logic->id();
                outcome->called = true;
                // Must come last: the waiting thread copies the outcome as soon as the future is
                // ready, and this is what orders the writes above before that copy, without a
                // lock.
                done->set_value();
            });
        });
        // This function returns a value, so the fatal assertions, which return nothing, cannot be
        // used. It records the failure and returns a default outcome, whose false called flag
        // makes an ASSERT on it stop the caller before it reads the null response.
        if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no callback";
            return {};
        }
        return *outcome;
    }
};

// Header names in arrival order, restricted to the ones the cgi session sets.
std::vector<std::string> SessionHeaderOrder(const peer::RecordedRequest& request) {
    // Repeated names are kept, so a header sent twice makes the list longer and fails the
    // comparison. Names are matched with their exact case, so one sent in another case is left out
    // and fails it too.
    std::vector<std::string> order;
    for (const auto& [name, value] : request.headers) {
        if (name == "vid" || name == "skey" || name == "version" || name == "Content-Type" ||
            name == "Content-Length") {
            order.push_back(name);
        }
    }
    return order;
}

// Checks the whole way out for each call: URL, host, TLS, method, headers and body, first with the
// production hosts and then with the test hosts. One session serves both rounds, so switching
// hosts must also work after requests have been made.
TEST_F(CgiSessionTest, EveryCallReachesItsCgiWithTheSessionHeadersInBothHostModes) {
    peer::CgiPeer peer;
    auto session = MakeCgiSession(peer);
    const std::vector<CgiCase> cases = AllCgiCases();
    // The one extra name is the file upload, which has its own test. A cgi added to the peer
    // without a case in the table stops the test here.
    ASSERT_EQ(cases.size() + 1, peer::ServiceCgiNames().size());
    for (bool test_domain : {false, true}) {
        session->SetTestDomainEnabled(test_domain);
        for (const CgiCase& c : cases) {
            SCOPED_TRACE(c.cgi + (test_domain ? " test hosts" : " production hosts"));
            // A fresh login is needed per case because some of the calls are themselves logins or
            // refreshes, after which the peer expects a key this session was not given. The
            // records are cleared afterwards so that the next request is the only one in them.
            LogIn(peer, *session);
            peer.cgi().ClearRecords();
            CgiOutcome outcome = Run(*session, c.call);
            ASSERT_TRUE(outcome.called);
            EXPECT_TRUE(outcome.on_calling_thread);
            EXPECT_GT(outcome.id, 0u);
            EXPECT_EQ(outcome.response->curl_code, 0);
            EXPECT_EQ(outcome.response->http_status, 200);
            ASSERT_TRUE(outcome.package);
            EXPECT_EQ(outcome.package->error_code, 0);

            EXPECT_EQ(session->BuildCgiUrl(c.cgi),
                      (test_domain ? "http://test.cgi.taliq.com:8080" : "https://cgi.taliq.com") +
                          std::string("/cgi-bin/") + c.cgi + "?inputf=pb&outputf=pb");
            auto records = peer.cgi().Records();
            // Exactly one record means that the call was neither retried nor preceded by another
            // request.
            ASSERT_EQ(records.size(), 1u);
            const peer::CgiRecord& seen = records[0];
            EXPECT_EQ(seen.cgi, c.cgi);
            EXPECT_EQ(seen.request.tls, !test_domain);
            EXPECT_EQ(seen.host, test_domain ? "test.cgi.taliq.com:8080" : "cgi.taliq.com");
            EXPECT_EQ(seen.request.query, "inputf=pb&outputf=pb");
            EXPECT_EQ(seen.request.method, c.method);
            EXPECT_EQ(seen.vid, "10001");
            // The session's key is read after the answer has arrived. It still has to be the one
            // that was sent, so a login or refresh answer must not change the session's key by
            // itself; storing it is the caller's job.
            EXPECT_EQ(seen.skey, session->GetSessionKey());
            EXPECT_EQ(seen.version, base::GetModuleVersion());
            EXPECT_EQ(seen.request.Header("Content-Type"), "application/x-protobuf");
            // A GET has it as well, with value 0, since its body is empty. Counting guards against
            // a second one being added next to the session's own.
            EXPECT_EQ(seen.request.HeaderCount("Content-Length"), 1u);
            EXPECT_EQ(seen.request.Header("Content-Length"),
                      std::to_string(seen.request.body.size()));
            // libcurl can add an Expect header to larger uploads and then wait for the server's
            // go-ahead before sending the body; none may appear here.
            EXPECT_EQ(seen.request.HeaderCount("Expect"), 0u);
            // The headers go in name order, the one Content-Length first for
            // a GET and a POST alike.
            EXPECT_EQ(SessionHeaderOrder(seen.request),
                      (std::vector<std::string>{"Content-Length", "Content-Type", "skey",
                                                "version", "vid"}));
            EXPECT_TRUE(seen.decoded);
            EXPECT_EQ(seen.message_text, c.request_text);
            EXPECT_EQ(seen.request.body.empty(), c.method == "GET");
        }
    }
}

// An answer's body is decoded under code 0, under -2809 and when no code was sent; under any other
// code in the table the package keeps its empty data. The header's value is read leniently about
// case, blanks and a plus sign, but a value that is no 32-bit number, or two that differ, gives
// kCgiErrorCodeUnreadable.
TEST_F(CgiSessionTest, ErrorCodeDecidesWhetherTheBodyIsDecoded) {
    peer::CgiPeer peer;
    auto session = MakeCgiSession(peer);
    // One form of the error code on the wire and what the package should make of it, the same for
    // every cgi.
    struct Answer {
        std::string name;
        std::optional<std::int32_t> code;  // absent: no header at all
        // Sent in addition to the header made from code, so an entry here can repeat or contradict
        // it.
        peer::HeaderList extra_headers;
        std::int32_t package_code;
        bool data_decoded;
        // Whole header lines sent as written, for spacing a name and value pair cannot express.
        // The default lets most rows of the table leave it out.
        std::vector<std::string> raw_lines = {};
    };
    // 2147483648 is one more than the largest signed 32-bit value, 2147483647, and must be
    // reported as unreadable instead of wrapping to a negative code. The disagreeing pairs are
    // tried in both orders, so neither the first nor the last value may win.
    const std::vector<Answer> answers = {
        {"code 0", 0, {}, 0, true},
        {"code -2809 carries data", -2809, {}, -2809, true},
        {"code -2 (stale session)", -2, {}, -2, false},
        {"code 1", 1, {}, 1, false},
        {"no Error-Code", std::nullopt, {}, 0, true},
        {"lower-case header name", std::nullopt, {{"error-code", "-2"}}, -2, false},
        {"plus sign", std::nullopt, {{"Error-Code", "+7"}}, 7, false},
        {"not a number",
         std::nullopt,
         {{"Error-Code", "x1"}},
         network::kCgiErrorCodeUnreadable,
         false},
        {"past 32 bits",
         std::nullopt,
         {{"Error-Code", "2147483648"}},
         network::kCgiErrorCodeUnreadable,
         false},
        {"no blank after the colon", std::nullopt, {}, -2, false, {"Error-Code:-2"}},
        {"blanks and a tab around the value", std::nullopt, {}, -2, false, {"Error-Code:\t -2  "}},
        {"the same code twice", -2, {{"Error-Code", "-2"}}, -2, false},
        {"two codes that disagree",
         0,
         {},
         network::kCgiErrorCodeUnreadable,
         false,
         {"Error-Code:-2"}},
        {"disagreeing codes, failure first",
         -2,
         {{"error-code", "0"}},
         network::kCgiErrorCodeUnreadable,
         false},
    };
    // The session is never logged in here. The scripted answers stand in for the peer's own check
    // of the key, and with an empty key there is nothing to send a -2 again with, so the first
    // answer is what the caller gets.
    for (const CgiCase& c : CasesWithUpload()) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(c.cgi + ", " + a.name);
            // Calls without a sample get a plain answer. Its code is replaced below by the one
            // under test, as is that of a data answer.
            CgiAnswer answer = c.sample ? CgiAnswer::Data(*c.sample) : CgiAnswer::Code(0);
            answer.error_code = a.code;
            answer.extra_headers = a.extra_headers;
            answer.raw_header_lines = a.raw_lines;
            peer.cgi().Script(c.cgi, answer);
            CgiOutcome outcome = Run(*session, c.call);
            // Even an unreadable code comes with a package: the transfer worked, so the problem is
            // reported in error_code and not by a null package.
            ASSERT_TRUE(outcome.package);
            EXPECT_EQ(outcome.package->error_code, a.package_code);
            EXPECT_EQ(outcome.package->error_message, "");
            EXPECT_EQ(Describe(outcome.package),
                      a.data_decoded ? c.sample_described : c.empty_described);
        }
    }
}

// Where the code promises data but the body cannot be decoded, the package reports
// kCgiBodyDecodeError in place of the server's code. Calls that never read their body keep the
// server's code whatever the bytes are.
TEST_F(CgiSessionTest, BodyThatDoesNotDecodeUnderADataCodeIsAFailure) {
    peer::CgiPeer peer;
    auto session = MakeCgiSession(peer);
    struct Answer {
        std::string name;
        std::string body;
        std::optional<std::int32_t> code;
        std::int32_t decoding_package_code;  // for the calls that decode
        std::int32_t plain_package_code;     // for the calls whose body is not read
    };
    // The -2809 row shows the difference best: a decoding call loses -2809 to the decode error, a
    // plain one still reports it. The four-byte body needs its length spelled out, since it ends
    // in a zero byte that a bare literal would lose.
    const std::vector<Answer> answers = {
        {"garbage under 0", "\xff\xff\xff", 0, network::kCgiBodyDecodeError, 0},
        {"empty body, no header", "", std::nullopt, network::kCgiBodyDecodeError, 0},
        {"result without message", std::string("\x0a\x02\x08\x00", 4), 0,
         network::kCgiBodyDecodeError, 0},
        {"garbage under -2809", "\xff", -2809, network::kCgiBodyDecodeError, -2809},
        // Not decoded at all: the server's code stays.
        {"garbage under -2", "\xff", -2, -2, -2},
    };
    for (const CgiCase& c : CasesWithUpload()) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(c.cgi + ", " + a.name);
            peer.cgi().Script(c.cgi, CgiAnswer::Raw(a.body, a.code));
            CgiOutcome outcome = Run(*session, c.call);
            ASSERT_TRUE(outcome.package);
            // A null sample marks a call whose body is not read, which selects the column of the
            // table that applies.
            EXPECT_EQ(outcome.package->error_code,
                      c.sample ? a.decoding_package_code : a.plain_package_code);
            // A failed decode must leave the package at its defaults; nothing half-read from the
            // body may show.
            EXPECT_EQ(Describe(outcome.package), c.empty_described);
        }
    }
}

// Walks one session through its life: refused before login, accepted after it, refused once the
// peer has moved to another key, accepted again after a refresh. The session does not keep the
// keys from the answers, so the test sets them between steps.
TEST_F(CgiSessionTest, StaleSessionKeyIsRefusedUntilTheKeyIsRefreshed) {
    peer::CgiPeer peer;
    auto session = MakeCgiSession(peer);
    // Serves as a probe: a small call that the peer accepts only with its current key.
    auto report = [](CgiSession& s, CgiResponseCallback cb) {
        return s.ReportOnline({"alice"}, std::move(cb));
    };

    // Before the first login: vid "0" and an empty skey, in its place.
    CgiOutcome before = Run(*session, report);
    ASSERT_TRUE(before.package);
    EXPECT_EQ(before.package->error_code, peer::kCgiStaleSession);
    EXPECT_EQ(network::FormatCgiResult(before.response, before.package),
              "[ CurlError: 0, HttpStatus: 200, SSLResult:0, PackageError: -2, "
              "PackageErrorMessage:  ]");
    // The refusal must not be due to an absent header. libcurl leaves out a custom header that has
    // nothing after its colon unless it is told otherwise, so the count shows that the empty skey
    // really was sent.
    auto first = peer.cgi().Records().back();
    EXPECT_EQ(first.vid, "0");
    EXPECT_EQ(first.request.HeaderCount("skey"), 1u);
    EXPECT_EQ(first.skey, "");
    EXPECT_EQ(SessionHeaderOrder(first.request),
              (std::vector<std::string>{"Content-Length", "Content-Type", "skey", "version",
                                        "vid"}));

    CgiOutcome login = Run(*session, [](CgiSession& s, CgiResponseCallback cb) {
        return s.Login("peer-client-key", Forward<protocol::LoginResponsePackage>(std::move(cb)));
    });
    // The cast gives null both for no package and for one of another type, so the single assertion
    // below covers the two.
    auto logged_in = std::dynamic_pointer_cast<protocol::LoginResponsePackage>(login.package);
    ASSERT_TRUE(logged_in);
    ASSERT_EQ(logged_in->error_code, 0);
    EXPECT_EQ(logged_in->vid, 10001u);
    EXPECT_EQ(logged_in->skey, peer.cgi().session_key());
    // From here the session sends this vid and key; until then it would go on sending "0" and an
    // empty skey.
    session->SetVidAndSessionKey(logged_in->vid, logged_in->skey);
    EXPECT_EQ(session->GetSessionKey(), logged_in->skey);
    EXPECT_EQ(Run(*session, report).package->error_code, 0);

    // The server moves on: the key the client holds is stale.
    peer.cgi().IssueSessionKey();
    // The session still holds the key it sent, so there is no newer one to try again with, and the
    // refusal reaches the caller.
    EXPECT_EQ(Run(*session, report).package->error_code, peer::kCgiStaleSession);

    // Works although the session key is stale: the refresh is granted on the refresh token from
    // the login answer.
    CgiOutcome refreshed = Run(*session, [&](CgiSession& s, CgiResponseCallback cb) {
        return s.RefreshSessionKey(
            logged_in->refresh_token,
            Forward<protocol::RefreshSessionKeyResponsePackage>(std::move(cb)));
    });
    auto fresh =
        std::dynamic_pointer_cast<protocol::RefreshSessionKeyResponsePackage>(refreshed.package);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->error_code, 0);
    EXPECT_EQ(fresh->skey, peer.cgi().session_key());
    // Replaces the key alone; the vid from the login stays in place.
    session->SetSessionKey(fresh->skey);
    EXPECT_EQ(Run(*session, report).package->error_code, 0);

    // A wrong client key is refused, and no session key is issued.
    std::string key = peer.cgi().session_key();
    CgiOutcome wrong = Run(*session, [](CgiSession& s, CgiResponseCallback cb) {
        return s.Login("other-key", Forward<protocol::LoginResponsePackage>(std::move(cb)));
    });
    EXPECT_EQ(wrong.package->error_code, peer::kCgiBadCredential);
    // A refusal is not a data code, so the vid is 0 and both texts are empty.
    EXPECT_EQ(Describe(wrong.package), "0||");
    EXPECT_EQ(peer.cgi().session_key(), key);
}

// A request refused as expired after its key was replaced meanwhile (a refresh
// crossed it) goes again with the current key, so its caller does not ask for
// yet another refresh; a message is not doubled, since the refusal kept it out.
// An expiry the current key meets, or one with no key to try, reaches the
// caller.
TEST_F(CgiSessionTest, ExpiryOfAKeyReplacedInFlightIsRetriedOnceWithTheCurrentKey) {
    // What happens to the session's key while the peer is holding back its refusal.
    enum class Meanwhile { kNothing, kRefreshed, kLoggedOut };
    // A call, the event during its flight, the code its caller should finally see, and how many
    // requests the peer should have recorded.
    struct Case {
        std::string cgi;
        Meanwhile meanwhile;
        std::int32_t code;
        std::size_t requests;
    };
    // Two requests are expected just where a different, non-empty key is there when the refusal
    // arrives. With the key unchanged a second try would meet the same answer, and after a logout
    // there is no key to send.
    const std::vector<Case> cases = {
        {"tq_sendmsg", Meanwhile::kRefreshed, 0, 2},
        {"tq_fetchmsg", Meanwhile::kRefreshed, 0, 2},
        {"tq_getcdnrule", Meanwhile::kRefreshed, 0, 2},
        {"tq_sendmsg", Meanwhile::kNothing, peer::kCgiStaleSession, 1},
        {"tq_fetchmsg", Meanwhile::kLoggedOut, peer::kCgiStaleSession, 1},
    };
    // Looks the calls up by cgi name, so that the cases above can pick a few from the full table.
    std::map<std::string, Call> calls;
    for (const auto& c : AllCgiCases()) {
        calls[c.cgi] = c.call;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cgi + " meanwhile " + std::to_string(static_cast<int>(c.meanwhile)));
        // A new peer and session per case keep the records, keys and scripted answers of one from
        // reaching the next.
        peer::CgiPeer peer;
        auto session = MakeCgiSession(peer);
        LogIn(peer, *session);
        const std::string old_key = session->GetSessionKey();
        auto gate = std::make_shared<peer::AnswerGate>();
        CgiAnswer expired = CgiAnswer::Code(peer::kCgiStaleSession);
        // The gate makes the peer hold this answer until Open is called, which gives the test a
        // fixed moment at which to change the key. Just the first request gets the scripted
        // answer; a repeat is judged by the peer's own check.
        expired.gate = gate;
        peer.cgi().Script(c.cgi, expired);

        const Call call = calls.at(c.cgi);
        // Run blocks until the callback, so it needs its own thread while this one changes the
        // key. If an assertion below ends the test early, the future's destructor waits for that
        // thread, and being declared after the session it is destroyed first, so the reference
        // stays valid.
        auto pending = std::async(std::launch::async, [&session, call] { return Run(*session, call); });
        // Once the peer is waiting, the request with the old key has arrived. Changing the key any
        // earlier could let the first request carry the new one, and nothing would be tested.
        ASSERT_TRUE(gate->WaitUntilWaiting(1, std::chrono::seconds(20)));
        if (c.meanwhile == Meanwhile::kRefreshed) {
            // Issues another key at the peer and gives it to the session, as a refresh finishing
            // in the meantime would.
            LogIn(peer, *session);
        } else if (c.meanwhile == Meanwhile::kLoggedOut) {
            session->SetSessionKey("");
        }
        // Must follow the key change, because the session decides whether to send again when it
        // receives the refusal.
        gate->Open();
        CgiOutcome outcome = pending.get();

        ASSERT_TRUE(outcome.called);
        ASSERT_TRUE(outcome.package);
        EXPECT_EQ(outcome.package->error_code, c.code);
        auto records = peer.cgi().RecordsFor(c.cgi);
        ASSERT_EQ(records.size(), c.requests);
        EXPECT_EQ(records[0].skey, old_key);
        // The repeat may differ in its key alone. The same vid and the same body bytes mean that,
        // for a message, the id and text are those of the refused request.
        if (c.requests == 2) {
            EXPECT_EQ(records[1].skey, peer.cgi().session_key());
            EXPECT_NE(records[1].skey, old_key);
            EXPECT_EQ(records[1].vid, records[0].vid);
            EXPECT_EQ(records[1].request.body, records[0].request.body);
            EXPECT_EQ(records[1].error_code, 0);
        }
    }
}

// Without a completed transfer and a status of 200 there is no package, whatever the headers or
// body say. The table also fixes which failures are tried again: a 500 is an answer and is not, a
// connection closed without one is, except for a message.
TEST_F(CgiSessionTest, FailedTransfersGiveNoPackage) {
    peer::CgiPeer peer;
    // Only the call that is meant to time out has a short time-out: the others
    // keep the shipped ones, which no load on the machine reaches.
    auto session = MakeCgiSession(peer);
    // 300 ms for the whole transfer, so that an answer which never comes runs into it quickly.
    network::CgiSessionOptions short_options;
    short_options.total_timeout_ms = 300;
    auto impatient = MakeCgiSession(peer, short_options);
    // Pairs a good error code with a bad status, to show that the status is looked at first.
    CgiAnswer wrapped_500 = CgiAnswer::Code(0);
    wrapped_500.status = 500;
    // A way for the transfer to fail, what the response should report, and the range of requests
    // the peer may have seen.
    struct Case {
        std::string name;
        CgiAnswer answer;
        std::int32_t curl_code;
        std::int32_t http_status;
        // Requests the peer saw: the HTTP session retries transport failures
        // three times (a connection that libcurl reused may add one; a slow
        // machine may time an attempt out before it reaches the peer).
        std::size_t min_attempts;
        std::size_t max_attempts;
        // Time-outs take a while; one cgi shows them.
        bool every_cgi;
    };
    // For the closed connection, the first try and three retries make the lower bound of 4, and
    // one more on a reused connection the upper bound of 5. A time-out may strike before a request
    // has arrived, so its lower bound is 1.
    const std::vector<Case> cases = {
        {"status 500", CgiAnswer::Status(500), 0, 500, 1, 1, true},
        {"status 500 with Error-Code 0 and a wrapper", wrapped_500, 0, 500, 1, 1, true},
        {"closed without answer", CgiAnswer::Close(), CURLE_GOT_NOTHING, 0, 4, 5, true},
        {"time-out", CgiAnswer::Hold(), CURLE_OPERATION_TIMEDOUT, 0, 1, 4, false},
    };
    for (const CgiCase& c : CasesWithUpload()) {
        for (const Case& k : cases) {
            if (!k.every_cgi && c.cgi != "tq_get_config") {
                continue;
            }
            SCOPED_TRACE(c.cgi + ", " + k.name);
            CgiSession& used = k.every_cgi ? *session : *impatient;
            // Done anew each round because the two sessions share the peer's one current key, and
            // a login for one leaves the other's stale.
            LogIn(peer, used);
            peer.cgi().ClearRecords();
            // The failure has to persist: an answer scripted for a single request would let the
            // first retry succeed. The script is removed right after the run so that it does not
            // reach the next case.
            peer.cgi().ScriptAlways(c.cgi, k.answer);
            CgiOutcome outcome = Run(used, c.call);
            peer.cgi().ClearScripts();
            ASSERT_TRUE(outcome.called);
            EXPECT_TRUE(outcome.on_calling_thread);
            EXPECT_EQ(outcome.response->curl_code, k.curl_code);
            EXPECT_EQ(outcome.response->http_status, k.http_status);
            EXPECT_FALSE(outcome.package);
            std::size_t attempts = peer.cgi().Records().size();
            // After a closed connection the client cannot know whether the server took the
            // message, so trying again could deliver it twice. This call therefore gives up where
            // the others retry.
            if (c.cgi == "tq_sendmsg") {
                // A message reaches the server at most once.
                EXPECT_EQ(attempts, 1u);
            } else {
                EXPECT_GE(attempts, k.min_attempts);
                EXPECT_LE(attempts, k.max_attempts);
            }
            // With a null package the package part is dropped from the text, and what remains is
            // the response's own form.
            EXPECT_EQ(network::FormatCgiResult(outcome.response, outcome.package),
                      network::FormatResponseResult(outcome.response));
            EXPECT_EQ(network::FormatResponseResult(outcome.response),
                      "[ CurlError: " + std::to_string(k.curl_code) +
                          ", HttpStatus: " + std::to_string(k.http_status) + ", SSLResult:0 ]");
        }
    }
}

// The bound is inclusive: a body of exactly the limit is delivered, one byte more fails the
// transfer. Both a small configured limit and the default one are tried on either side.
TEST_F(CgiSessionTest, AnswersPastTheSizeBoundFailWithoutARetry) {
    peer::CgiPeer peer;
    network::CgiSessionOptions small;
    small.max_answer_bytes = 4096;
    auto bounded = MakeCgiSession(peer, small);
    auto shipped = MakeCgiSession(peer);
    auto report = [](CgiSession& s, CgiResponseCallback cb) {
        return s.ReportOnline({"alice"}, std::move(cb));
    };
    // The session is a plain pointer into bounded or shipped, which own the sessions and outlive
    // the table.
    struct Case {
        std::string name;
        CgiSession* session;
        std::size_t body_size;
        bool too_large;
    };
    const std::vector<Case> cases = {
        {"at the bound", bounded.get(), 4096, false},
        {"one byte past it", bounded.get(), 4097, true},
        {"far past it", bounded.get(), 3 * 1024 * 1024, true},
        {"the shipped bound", shipped.get(), network::kDefaultMaxCgiAnswerBytes, false},
        {"past the shipped bound", shipped.get(), network::kDefaultMaxCgiAnswerBytes + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogIn(peer, *c.session);
        peer.cgi().ClearRecords();
        // The body is no valid message, which does no harm here: this call does not read it, so a
        // body within the bound still gives a package with code 0.
        peer.cgi().Script("tq_report_online", CgiAnswer::Raw(std::string(c.body_size, 'x'), 0));
        CgiOutcome outcome = Run(*c.session, report);
        ASSERT_TRUE(outcome.called);
        // The same request would bring the same oversized answer, so unlike a broken connection it
        // is not tried again.
        EXPECT_EQ(peer.cgi().Records().size(), 1u);
        if (c.too_large) {
            // The failure is reported through curl_code with a value of the project's own. The
            // status is still 200, because the headers had arrived before the body grew too large,
            // and the part received so far is dropped instead of being handed on.
            EXPECT_EQ(outcome.response->curl_code, network::kResponseBodyTooLarge);
            EXPECT_EQ(outcome.response->http_status, 200);
            EXPECT_TRUE(outcome.response->body.empty());
            EXPECT_FALSE(outcome.package);
        } else {
            EXPECT_EQ(outcome.response->curl_code, 0);
            EXPECT_EQ(outcome.response->body.size(), c.body_size);
            ASSERT_TRUE(outcome.package);
            EXPECT_EQ(outcome.package->error_code, 0);
        }
    }
}

// The upload goes to another host than the other calls and puts its parameters in the query, with
// the file as a multipart form. The peer compares the stated size and md5 with the bytes it
// received, and keeps a file only when everything agrees.
TEST_F(CgiSessionTest, OrganisationFileUploadIsCheckedAndKeptByThePeer) {
    // Declared before the peer and the session, so that lines logged while they are set up are
    // captured too.
    test::LogCapture log;
    peer::CgiAccount account;
    // Made of characters that would break a query if sent as they are, such as & and =, plus one
    // two-byte UTF-8 character.
    account.client_key = "k+y/= &%\xc3\xa9";
    peer::CgiServiceOptions cgi_options;
    cgi_options.account = account;
    // Any bytes: this is about the transfer, not the file's format.
    cgi_options.check_organization_files = false;
    peer::CgiPeer peer({}, cgi_options);
    auto session = MakeCgiSession(peer);

    std::string content;
    // Since 7 and 256 share no factor, the first 256 steps already run through every byte value,
    // zero and line breaks included. A transfer that stops at a zero or converts line ends would
    // change the content.
    for (int i = 0; i < 1234; ++i) {
        content += static_cast<char>(i * 7 % 256);
    }
    std::filesystem::path file = ca_dir_ / "departments.dat";
    test::WriteFile(file, content);
    const std::string md5 = test::Md5Hex(content);
    // The expected percent-encoding of the key: + is %2B, the space is %20 and not a plus sign,
    // and the two-byte character is encoded byte by byte as %C3%A9.
    const std::string escaped_key = "k%2By%2F%3D%20%26%25%C3%A9";

    // Holds the arguments given to the upload, true or false, and the code the peer should answer
    // with.
    struct Case {
        std::string name;
        bool test_domain;
        bool user_file;
        std::string client_key;
        std::string md5;
        std::uint64_t size;
        std::int32_t package_code;
    };
    // The wrong size and md5 reach the peer as given, so the session sends the caller's figures
    // without comparing them to the file; the refusal comes from the server. 1233 is one less than
    // the real length.
    const std::vector<Case> cases = {
        {"department file", false, false, account.client_key, md5, 1234, 0},
        {"user file, test hosts", true, true, account.client_key, md5, 1234, 0},
        {"wrong client key", false, false, "other", md5, 1234, peer::kCgiBadCredential},
        {"wrong size", false, true, account.client_key, md5, 1233, peer::kCgiBadRequest},
        {"wrong md5", true, true, account.client_key, test::Md5Hex("x"), 1234,
         peer::kCgiBadRequest},
    };
    // Counts the accepted uploads while the table runs, so the check at the end follows the table
    // when rows are added.
    std::size_t kept = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogIn(peer, *session);
        session->SetTestDomainEnabled(c.test_domain);
        peer.cgi().ClearRecords();
        CgiOutcome outcome = Run(*session, [&](CgiSession& s, CgiResponseCallback cb) {
            return s.UploadClientKey(c.client_key, c.user_file, file.string(), c.md5, c.size,
                                     std::move(cb));
        });
        ASSERT_TRUE(outcome.called);
        EXPECT_TRUE(outcome.on_calling_thread);
        // A refusal by the peer is still a good transfer; it shows up in the package's code.
        EXPECT_EQ(outcome.response->curl_code, 0);
        ASSERT_TRUE(outcome.package);
        EXPECT_EQ(outcome.package->error_code, c.package_code);

        auto records = peer.cgi().Records();
        ASSERT_EQ(records.size(), 1u);
        const peer::CgiRecord& seen = records[0];
        EXPECT_EQ(seen.cgi, peer::kUploadCgi);
        EXPECT_EQ(seen.request.tls, !c.test_domain);
        EXPECT_EQ(seen.host, c.test_domain ? "test.proxycgi.taliq.com:8080" : "proxycgi.taliq.com");
        EXPECT_EQ(seen.request.method, "POST");
        // The other key, "other", has no character that needs escaping, so it appears in the query
        // as it is.
        std::string key_text = c.client_key == account.client_key ? escaped_key : c.client_key;
        EXPECT_EQ(seen.request.query, "client_key=" + key_text +
                                          "&type=" + (c.user_file ? "2" : "1") +
                                          "&size=" + std::to_string(c.size) + "&md5=" + c.md5);
        // Compares the decoded value, which shows that the escaping can be undone to exactly the
        // original key.
        EXPECT_EQ(seen.query_values.at("client_key"), c.client_key);
        // No session headers, no protobuf.
        for (const char* name : {"vid", "skey", "version"}) {
            EXPECT_EQ(seen.request.HeaderCount(name), 0u) << name;
        }
        // rfind with position 0 can match at the start only, so this is a prefix test; the rest of
        // the header holds a boundary.
        EXPECT_EQ(seen.request.Header("Content-Type").rfind("multipart/form-data", 0), 0u);
        EXPECT_TRUE(seen.has_file);
        // The form carries just the name of the file, not the local path that was passed in.
        EXPECT_EQ(seen.file_name, "departments.dat");
        EXPECT_EQ(seen.file_content, content);
        if (c.package_code == 0) {
            ++kept;
        }
    }
    auto uploads = peer.cgi().Uploads();
    // Has to stop the test on a mismatch, because the next lines index the first two entries.
    // These are the first two rows of the table, in order: department file as type 1, user file as
    // type 2.
    ASSERT_EQ(uploads.size(), kept);
    EXPECT_EQ(uploads[0].type, 1);
    EXPECT_EQ(uploads[1].type, 2);
    EXPECT_EQ(uploads[1].content, content);

    // Neither the client key nor a session key reaches the log.
    for (const std::string& text : log.Texts()) {
        // The key is looked for both raw and percent-encoded, since a logged URL would hold the
        // second form. Session keys are searched for by a common prefix, because every login in
        // the loop issued another one.
        EXPECT_EQ(text.find(account.client_key), std::string::npos) << text;
        EXPECT_EQ(text.find(escaped_key), std::string::npos) << text;
        EXPECT_EQ(text.find("peer-skey-"), std::string::npos) << text;
    }
}

// Uses no scripted answers: the peer replies from the data it was given, so the request's
// arguments have to arrive correctly for the right data to come back.
TEST_F(CgiSessionTest, PeerAnswersFromItsOwnData) {
    peer::CgiPeer peer;
    auto session = MakeCgiSession(peer);
    LogIn(peer, *session);
    peer.cgi().SetActivatedUsers({"alice", "bob"});
    message::tq_MsgItem item;
    // One item is refilled for each message and no id is set on it. The ids 2 and 3 expected below
    // for "two" and "three" therefore follow the order in which the messages were added, starting
    // from 1.
    item.set_cur_userid("carol");
    item.set_content_type(0);
    for (const char* text : {"one", "two", "three"}) {
        item.set_content(text);
        peer.cgi().AddInboxMessage(item);
    }
    // Both bytes are unprintable and the first is zero, so the length must be given. The expected
    // text has length 7: the five characters of "rule:" and these two.
    peer.cgi().SetCdnRule(std::string("\0\1", 2));
    struct Case {
        std::string name;
        Call call;
        std::string described;
    };
    // A range may reach past the newest message: 2 to 500 gives the two that exist. One that lies
    // wholly beyond it, 4 to 503, is no error but an empty list with code 0.
    const std::vector<Case> cases = {
        {"activated users",
         [](CgiSession& s, CgiResponseCallback cb) {
             return s.QueryActivatedUser(
                 Forward<protocol::QueryActivatedUserResponsePackage>(std::move(cb)));
         },
         "2|alice|bob"},
        {"messages 2 to 500",
         [](CgiSession& s, CgiResponseCallback cb) {
             return s.FetchMessages(2, 500,
                                    Forward<protocol::FetchMessagesResponsePackage>(std::move(cb)));
         },
         "2|2:carol:two|3:carol:three"},
        {"messages past the last",
         [](CgiSession& s, CgiResponseCallback cb) {
             return s.FetchMessages(4, 503,
                                    Forward<protocol::FetchMessagesResponsePackage>(std::move(cb)));
         },
         "0"},
        {"cdn rule",
         [](CgiSession& s, CgiResponseCallback cb) {
             return s.QueryCdnConfig(
                 Forward<protocol::QueryCdnConfigResponsePackage>(std::move(cb)));
         },
         std::string("rule:\0\1", 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CgiOutcome outcome = Run(*session, c.call);
        ASSERT_TRUE(outcome.package);
        EXPECT_EQ(outcome.package->error_code, 0);
        EXPECT_EQ(Describe(outcome.package), c.described);
    }
}

// Builds URLs without sending anything, so it needs no peer and default network settings will do.
// The test form is derived from the configured host: "test." goes in front, port 8080 behind, and
// http replaces https.
TEST_F(CgiSessionTest, HostsOfTheOptionsShapeBothUrlForms) {
    network::CgiSessionOptions options;
    options.cgi_host = "cgi.example.net";
    auto session = std::make_shared<CgiSession>(NetworkThread(), nullptr,
                                                network::NetworkSettings(), options);
    EXPECT_EQ(session->BuildCgiUrl("tq_login"),
              "https://cgi.example.net/cgi-bin/tq_login?inputf=pb&outputf=pb");
    session->SetTestDomainEnabled(true);
    EXPECT_EQ(session->BuildCgiUrl("tq_getcdnrule"),
              "http://test.cgi.example.net:8080/cgi-bin/tq_getcdnrule?inputf=pb&outputf=pb");
}

// Needs no threads, peer or session, so it does without the fixture. It pins the exact result
// texts, uneven spacing included, so any change to their layout fails here.
TEST(CgiTextTest, NumbersAndResultTexts) {
    // The text is already produced when the table is built; the loop below just compares.
    struct Case {
        std::string text;
        std::string expected;
    };
    // Takes its numbers in the order in which the text prints them: curl code, HTTP status, SSL
    // result.
    auto response = [](std::int32_t curl, std::int32_t status, std::int32_t ssl) {
        auto r = std::make_shared<Response>();
        r->curl_code = curl;
        r->http_status = status;
        r->ssl_verify_result = ssl;
        return r;
    };
    auto package = [](std::int32_t code, std::string message) {
        auto p = std::make_shared<CgiResponsePackage>();
        p->error_code = code;
        p->error_message = std::move(message);
        return p;
    };
    // The integer rows cover both ends of each range, 0 and the largest value. In the row with an
    // empty message two blanks stand before the bracket, one after the colon and one ahead of the
    // closing mark. The last row passes a null package and so has no package part.
    const std::vector<Case> cases = {
        {network::UInt64ToString(std::numeric_limits<std::uint64_t>::max()),
         "18446744073709551615"},
        {network::UInt64ToString(0), "0"},
        {network::UInt32ToString(0), "0"},
        {network::UInt32ToString(std::numeric_limits<std::uint32_t>::max()), "4294967295"},
        {network::FormatResponseResult(response(28, 0, 0)),
         "[ CurlError: 28, HttpStatus: 0, SSLResult:0 ]"},
        {network::FormatResponseResult(response(60, 0, -1)),
         "[ CurlError: 60, HttpStatus: 0, SSLResult:-1 ]"},
        {network::FormatCgiResult(response(0, 200, 0), package(-2, "")),
         "[ CurlError: 0, HttpStatus: 200, SSLResult:0, PackageError: -2, PackageErrorMessage:  ]"},
        {network::FormatCgiResult(response(0, 200, 0), package(-2809, "sync failed")),
         "[ CurlError: 0, HttpStatus: 200, SSLResult:0, PackageError: -2809, "
         "PackageErrorMessage: sync failed ]"},
        {network::FormatCgiResult(response(0, 500, 0), nullptr),
         "[ CurlError: 0, HttpStatus: 500, SSLResult:0 ]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
}

}  // namespace
}  // namespace taliq
