// Every encoder's output, read back by protoc against the project's own
// schema files: a second implementation of the wire format checks ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>

#include "common/protocol/brel_package.h"
#include "common/protocol/gap_package.h"
#include "common/protocol/login_package.h"
#include "common/protocol/message_package.h"
#include "common/protocol/organization_package.h"
#include "support/temp_dir.h"

// Passed to posix_spawn so that protoc inherits the test's environment.
extern char** environ;

namespace taliq::protocol {
namespace {

// An exit_code of -1 means protoc did not start or did not exit normally. Since only 0 passes,
// both cases fail the test, and errors is what the assertion prints.
struct Decoded {
    int exit_code = -1;
    std::string text;
    std::string errors;
};

// Runs `protoc --decode=<type> -I <schemas> <schema>` with `bytes` on its
// standard input, started from an argument vector.
Decoded ProtocDecode(const std::string& type, const std::string& bytes) {
    // Input and both outputs go through files, not pipes, so the parent can simply wait: there is
    // no pipe to fill up and block protoc while nobody reads.
    test::TempDir dir("ktq-protoc");
    const auto input = dir / "body.bin";
    const auto output = dir / "text.txt";
    const auto errors = dir / "errors.txt";
    test::WriteFile(input, bytes);

    // The part before the first dot names the schema file: "login.tq_LoginReq" gives
    // "login.proto", which protoc looks up under the -I directory.
    const std::string schema = type.substr(0, type.find('.')) + ".proto";
    std::vector<std::string> args = {TALIQ_PROTOC, "--decode=" + type, "-I", TALIQ_CGI_SCHEMA_DIR,
                                     schema};
    // These pointers refer to the strings inside args, so args must not change or go away until
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    // posix_spawn finds the end of the argument vector by this null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child before protoc starts and put the files on descriptors 0, 1 and
    // 2. The parent's own standard streams stay as they are.
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    Decoded decoded;
    pid_t pid = 0;
    // posix_spawn does not search PATH, so TALIQ_PROTOC has to be a path to the program. It
    // returns the error number directly instead of setting errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        decoded.errors = "cannot start protoc: " + std::to_string(spawned);
        return decoded;
    }
    int status = 0;
    // A signal can interrupt the wait before protoc ends; only EINTR is retried, so another error
    // does not loop forever.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // WEXITSTATUS has a meaning only after a normal exit; death by a signal is mapped to -1.
    decoded.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    decoded.text = test::ReadFile(output);
    decoded.errors = test::ReadFile(errors);
    return decoded;
}

// One row of the table. encode is a callable, so the encoder runs inside the test body and not
// while the static table is being built.
struct WireCase {
    const char* name;
    const char* type;
    std::function<std::string()> encode;
    // protoc's text form; unknown fields would show as bare numbers.
    std::string text;
};

// GoogleTest finds this overload by argument type and prints the case name for a parameter instead
// of dumping the bytes of the struct.
void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

// Fills the fields the message encoders read, so that a case changes only what it is about. The
// kind selects the content: 1 gives a text or a file, 3 an alert.
std::shared_ptr<model::TaliqMessage> Message(std::int32_t kind) {
    auto m = std::make_shared<model::TaliqMessage>();
    m->kind = kind;
    m->id = 77;
    // Does not fit in 32 bits: 0x100000005 has the low half 5, and the cases expect `create_time:
    // 5`.
    m->time = 0x1'0000'0005ull;
    m->sender = "me";
    m->conversationId = "c1";
    m->conversationName = "room";
    m->receivers = {"r1", "r2"};
    m->text = "hello";
    m->title = "T";
    m->receiversText = "r1,r2";
    return m;
}

// The same id, name, key and size for each type, so differences between the file cases come from
// the type alone: type 0 puts the id in `url`, the others in `file_id`, and only types 0 and 1 add
// `is_hd`.
std::shared_ptr<model::TaliqFile> File(std::int32_t type) {
    auto file = std::make_shared<model::TaliqFile>();
    file->type = static_cast<model::TaliqFile::Type>(type);
    file->id = "f";
    file->name = "n";
    file->aesKey = "k";
    file->size = 5;
    return file;
}

// Must stay above kCases: objects in one source file are initialised in order of definition, and
// the table builds its refresh texts from this string.
const std::string kVersion = TALIQ_TEST_PROGRAM_VERSION;

// The texts must match protoc's output exactly, including field order, two-space indent and octal
// escapes. Lines such as `vid: 0` and `clientkey: ""` prove that the encoder writes zero and empty
// values instead of leaving the fields out.
const WireCase kCases[] = {
    {"LoginEmptyKey", "login.tq_LoginReq", [] { return EncodeLoginRequestPackage(""); },
     "clientkey: \"\"\n"},
    {"Login", "login.tq_LoginReq", [] { return EncodeLoginRequestPackage("key-1"); },
     "clientkey: \"key-1\"\n"},
    {"RefreshEmpty", "login.tq_RefreshTokenReq",
     [] { return EncodeRefreshSessionKeyRequestPackage(0, ""); },
     "vid: 0\nrefresh_token: \"\"\nversion: \"" + kVersion + "\"\n"},
    {"RefreshLargestVid", "login.tq_RefreshTokenReq",
     [] { return EncodeRefreshSessionKeyRequestPackage(UINT64_MAX, "rt"); },
     "vid: 18446744073709551615\nrefresh_token: \"rt\"\nversion: \"" + kVersion + "\"\n"},
    {"FetchMessagesZero", "message.tq_FetchMsgReq",
     [] { return EncodeFetchMessagesRequestPackage(0, 0); }, "beg_msg_id: 0\nend_msg_id: 0\n"},
    {"FetchMessages", "message.tq_FetchMsgReq",
     [] { return EncodeFetchMessagesRequestPackage(5, UINT64_MAX); },
     "beg_msg_id: 5\nend_msg_id: 18446744073709551615\n"},
    {"SendText", "message.tq_SendMsgReq",
     [] {
         auto m = Message(1);
         // Expected as the string "-1". The cases that leave groupId alone expect no group_id line
         // at all.
         m->groupId = -1;
         return EncodeSendMessageRequestPackage(m);
     },
     "msgitem {\n  msg_id: 77\n  cur_userid: \"me\"\n  chatid: \"c1\"\n  chatname: \"room\"\n"
     "  to_userid_list: \"r1\"\n  to_userid_list: \"r2\"\n  content_type: 0\n"
     "  content: \"hello\"\n  create_time: 5\n  group_id: \"-1\"\n}\n"},
    {"SendCdnFile", "message.tq_SendMsgReq",
     [] {
         auto m = Message(1);
         // With a file attached, content is no longer "hello" but a serialized file message:
         // \n\001f is field 1 "f", \022\001n field 2 "n", a space and \005 field 4 with size 5,
         // and B\001k field 8 "k". Type 2 gives content_type 15.
         m->file = File(2);
         return EncodeSendMessageRequestPackage(m);
     },
     "msgitem {\n  msg_id: 77\n  cur_userid: \"me\"\n  chatid: \"c1\"\n  chatname: \"room\"\n"
     "  to_userid_list: \"r1\"\n  to_userid_list: \"r2\"\n  content_type: 15\n"
     "  content: \"\\n\\001f\\022\\001n \\005B\\001k\"\n  create_time: 5\n}\n"},
    {"SendAlert", "message.tq_SendMsgReq",
     [] {
         auto m = Message(3);
         // Without a sender, cur_userid falls back to the first receiver, "r1". The nested
         // notification keeps the empty sender (\032\000), and its last field (\002) is the type:
         // kind 3 gives 2, as kinds 2 and 4 give 1 and 3 below.
         m->sender.clear();
         return EncodeSendMessageRequestPackage(m);
     },
     "msgitem {\n  msg_id: 77\n  cur_userid: \"r1\"\n  chatid: \"c1\"\n  chatname: \"room\"\n"
     "  to_userid_list: \"r1\"\n  to_userid_list: \"r2\"\n  content_type: 50001\n"
     "  content: \"\\n\\001T\\022\\005hello\\032\\000\\\"\\005r1,r2(\\002\"\n"
     "  create_time: 5\n}\n"},
    {"SendGroupOperation", "message.tq_SendMsgReq",
     [] { return EncodeSendMessageRequestPackage(std::make_shared<model::TaliqMessage>()); },
     "msgitem {\n  msg_id: 0\n  cur_userid: \"\"\n  chatid: \"\"\n  chatname: \"\"\n"
     "  create_time: 0\n}\n"},
    {"FileUrlImage", "message.tq_FileMessage", [] { return EncodeFileMessage(File(0)); },
     "file_name: \"n\"\nurl: \"f\"\nsize: 5\naes_key: \"k\"\nis_hd: true\n"},
    {"FileCdnImage", "message.tq_FileMessage", [] { return EncodeFileMessage(File(1)); },
     "file_id: \"f\"\nfile_name: \"n\"\nsize: 5\naes_key: \"k\"\nis_hd: true\n"},
    {"FileCdnFile", "message.tq_FileMessage", [] { return EncodeFileMessage(File(2)); },
     "file_id: \"f\"\nfile_name: \"n\"\nsize: 5\naes_key: \"k\"\n"},
    {"FileBrel", "message.tq_FileMessage",
     [] {
         auto file = File(3);
         file->size = 0x1'0000'0001ull;  // 64 bits wide here
         return EncodeFileMessage(file);
     },
     "file_id: \"f\"\nfile_name: \"n\"\nsize: 4294967297\naes_key: \"k\"\n"},
    {"NotificationBroadcast", "message.tq_KeltoNotificationMessage",
     [] { return EncodeKeltoNotificationMessage(Message(2)); },
     "title: \"T\"\ncontent: \"hello\"\nsender: \"me\"\nreceivers: \"r1,r2\"\ntype: 1\n"},
    {"NotificationSystem", "message.tq_KeltoNotificationMessage",
     [] { return EncodeKeltoNotificationMessage(Message(4)); },
     "title: \"T\"\ncontent: \"hello\"\nsender: \"me\"\nreceivers: \"r1,r2\"\ntype: 3\n"},
    {"SyncContacts", "organization.tq_SyncContactsReq",
     [] { return EncodeSyncContactsRequestPackage(""); }, "clientkey: \"\"\n"},
    {"UploadAvatar", "organization.tq_UploadHeadImgReq",
     [] { return EncodeUploadAvatarRequestPackage("a;b", "1001", std::string("\xFF\0J", 3)); },
     "img_name: \"1001\"\nimg_data: \"\\377\\000J\"\nimg_size: 3\nkelto_id: \"a;b\"\n"},
    {"SyncAvatarList", "organization.tq_SynImgListReq",
     [] {
         // The second entry has an empty URL and must still appear with an `img_url: ""` line.
         return EncodeSyncAvatarListRequestPackage({{"u1", "http://i/1"}, {"u2", ""}});
     },
     "syn_list {\n  kelto_id: \"u1\"\n  img_url: \"http://i/1\"\n}\n"
     "syn_list {\n  kelto_id: \"u2\"\n  img_url: \"\"\n}\n"},
    {"ReportOnline", "organization.tq_ReportOnlineStatReq",
     [] {
         // Deliberately not sorted: the ids have to come out in the order given.
         return EncodeReportOnlineStatusRequestPackage({"u2", "u1"});
     },
     "online_userids: \"u2\"\nonline_userids: \"u1\"\n"},
    {"BrelCreate", "brel.tq_BrelCreateFileReq",
     [] {
         // The size is 4294967297, of which the request carries the low 32 bits, hence `size: 1`.
         // The lines for type, appid, filetype and use_tqbrelstore appear although the case sets
         // none of them.
         auto package = std::make_shared<QueryBrelUploadConfigRequestPackage>();
         package->pass = "a.iso";
         package->userpath = "/data/a.iso";
         package->md5 = "0123456789abcdef";
         package->sha = "0123456789abcdefghij";
         package->size = 0x1'0000'0001ull;
         return EncodeQueryBrelUploadConfigRequestPackage(package);
     },
     "pass: \"a.iso\"\nsize: 1\nmd5: \"0123456789abcdef\"\nsha: \"0123456789abcdefghij\"\n"
     "type: \"direct\"\nappid: \"2\"\nuserpath: \"/data/a.iso\"\nfiletype: FILETYPE_FILE\n"
     "use_tqbrelstore: true\n"},
    {"BrelDownloadUrl", "brel.tq_BrelDownUrlReq",
     [] {
         // Only the mail id and the file name are set here; use_tqbrelstore is expected in the
         // output all the same.
         auto package = std::make_shared<FetchBrelDownloadUrlRequestPackage>();
         package->mailid = "m1";
         package->filename = "a.iso";
         return EncodeFetchBrelDownloadUrlRequestPackage(package);
     },
     "mailid: \"m1\"\nfilename: \"a.iso\"\nuse_tqbrelstore: true\n"},
    {"BindTokenZero", "gap.tq_BindTokenReq", [] { return EncodeBindTokenRequestPackage(0); },
     "token: 0\n"},
    {"BindTokenLargest", "gap.tq_BindTokenReq",
     [] { return EncodeBindTokenRequestPackage(UINT64_MAX); }, "token: 18446744073709551615\n"},
};

class ProtocDecodes : public ::testing::TestWithParam<WireCase> {};

// The exit code is asserted first, so a protoc that failed is reported with its own error text and
// not as a puzzling difference from an empty result.
TEST_P(ProtocDecodes, TheEncoderOutputToTheExpectedFields) {
    const Decoded decoded = ProtocDecode(GetParam().type, GetParam().encode());
    ASSERT_EQ(decoded.exit_code, 0) << decoded.errors;
    EXPECT_EQ(decoded.text, GetParam().text);
}

// The case name becomes the last part of the test name, for example
// Encoders/ProtocDecodes.TheEncoderOutputToTheExpectedFields/Login. Names must therefore be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Encoders, ProtocDecodes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace taliq::protocol
