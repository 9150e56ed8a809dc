/*
 * Reads single attributes out of the KELTO server's information text. GetEnterpriseName and
 * GetEnterpriseNumber differ only in the Texts they pass to ReadEnterpriseAttribute, which
 * connects, fetches the text and logs the outcome. ServerInfoAttribute then cuts out the value by
 * plain text search, without an XML parser.
 */
#include "plugin/kelto_server/enterprise_info.h"

#include <exception>

#include "common/base/log/log.h"
#include "common/base/system/text.h"
#include "common/kelto_sdk/kelto_sdk.h"

namespace taliq::ui {
namespace {

namespace sdk = platform::kelto;

// The window's channel; the line texts are the ones administrators know.
base::LogRecord Log() { return base::LogRecord("AuthorTaliq"); }

struct Texts {
    const char* attribute;
    const char* start;
    const char* success;
    const char* error;
};

// Creating the root object has its own try block, so the start line is logged only once the object
// exists.
std::string ReadEnterpriseAttribute(const Texts& texts) {
    sdk::KeltoSdkRootObject root;
    try {
        // The wizard takes no events from this object.
        root = sdk::KeltoSdkRootObject::Create([](sdk::Task) {});
    } catch (const std::exception& error) {
        Log() << texts.error << error.what();
        return {};
    }
    Log() << texts.start;
    std::string value;
    try {
        // Address and port have to be set before GetServerInfo, which asks the server they name.
        root.PutServerAddress(base::Utf8ToWide(sdk::kDefaultServerAddress));
        root.PutServerPort(sdk::kDefaultServerPort);
        value = ServerInfoAttribute(base::WideToUtf8(root.GetServerInfo()), texts.attribute);
    } catch (const sdk::SdkError& error) {
        // The cast makes a negative code print as its unsigned 32-bit pattern: -1 appears as
        // 0xffffffff.
        Log() << "[" << texts.attribute << "] Server information not read. Error: 0x" << std::hex
              << static_cast<std::uint32_t>(error.code()) << ".";
        value.clear();
    }
    // An attribute that is missing or empty logs neither success nor error.
    if (!value.empty()) {
        Log() << texts.success;
    }
    return value;
}

}  // namespace

// For EnterpriseName in <E EnterpriseName="Abc"> the 16-character opening is found at 3, the value
// begins at 19 and the closing quote is at 22, which gives Abc.
std::string ServerInfoAttribute(std::string_view server_info, std::string_view attribute) {
    const std::string opening = std::string(attribute) + "=\"";
    std::size_t from = 0;
    for (;;) {
        const auto at = server_info.find(opening, from);
        if (at == std::string_view::npos) {
            return {};
        }
        // "xEnterpriseName=" is another attribute.
        const bool whole = at == 0 || server_info[at - 1] == ' ' || server_info[at - 1] == '\t' ||
                           server_info[at - 1] == '\n' || server_info[at - 1] == '\r' || server_info[at - 1] == '<';
        if (!whole) {
            // Moving on by one character guarantees progress past the rejected match.
            from = at + 1;
            continue;
        }
        const auto begin = at + opening.size();
        const auto end = server_info.find('"', begin);
        if (end == std::string_view::npos) {
            return {};
        }
        return std::string(server_info.substr(begin, end - begin));
    }
}

std::string GetEnterpriseName() {
    return ReadEnterpriseAttribute(
        Texts{"EnterpriseName", "Start GetEnterpriseName ", " GetEnterpriseName Success ", " GetEnterpriseName error "});
}

std::string GetEnterpriseNumber() {
    return ReadEnterpriseAttribute(
        Texts{"EnterpriseNumber", "Start EnterpriseNumber ", " GetEnterpriseNumber Success ", " EnterpriseNumber error "});
}

}  // namespace taliq::ui
