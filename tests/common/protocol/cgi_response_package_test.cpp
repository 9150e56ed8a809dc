// What every cgi answer shares: the result record, the wrapper rule that a
// body decodes only with a complete result, and the packages' base fields.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/protocol/brel_package.h"
#include "common/protocol/cdn_package.h"
#include "common/protocol/cgi/pb/login.pb.h"
#include "common/protocol/cgi/pb/result.pb.h"
#include "common/protocol/login_package.h"
#include "common/protocol/message_package.h"
#include "common/protocol/organization_package.h"
#include "common/protocol/protobuf_support.h"
#include "common/protocol/proxy_config_package.h"
#include "common/protocol/wire.h"

namespace taliq::protocol {
namespace {

using test::wire::Bytes;
using test::wire::Hex;
using test::wire::LengthField;
using test::wire::OkResult;
using test::wire::VarintField;

// Zero and the empty string are set explicitly and must still be written: 08 00 is field 1 as
// varint 0, and 12 00 is field 2 with length 0.
TEST(CgiResult, EncodesAsTheKnownBytes) {
    result::tq_Result record;
    record.set_errcode(0);
    record.set_message("");
    EXPECT_EQ(Hex(record.SerializeAsString()), "08 00 12 00");

    login::tq_LoginRsp_Wrapper wrapper;
    *wrapper.mutable_result() = record;
    // The record is nested as field 1: tag 0A, length 04, then the same four bytes as above. Data
    // was never set, so nothing follows.
    EXPECT_EQ(Hex(wrapper.SerializeAsString()), "0A 04 08 00 12 00");
}

// Decodes `body` into a fresh package whose base fields hold marker values,
// and describes every field of the package afterwards.
struct DecoderCase {
    // Becomes part of the generated test names, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    // Returns the decoder's own result and fills the snapshot on failure too, so a test can see
    // what a failed decode did to the package. The std::function hides the package type, which
    // lets one table serve every decoder.
    std::function<bool(const std::string& body, std::string& snapshot)> decode;
    // A data message with every field the decoder reads set.
    std::string full_data;
    // The package after a body that parsed without data.
    std::string defaults;
    // The package after a failed decode.
    std::string untouched;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter; the fallback
// would be a dump of the object's bytes.
void PrintTo(const DecoderCase& c, std::ostream* os) {
    *os << c.name;
}

template <typename Package>
std::shared_ptr<Package> MarkedPackage() {
    // The markers differ from anything the test bodies carry. A decoder that copied the result
    // record into the package would replace -2809 and "kept" and so change the snapshot.
    auto package = std::make_shared<Package>();
    package->error_code = -2809;
    package->error_message = "kept";
    return package;
}

std::string Base(const CgiResponsePackage& package) {
    std::ostringstream out;
    out << package.error_code << "/" << package.error_message;
    return out.str();
}

// Each entry gives the name, the decode call, the full data, and the snapshots expected without
// data and after a failure. Both parameterized suites below take their cases from here, so a
// decoder added to this table runs through all of their checks.
std::vector<DecoderCase> Decoders() {
    return {
        {"Login",
         [](const std::string& body, std::string& snapshot) {
             auto p = MarkedPackage<LoginResponsePackage>();
             bool ok = DecodeLoginResponsePackage(body, p);
             snapshot = Base(*p) + " vid=" + std::to_string(p->vid) + " skey=" + p->skey +
                        " refresh=" + p->refresh_token;
             return ok;
         },
         VarintField(1, 9) + LengthField(2, "s") + LengthField(3, "r"),
         "-2809/kept vid=0 skey= refresh=", "-2809/kept vid=0 skey= refresh="},
        {"RefreshSessionKey",
         [](const std::string& body, std::string& snapshot) {
             auto p = MarkedPackage<RefreshSessionKeyResponsePackage>();
             bool ok = DecodeRefreshSessionKeyResponsePackage(body, p);
             snapshot = Base(*p) + " skey=" + p->skey;
             return ok;
         },
         LengthField(1, "s"), "-2809/kept skey=", "-2809/kept skey="},
        {"QueryActivatedUser",
         [](const std::string& body, std::string& snapshot) {
             auto p = MarkedPackage<QueryActivatedUserResponsePackage>();
             bool ok = DecodeQueryActivatedUserResponsePackage(body, p);
             // Only the number of ids enters the snapshot, not their text; that is enough to tell
             // a filled list from an empty one.
             snapshot = Base(*p) + " num=" + std::to_string(p->num) +
                        " ids=" + std::to_string(p->keltoids.size());
             return ok;
         },
         VarintField(1, 1) + LengthField(2, "k"), "-2809/kept num=0 ids=0",
         "-2809/kept num=0 ids=0"},
        {"FetchMessages",
         [](const std::string& body, std::string& snapshot) {
             auto p = MarkedPackage<FetchMessagesResponsePackage>();
             bool ok = DecodeFetchMessagesResponsePackage(body, p);
             snapshot = Base(*p) + " messages=" + std::to_string(p->messages.size());
             return ok;
         },
         LengthField(1, VarintField(1, 5)), "-2809/kept messages=0", "-2809/kept messages=0"},
        {"UploadAvatar",
         [](const std::string& body, std::string& snapshot) {
             auto p = MarkedPackage<UploadAvatarResponsePackage>();
             bool ok = DecodeUploadAvatarResponsePackage(body, p);
             snapshot = Base(*p) + " url=" + p->url;
             return ok;
         },
         LengthField(1, "u"), "-2809/kept url=", "-2809/kept url="},
        {"GetProxyConfig",
         [](const std::string& body, std::string& snapshot) {
             auto p = MarkedPackage<GetProxyConfigResponsePackage>();
             bool ok = DecodeGetProxyConfigResponsePackage(body, p);
             snapshot = Base(*p) + " item=";
             // The item is absent until a decode succeeds, so it must be tested before use. This
             // is the one decoder whose two expected snapshots differ: a body without data creates
             // an empty item, printed as ":0::", while a failed decode leaves "none".
             if (p->proxy_item) {
                 snapshot += p->proxy_item->address + ":" + std::to_string(p->proxy_item->port) +
                             ":" + p->proxy_item->username + ":" + p->proxy_item->password;
             } else {
                 snapshot += "none";
             }
             return ok;
         },
         LengthField(1, LengthField(1, "h") + VarintField(2, 1)),
         "-2809/kept item=:0::", "-2809/kept item=none"},
        {"QueryBrelUploadConfig",
         [](const std::string& body, std::string& snapshot) {
             auto p = MarkedPackage<QueryBrelUploadConfigResponsePackage>();
             bool ok = DecodeQueryBrelUploadConfigResponsePackage(body, p);
             snapshot = Base(*p) + " ip=" + p->ip + " mailid=" + p->mailid + " key=" + p->key;
             return ok;
         },
         LengthField(1, "i") + LengthField(3, "k") + LengthField(8, "m"),
         "-2809/kept ip= mailid= key=", "-2809/kept ip= mailid= key="},
        {"FetchBrelDownloadUrl",
         [](const std::string& body, std::string& snapshot) {
             auto p = MarkedPackage<FetchBrelDownloadUrlResponsePackage>();
             bool ok = DecodeFetchBrelDownloadUrlResponsePackage(body, p);
             snapshot =
                 Base(*p) + " url=" + p->url + " skey=" + p->skey + " cookie=" + p->auth_cookie;
             return ok;
         },
         LengthField(1, "u") + LengthField(2, "s") + LengthField(5, "c"),
         "-2809/kept url= skey= cookie=", "-2809/kept url= skey= cookie="},
        {"QueryCdnConfig",
         [](const std::string& body, std::string& snapshot) {
             auto p = MarkedPackage<QueryCdnConfigResponsePackage>();
             bool ok = DecodeQueryCdnConfigResponsePackage(body, p);
             // Printed as hex, so that bytes which are not text remain readable in a failure
             // message.
             snapshot = Base(*p) + " rule=" + Hex(p->cdn_rule);
             return ok;
         },
         LengthField(1, "r"), "-2809/kept rule=", "-2809/kept rule="},
    };
}

struct BadBody {
    const char* name;
    // Built from the decoder's own full data, so that a wrongly accepted body
    // would show in the package.
    std::function<std::string(const std::string& data)> make;
};

// All but the first and the last entry carry the decoder's real data or most of it, so the refusal
// has to come from the wrapper and not from missing content.
const BadBody kBadBodies[] = {
    {"Empty", [](const std::string&) { return std::string(); }},
    {"DataWithoutResult", [](const std::string& data) { return LengthField(2, data); }},
    {"ResultWithoutMessage",
     [](const std::string& data) {
         // Field 1 with length 2 holds only errCode 0 (08 00). The record lacks its message, which
         // makes the whole body invalid although the data after it is intact.
         return Bytes({0x0A, 0x02, 0x08, 0x00}) + LengthField(2, data);
     }},
    {"ResultWithoutErrCode",
     [](const std::string& data) {
         // The counterpart: the record holds an empty message (12 00) but no errCode.
         return Bytes({0x0A, 0x02, 0x12, 0x00}) + LengthField(2, data);
     }},
    {"TruncatedData",
     [](const std::string& data) {
         std::string body = OkResult() + LengthField(2, data);
         // The length prefix of the data still counts the removed byte, so the field runs one past
         // the end of the body. The result before it is complete, so finding a valid result is not
         // enough to accept the body.
         body.pop_back();
         return body;
     }},
    {"NotAnEncoding",
     [](const std::string&) {
         // Every byte has its top bit set, which announces a further varint byte, so not even the
         // first tag ends.
         return Bytes({0xFF, 0xFF, 0xFF});
     }},
};

void PrintTo(const BadBody& b, std::ostream* os) {
    *os << b.name;
}

// The tuple order must match the generators given to Combine below. Nine decoders and six bad
// bodies make 54 tests.
class DecodeFailure : public ::testing::TestWithParam<std::tuple<DecoderCase, BadBody>> {};

TEST_P(DecodeFailure, ReturnsFalseAndLeavesThePackageAlone) {
    const auto& [decoder, bad] = GetParam();
    std::string snapshot;
    EXPECT_FALSE(decoder.decode(bad.make(decoder.full_data), snapshot));
    // The snapshot includes the base fields, so this also fails if a decoder writes an error code
    // or message while refusing a body.
    EXPECT_EQ(snapshot, decoder.untouched);
}

INSTANTIATE_TEST_SUITE_P(AllDecoders, DecodeFailure,
                         ::testing::Combine(::testing::ValuesIn(Decoders()),
                                            ::testing::ValuesIn(kBadBodies)),
                         [](const auto& info) {
                             // The first name is turned into a std::string so that + joins text;
                             // two plain char pointers cannot be added. The result reads like
                             // Login_Empty.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

class DecodeWrapper : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(DecodeWrapper, WithoutDataGivesTheDefaultsAndKeepsTheBase) {
    std::string snapshot;
    // The body is a complete result and nothing else. Data is optional, so this counts as success,
    // unlike the bodies above.
    EXPECT_TRUE(GetParam().decode(OkResult(), snapshot));
    EXPECT_EQ(snapshot, GetParam().defaults);
}

TEST_P(DecodeWrapper, ResultIsNotReadAndUnknownFieldsAreSkipped) {
    // errCode -1 and a message in the result, an unknown varint and an unknown
    // length field at the top level and inside the data.
    const std::string result =
        LengthField(1, VarintField(1, static_cast<std::uint64_t>(-1)) + LengthField(2, "bad"));
    // The unknown fields are appended before the data gets its length prefix, so they lie inside
    // the data message. The fields 77 and 78 further down play the same part at the top level.
    const std::string data = GetParam().full_data + VarintField(90, 1) + LengthField(91, "x");
    std::string reference;
    // The reference comes from a plain body with the same data, so no expected text for filled
    // packages has to be kept in the table.
    ASSERT_TRUE(GetParam().decode(OkResult() + LengthField(2, GetParam().full_data), reference));
    // If the full data left the package at its defaults, the comparison at the end would pass
    // without proving that anything was read.
    ASSERT_NE(reference, GetParam().defaults);

    std::string snapshot;
    // The result stands after the data here, since protobuf fields may arrive in any order. Its
    // negative code must not make the decode fail.
    EXPECT_TRUE(GetParam().decode(
        VarintField(77, 3) + LengthField(2, data) + result + LengthField(78, "y"), snapshot));
    EXPECT_EQ(snapshot, reference);
}

INSTANTIATE_TEST_SUITE_P(AllDecoders, DecodeWrapper, ::testing::ValuesIn(Decoders()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CgiSchemas, AllNineAreRegisteredAndOnlyGapStandsAlone) {
    const auto files = CgiSchemaFiles();
    ASSERT_EQ(files.size(), 9u);
    for (const auto* file : files) {
        SCOPED_TRACE(file->name());
        // Compares pointers: the list must hold the descriptor registered in the generated pool
        // itself, not an equal copy of it.
        EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file->name()),
                  file);
        // Ties the file name to the package, so the package login has to live in login.proto.
        EXPECT_EQ(file->package() + ".proto", file->name());
        // Neither of these two imports anything, but result.proto is the one import of every other
        // schema.
        if (file->name() == "result.proto" || file->name() == "gap.proto") {
            EXPECT_EQ(file->dependency_count(), 0);
        } else {
            // Has to be an ASSERT, because dependency(0) is valid only when there is an import.
            ASSERT_EQ(file->dependency_count(), 1);
            EXPECT_EQ(file->dependency(0)->name(), "result.proto");
        }
    }
}

TEST(CgiSchemas, EveryWrapperRequiresAResultAndHasOptionalData) {
    int wrappers = 0;
    for (const auto* file : CgiSchemaFiles()) {
        for (int i = 0; i < file->message_type_count(); ++i) {
            const auto* type = file->message_type(i);
            // Wrappers are recognized by this suffix alone; other top-level messages are passed
            // over.
            if (!type->name().ends_with("_Wrapper")) {
                continue;
            }
            ++wrappers;
            SCOPED_TRACE(type->full_name());
            ASSERT_EQ(type->field_count(), 2);
            const auto* result = type->FindFieldByNumber(1);
            const auto* data = type->FindFieldByNumber(2);
            // The lookup by number gives null for a missing field, so both pointers are checked
            // before they are used below.
            ASSERT_TRUE(result && data);
            EXPECT_EQ(result->name(), "result");
            EXPECT_TRUE(result->is_required());
            EXPECT_EQ(result->message_type()->full_name(), "result.tq_Result");
            EXPECT_EQ(data->name(), "data");
            EXPECT_TRUE(data->is_optional());
            // A wrapper is named after its data type: login.tq_LoginRsp_Wrapper has to carry
            // login.tq_LoginRsp. Full names are compared, so the data type must also come from the
            // same package.
            EXPECT_EQ(data->message_type()->full_name() + "_Wrapper", type->full_name());
        }
    }
    // Without the count, the test would pass even if the loop found no wrapper. The number has to
    // change when a wrapper is added or removed.
    EXPECT_EQ(wrappers, 15);
}

}  // namespace
}  // namespace taliq::protocol
