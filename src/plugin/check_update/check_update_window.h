#pragma once

// A newer version exists: its version, what is new, and the download button.
// One at a time; a newer result replaces the texts of an open window.

#include <memory>
#include <string>
#include <vector>

#include "plugin/ui/window.h"

namespace taliq::ui {

class CheckUpdateWindow : public Window {
public:
    static constexpr const char* kClassName = "CheckUpdateWindow";
    static constexpr const char* kLayout = "skin/check_update/check_update_window.xml";
    static constexpr const char* kTitle = "更新KELTOTaliq插件";

    static std::shared_ptr<CheckUpdateWindow> Show(const std::string& version,
                                                   const std::vector<std::string>& features,
                                                   const std::string& download_url);
    static std::shared_ptr<CheckUpdateWindow> Current();

    // The lines joined with CR LF between consecutive lines.
    static std::string JoinFeatures(const std::vector<std::string>& features);

    CheckUpdateWindow();
    const std::string& download_url() const { return download_url_; }

protected:
    void OnCreate() override;
    void OnNotify(const Notification& notification) override;
    void OnFinalMessage() override;

private:
    void PutTexts();

    std::string version_text_;
    std::string feature_text_;
    std::string download_url_;
};

}  // namespace taliq::ui
