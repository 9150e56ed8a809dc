#pragma once

// The administration site's registration page as the wizard's browser sees
// it: a small page of our own that shows the enterprise of its query string
// ("corp_name", "corp_tel"), looks the account ("account") up through the
// wizard's bridge and shows the reply. Its
// title tells a test what happened: "reply:<the reply as JSON>", or
// "no-bridge" when the page has no bridge. A link "popup" opens a new window.

#include <string>

#include "peers/taliq/http_peer.h"

namespace taliq::peer {

inline constexpr const char* kAuthorizationPagePath = "/taliq_admin/register/kelto/";
inline constexpr const char* kAuthorizationPopupAddress = "https://help.taliq.com/register";

std::string AuthorizationPageHtml();
// `text` with the percent-encoded letters, digits and "-._~" decoded, as a
// browser asks for an address whose every byte the wizard encoded.
std::string DecodeUnreserved(const std::string& text);
// Serves the page at `path` (the site's registration path by default).
void AddAuthorizationPage(Router& router, const std::string& path = kAuthorizationPagePath);

}  // namespace taliq::peer
