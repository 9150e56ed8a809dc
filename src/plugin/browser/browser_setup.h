#pragma once

// Whether the wizard can show web pages, and the engine's start and end.
// Usable only when our own files stand beside the program: the folder
// "web-extensions" holding the module "KeltoTaliqPluginWeb.so" built for
// this very version (its version record equals the program's). Without them
// the wizard runs without its browser. Main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "plugin/browser/browser.h"

namespace taliq::browser {

struct BrowserSetupOptions {
    // Empty: the running program's folder.
    std::filesystem::path program_folder;
    // Empty: the running program's version.
    std::string program_version;
};

class BrowserSetup {
public:
    using EngineFactory =
        std::function<std::unique_ptr<BrowserEngine>(const std::filesystem::path& extensions_folder)>;

    // The process-wide object, made (and tested) on first call.
    static std::shared_ptr<BrowserSetup> Instance();

    // Runs the usability test.
    explicit BrowserSetup(BrowserSetupOptions options = {});
    ~BrowserSetup();
    BrowserSetup(const BrowserSetup&) = delete;
    BrowserSetup& operator=(const BrowserSetup&) = delete;

    bool usable() const { return usable_; }
    std::filesystem::path ExtensionsFolder() const;

    // Starts the engine when usable (WebKitGTK from the static configuration
    // unless a factory is given). A failure marks the setup unusable.
    void InitializeBrowserComponent(EngineFactory factory = {});
    // Null before a successful start and after Shutdown.
    BrowserEngine* engine() const { return engine_.get(); }
    // Closes every browser, then ends the engine.
    void Shutdown();

private:
    bool RunUsabilityTest() const;

    BrowserSetupOptions options_;
    bool usable_ = false;
    std::unique_ptr<BrowserEngine> engine_;
};

}  // namespace taliq::browser
