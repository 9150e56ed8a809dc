#include "common/protocol/protobuf_support.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "common/base/log/log.h"
#include "common/protocol/cgi/pb/brel.pb.h"
#include "common/protocol/cgi/pb/cdn.pb.h"
#include "common/protocol/cgi/pb/check_update.pb.h"
#include "common/protocol/cgi/pb/gap.pb.h"
#include "common/protocol/cgi/pb/login.pb.h"
#include "common/protocol/cgi/pb/message.pb.h"
#include "common/protocol/cgi/pb/organization.pb.h"
#include "common/protocol/cgi/pb/proxy_config.pb.h"
#include "common/protocol/cgi/pb/result.pb.h"

namespace taliq::protocol {

namespace {

const char* LevelName(google::protobuf::LogLevel level) {
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            return "INFO";
        case google::protobuf::LOGLEVEL_WARNING:
            return "WARNING";
        case google::protobuf::LOGLEVEL_ERROR:
            return "ERROR";
        case google::protobuf::LOGLEVEL_FATAL:
            return "FATAL";
    }
    return "UNKNOWN";
}

void WriteProtobufLog(google::protobuf::LogLevel level, const char* filename, int line,
                      const std::string& message) {
    base::LogRecord() << "[Protobuf] " << LevelName(level) << " " << (filename ? filename : "")
                      << ":" << line << ": " << message;
}

// SetLogHandler is not thread-safe, so it is set during static
// initialisation, before any worker thread exists.
const bool kLogHandlerInstalled = [] {
    InstallProtobufLogHandler();
    return true;
}();

}  // namespace

void InstallProtobufLogHandler() {
    google::protobuf::SetLogHandler(&WriteProtobufLog);
}

std::vector<const google::protobuf::FileDescriptor*> CgiSchemaFiles() {
    (void)kLogHandlerInstalled;
    // Naming one message of each schema here links every generated file into
    // each program that uses a codec (they all call ParseWholeMessage), so all
    // nine register at start-up, even those only the wizard reads.
    return {
        result::tq_Result::descriptor()->file(),
        message::tq_MsgItem::descriptor()->file(),
        proxy_config::ProxyConfigItem::descriptor()->file(),
        organization::tq_SyncContactsReq::descriptor()->file(),
        brel::tq_BrelCreateFileReq::descriptor()->file(),
        check_update::tq_CheckUpdateReq::descriptor()->file(),
        login::tq_LoginReq::descriptor()->file(),
        gap::tq_BindTokenReq::descriptor()->file(),
        cdn::tq_GetCdnRuleReq::descriptor()->file(),
    };
}

bool ParseWholeMessage(google::protobuf::MessageLite& message, const std::string& body) {
    return message.ParseFromString(body);
}

}  // namespace taliq::protocol
