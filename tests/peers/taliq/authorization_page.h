#pragma once

// The administration site's registration page as the wizard's browser sees
// it: a small page of our own that looks the account of its query string
// ("?account=...") up through the wizard's bridge and shows the reply. Its
// title tells a test what happened: "reply:<the reply as JSON>", or
// "no-bridge" when the page has no bridge. A link "popup" opens a new window.

#include <string>

#include "peers/taliq/http_peer.h"

namespace taliq::peer {

inline constexpr const char* kAuthorizationPagePath = "/taliq_admin/register/kelto/";
inline constexpr const char* kAuthorizationPopupAddress = "https://help.taliq.com/register";

std::string AuthorizationPageHtml();
// Serves the page at `path` (the site's registration path by default).
void AddAuthorizationPage(Router& router, const std::string& path = kAuthorizationPagePath);

}  // namespace taliq::peer
