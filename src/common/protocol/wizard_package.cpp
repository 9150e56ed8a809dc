/*
 * Encodes and decodes the cgi calls of the set-up wizard. Decoders share one pattern: refuse a
 * null package, parse the body into a local wrapper, then copy from its data part. List entries
 * become separately allocated objects or strings appended to the package. Since lists are appended
 * and single values overwritten, a package should be decoded into once.
 */
#include "common/protocol/wizard_package.h"

#include "common/protocol/cgi/pb/check_update.pb.h"
#include "common/protocol/cgi/pb/login.pb.h"
#include "common/protocol/cgi/pb/organization.pb.h"
#include "common/protocol/protobuf_support.h"

namespace taliq::protocol {

std::string EncodeCheckUpdateRequestPackage(const std::string& current_version) {
    check_update::tq_CheckUpdateReq request;
    request.set_cur_version(current_version);
    return request.SerializeAsString();
}

std::string EncodeInviteAllMembersRequestPackage(bool invite_all) {
    login::tq_InviteAllMembersReq request;
    // The wire field is a number, so true is sent as 1 and false as 0.
    request.set_invite_flag(invite_all ? 1 : 0);
    return request.SerializeAsString();
}

bool DecodeQuerySyncOrganizationResultResponsePackage(
    const std::string& body,
    const std::shared_ptr<QuerySyncOrganizationResultResponsePackage>& package) {
    organization::tq_CheckSyncResultListRsp_Wrapper wrapper;
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    package->error_message = wrapper.result().message();
    // The counts are copied as received and not compared with the list below, so total_sum,
    // has_do_sum and the length of fail_list may disagree.
    const organization::tq_CheckSyncResultListRsp& data = wrapper.data();
    package->total_sum = data.total_sum();
    package->has_do_sum = data.has_do_sum();
    package->isSuperAdminSyncFail = data.issuperadminsyncfail();
    package->SuperAdminName = data.superadminname();
    // Each failed user gets its own shared object, which a caller can keep after the package and
    // the local wrapper are gone.
    for (const organization::tq_SyncUserItem& item : data.fail_list()) {
        auto user = std::make_shared<QuerySyncOrganizationResultResponsePackage::UserItem>();
        user->errcode = item.errcode();
        user->errmsg = item.errmsg();
        user->id = item.id();
        user->username = item.username();
        package->fail_list.push_back(std::move(user));
    }
    return true;
}

bool DecodeQueryInviteQrCodeUrlResponsePackage(
    const std::string& body, const std::shared_ptr<QueryInviteQrCodeUrlResponsePackage>& package) {
    login::tq_GetInviteQrCodeRsp_Wrapper wrapper;
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    // The three addresses are copied without checks; one missing from the answer arrives as the
    // field's default, so callers should test for empty text before using it.
    const login::tq_GetInviteQrCodeRsp& data = wrapper.data();
    package->qrcode_url = data.qrcode_url();
    package->invite_url = data.invite_url();
    package->qrcode_url1 = data.qrcode_url1();
    return true;
}

bool DecodeCheckUpdateResponsePackage(const std::string& body,
                                      const std::shared_ptr<CheckUpdateResponsePackage>& package) {
    check_update::tq_CheckUpdateRsp_Wrapper wrapper;
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    // True means the answer was readable, not that an update exists; the caller has to judge that
    // from the copied fields.
    const check_update::tq_CheckUpdateRsp& data = wrapper.data();
    package->url = data.url();
    package->new_version = data.new_version();
    package->new_features.insert(package->new_features.end(), data.new_features().begin(),
                                 data.new_features().end());
    return true;
}

bool DecodeQueryConflictPluginsResponsePackage(
    const std::string& body, const std::shared_ptr<QueryConflictPluginsResponsePackage>& package) {
    login::tq_GetConflictExeListRsp_Wrapper wrapper;
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    // Entries keep the answer's order, and neither duplicates nor empty executable names are
    // filtered out. An empty list is a success.
    for (const login::tq_ConflictExeItem& entry : wrapper.data().list()) {
        auto item = std::make_shared<QueryConflictPluginsResponsePackage::Item>();
        item->id = entry.id();
        item->level = entry.level();
        item->application_name = entry.application_name();
        item->exe_name = entry.exe_name();
        package->list.push_back(std::move(item));
    }
    return true;
}

bool DecodeQueryInviteFlagResponsePackage(
    const std::string& body, const std::shared_ptr<QueryInviteFlagResponsePackage>& package) {
    login::tq_GetInviteFlagRsp_Wrapper wrapper;
    // False is the sole sign of failure here: the package's flag then keeps its initial 0, which a
    // successful answer can also contain, so check the return value before reading it.
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    package->invite_flag = wrapper.data().invite_flag();
    return true;
}

}  // namespace taliq::protocol
