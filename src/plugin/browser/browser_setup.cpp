/*
 * Decides whether the browser can run, owns its engine, and derives the origins that other code
 * compares addresses with. Construction fills in missing options and tests the extension module
 * once; InitializeBrowserComponent then starts an engine only if that test passed. A failed start
 * clears the same usable flag, so it is not tried again on this object. Shutdown, also run by the
 * destructor, ends the engine.
 */
#include "plugin/browser/browser_setup.h"

#include <glib.h>

#include <exception>
#include <system_error>

#include "common/base/config/static_config.h"
#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/text.h"
#include "common/base/system/version.h"
#include "platform/system_info/system_info.h"
#include "plugin/browser/browser_client.h"
#include "plugin/browser/browser_settings.h"
#include "plugin/browser/webkit_engine.h"

namespace taliq::browser {

std::string GetAdministrationOrigin() {
    return OriginOf(
        base::GetStaticConfigString(kAdministrationOriginKey, kDefaultAdministrationOrigin));
}

std::string TestAdministrationOrigin(const std::string& origin) {
    std::string host = OriginOf(origin);
    const auto scheme_end = host.find("://");
    if (scheme_end == std::string::npos) {
        return {};
    }
    // The scheme has to go first, or the search for the port below could find the colon of
    // "https:" when no port is named.
    host.erase(0, scheme_end + 3);
    if (const auto port = host.rfind(':'); port != std::string::npos) {
        host.erase(port);
    }
    return "http://test." + host + ":8080";
}

std::filesystem::path GetBrowserCaFile() {
    return base::GetStaticConfigString(kBrowserCaFileKey);
}

std::string OriginOf(const std::string& url) {
    // Returns null for text that is not an absolute URI, which then counts as having no origin.
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) {
        return {};
    }
    const char* host = g_uri_get_host(uri);
    std::string origin;
    if (host != nullptr && *host != '\0') {
        gchar* scheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
        gchar* lower_host = g_ascii_strdown(host, -1);
        origin = std::string(scheme) + "://" + lower_host;
        g_free(scheme);
        g_free(lower_host);
        if (g_uri_get_port(uri) > 0) {
            origin += ":" + std::to_string(g_uri_get_port(uri));
        }
    }
    // The host pointer belongs to the parsed URI, so the URI is released only after the origin is
    // built.
    g_uri_unref(uri);
    return origin;
}

std::shared_ptr<BrowserSetup> BrowserSetup::Instance() {
    // The static keeps one reference until the process ends; call Shutdown to end the engine at a
    // chosen moment before that.
    static std::shared_ptr<BrowserSetup> instance = std::make_shared<BrowserSetup>();
    return instance;
}

BrowserSetup::BrowserSetup(BrowserSetupOptions options) : options_(std::move(options)) {
    if (options_.program_folder.empty()) {
        options_.program_folder = platform::ExecutablePath().parent_path();
    }
    if (options_.program_version.empty()) {
        options_.program_version = base::GetModuleVersion();
    }
    // Must come after both defaults, because the test reads the folder and the version.
    usable_ = RunUsabilityTest();
}

BrowserSetup::~BrowserSetup() {
    Shutdown();
}

std::filesystem::path BrowserSetup::ExtensionsFolder() const {
    return options_.program_folder / kWebExtensionsFolderName;
}

bool BrowserSetup::RunUsabilityTest() const {
    // With an error code, exists returns false instead of throwing, so an unreadable path counts
    // as missing.
    std::error_code error;
    const std::filesystem::path folder = ExtensionsFolder();
    const std::filesystem::path module = folder / kWebExtensionModuleName;
    if (!std::filesystem::exists(folder, error)) {
        base::LogRecord() << "Browser unusable: no " << base::QuotedPath(folder);
        return false;
    }
    if (!std::filesystem::exists(module, error)) {
        base::LogRecord() << "Browser unusable: no " << base::QuotedPath(module);
        return false;
    }
    std::uint16_t parts[4] = {0, 0, 0, 0};
    if (!base::GetFileVersion(module, &parts[0], &parts[1], &parts[2], &parts[3])) {
        base::LogRecord() << "Browser unusable: " << base::QuotedPath(module)
                          << " carries no version";
        return false;
    }
    const std::string version = base::IntToString(parts[0]) + "." + base::IntToString(parts[1]) +
                                "." + base::IntToString(parts[2]) + "." +
                                base::IntToString(parts[3]);
    if (version != options_.program_version) {
        base::LogRecord() << "Browser unusable: " << base::QuotedPath(module) << " is version "
                          << version << ", not " << options_.program_version;
        return false;
    }
    return true;
}

void BrowserSetup::InitializeBrowserComponent(EngineFactory factory) {
    // A second call keeps the running engine. After Shutdown the engine is null while the setup
    // stays usable, so a further call starts a new one.
    if (!usable_ || engine_) {
        return;
    }
    try {
        engine_ = factory ? factory(ExtensionsFolder())
                          : MakeWebKitEngine(WebKitEngineOptionsFromSettings(ExtensionsFolder()));
    } catch (const std::exception& error) {
        base::LogRecord() << "Browser engine start failed: " << error.what();
        engine_.reset();
    }
    // A factory that returns null is treated like one that throws.
    if (!engine_) {
        usable_ = false;
    }
}

void BrowserSetup::Shutdown() {
    if (engine_) {
        // Clients hear their browsers close during this call, while engine() still returns the
        // engine; pointers taken from it earlier are invalid after the reset.
        engine_->Shutdown();
        engine_.reset();
    }
}

}  // namespace taliq::browser
