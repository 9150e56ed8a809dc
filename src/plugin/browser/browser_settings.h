#pragma once

// Where the wizard's pages come from and what its browser engine trusts.

#include <filesystem>
#include <string>

namespace taliq::browser {

// Static configuration keys.
// The administration site, "https://host[:port]": the one origin whose pages
// get the bridge and where the registration browser may go.
inline constexpr const char* kAdministrationOriginKey = "AdministrationOrigin";
inline constexpr const char* kDefaultAdministrationOrigin = "https://admin.taliq.com";
// A PEM file of one more CA the browser trusts (tests trust their own CA).
inline constexpr const char* kBrowserCaFileKey = "BrowserCaFile";

// As OriginOf gives it (lower case, no path); empty when the setting has no
// host.
std::string GetAdministrationOrigin();
// The same site on the test hosts: "http://test.<host>:8080"; empty when
// `origin` has no host.
std::string TestAdministrationOrigin(const std::string& origin);
std::filesystem::path GetBrowserCaFile();

// The pages' language: the Accept-Language of every request, and the
// pages' navigator.language.
inline constexpr const char* kBrowserLocale = "zh-CN";

// The web-extension module and the folder beside the program that holds it.
inline constexpr const char* kWebExtensionsFolderName = "web-extensions";
inline constexpr const char* kWebExtensionModuleName = "KeltoTaliqPluginWeb.so";

}  // namespace taliq::browser
