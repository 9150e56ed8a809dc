/*
 * Unpacks the server's proxy settings into a newly made item and writes a log line with the
 * password removed.
 */
#include "common/protocol/proxy_config_package.h"

#include "common/base/log/log.h"
#include "common/protocol/base64.h"
#include "common/protocol/cgi/pb/proxy_config.pb.h"
#include "common/protocol/protobuf_support.h"

namespace taliq::protocol {

bool DecodeGetProxyConfigResponsePackage(
    const std::string& body, const std::shared_ptr<GetProxyConfigResponsePackage>& package) {
    proxy_config::tq_GetConfigRsp_Wrapper wrapper;
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    const proxy_config::tq_GetConfigRsp& data = wrapper.data();

    // Base64 hides nothing, so the password never reaches the log line.
    proxy_config::tq_GetConfigRsp logged = data;
    // The test matters because mutable_proxyitem() would create a missing item, and the log would
    // then show one the server never sent. Clearing works on the copy, so `data` still has the
    // password for the package.
    if (logged.has_proxyitem()) {
        logged.mutable_proxyitem()->clear_password();
    }
    base::LogRecord() << "[DecodeGetProxyConfigResponsePackage] package item:"
                      << base::Base64Encode(logged.SerializeAsString());

    const proxy_config::ProxyConfigItem& received = data.proxyitem();
    // Made even when the answer has no proxy item; its fields then hold the schema's defaults, so
    // a non-null item does not prove that a proxy is configured.
    auto item = std::make_shared<ProxyConfigItem>();
    item->address = received.address();
    item->port = received.port();
    item->username = received.username();
    item->password = received.password();
    package->proxy_item = std::move(item);
    return true;
}

}  // namespace taliq::protocol
