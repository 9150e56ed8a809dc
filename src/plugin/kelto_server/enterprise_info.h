#pragma once

// The enterprise of the KELTO server this wizard runs beside, as the KELTO
// SDK's root object describes it in its server information. Each call makes
// its own root object (at 127.0.0.1:8006, through the SDK's connect-to
// settings), reads the text once and lets the object go. UI thread; a call
// waits for the server at most the SDK's call time-out.

#include <string>
#include <string_view>

namespace taliq::ui {

// The value of `attribute`="..." in `server_info`: the text after the opening
// quote up to the next quote, as it stands; empty when the attribute or its
// closing quote is missing.
std::string ServerInfoAttribute(std::string_view server_info, std::string_view attribute);

// The enterprise's name and number (UTF-8); empty when the SDK cannot be
// reached or the server information lacks them.
std::string GetEnterpriseName();
std::string GetEnterpriseNumber();

}  // namespace taliq::ui
