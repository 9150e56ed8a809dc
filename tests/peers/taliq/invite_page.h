#pragma once

// The Taliq invite QR-code page as the wizard's side windows show it: a small
// page of our own with a QR-code-like picture. Its title is "invite-qrcode"
// once it has run. A link "elsewhere" leads off the site in the same window;
// a link "popup" opens a new window.

#include <string>

#include "peers/taliq/http_peer.h"

namespace taliq::peer {

inline constexpr const char* kInvitePagePath = "/taliq_admin/invite/qrcode/";
inline constexpr const char* kInviteElsewhereAddress = "https://www.taliq.com/download";

std::string InvitePageHtml();
void AddInvitePage(Router& router);

}  // namespace taliq::peer
