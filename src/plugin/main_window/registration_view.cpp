/*
 * Stands in for a browser page: it writes a fixed title into the owner's label and reports the end
 * of loading from a task posted to the backend. The task holds only a weak reference to the view's
 * flag and checks it before it touches a member, so a view that was closed or destroyed in the
 * meantime gets no load_ended call.
 */
#include "plugin/main_window/registration_view.h"

#include "plugin/ui/backend.h"
#include "plugin/ui/window.h"

namespace taliq::ui {
namespace {

class PlaceholderRegistrationView : public RegistrationView {
public:
    explicit PlaceholderRegistrationView(Window& owner)
        : owner_(std::static_pointer_cast<Window>(owner.shared_from_this())),
          alive_(std::make_shared<bool>(true)) {}
    ~PlaceholderRegistrationView() override { *alive_ = false; }

    void SetHooks(Hooks hooks) override { hooks_ = std::move(hooks); }

    // A blank address returns before a hook runs and leaves the label as it was.
    void Load(const std::string& url) override {
        if (url == "about:blank") {
            return;
        }
        if (hooks_.load_started) hooks_.load_started();
        // The address carries the client key: it is never put on the screen.
        if (auto* label = Label()) label->SetText("Taliq企业注册页面");
        std::weak_ptr<bool> alive = alive_;
        CurrentBackend().Post([this, alive] {
            if (auto flag = alive.lock(); flag && *flag && hooks_.load_ended) hooks_.load_ended();
        });
    }

    void SetVisible(bool visible) override {
        visible_ = visible;
        if (auto* label = Label()) label->SetVisible(visible);
    }
    bool visible() const override { return visible_; }
    void Reposition() override {}
    void Close() override { *alive_ = false; }

private:
    // Looked up afresh on each call; null once the owner is gone, so callers must check.
    Control* Label() {
        auto owner = owner_.lock();
        return owner && owner->exists() ? owner->Find("registration_view_label") : nullptr;
    }

    std::weak_ptr<Window> owner_;
    std::shared_ptr<bool> alive_;
    Hooks hooks_;
    bool visible_ = true;
};

}  // namespace

std::unique_ptr<RegistrationView> MakePlaceholderRegistrationView(Window& owner) {
    return std::make_unique<PlaceholderRegistrationView>(owner);
}

}  // namespace taliq::ui
