#pragma once

// The packages of the cgi calls only the set-up wizard makes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/protocol/cgi_response_package.h"

namespace taliq::protocol {

// "tq_check_sync_result"; its request body is empty. The only wizard package
// whose error message is taken from the answer's result message.
struct QuerySyncOrganizationResultResponsePackage : CgiResponsePackage {
    struct UserItem {
        std::uint64_t id = 0;
        std::string username;
        std::int32_t errcode = 0;
        std::string errmsg;
    };
    std::uint32_t total_sum = 0;
    std::uint32_t has_do_sum = 0;
    std::vector<std::shared_ptr<UserItem>> fail_list;
    bool isSuperAdminSyncFail = false;
    std::string SuperAdminName;
};

// "tq_getinvite_url"; its request body is empty.
struct QueryInviteQrCodeUrlResponsePackage : CgiResponsePackage {
    std::string qrcode_url;
    std::string invite_url;
    std::string qrcode_url1;
};

// "tq_checkupdate"
struct CheckUpdateResponsePackage : CgiResponsePackage {
    std::string url;
    std::string new_version;
    // One line of the feature list each, in answer order.
    std::vector<std::string> new_features;
};

// "tq_getconflict"; its request body is empty.
struct QueryConflictPluginsResponsePackage : CgiResponsePackage {
    struct Item {
        std::uint32_t id = 0;
        std::string application_name;
        // The executable's file name, looked for among the running processes.
        std::string exe_name;
        std::uint32_t level = 0;
    };
    std::vector<std::shared_ptr<Item>> list;
};

// "tq_get_invite"; its request body is empty.
struct QueryInviteFlagResponsePackage : CgiResponsePackage {
    std::uint32_t invite_flag = 0;
};

std::string EncodeCheckUpdateRequestPackage(const std::string& current_version);
// The flag is always present, also when false.
std::string EncodeInviteAllMembersRequestPackage(bool invite_all);

// Each decoder returns false, leaving the package untouched, when the body does
// not parse as its wrapper; a wrapper without data gives the defaults.
bool DecodeQuerySyncOrganizationResultResponsePackage(
    const std::string& body,
    const std::shared_ptr<QuerySyncOrganizationResultResponsePackage>& package);
bool DecodeQueryInviteQrCodeUrlResponsePackage(
    const std::string& body, const std::shared_ptr<QueryInviteQrCodeUrlResponsePackage>& package);
bool DecodeCheckUpdateResponsePackage(const std::string& body,
                                      const std::shared_ptr<CheckUpdateResponsePackage>& package);
bool DecodeQueryConflictPluginsResponsePackage(
    const std::string& body, const std::shared_ptr<QueryConflictPluginsResponsePackage>& package);
bool DecodeQueryInviteFlagResponsePackage(
    const std::string& body, const std::shared_ptr<QueryInviteFlagResponsePackage>& package);

}  // namespace taliq::protocol
