#pragma once

// A window's layout: a GtkBuilder file whose object ids are the control names.
// Both backends read it; the headless backend keeps only this description.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace taliq::ui {

enum class ControlKind { kContainer, kLabel, kButton, kCheckBox, kEdit, kImage, kAnimation, kOther };

struct LayoutObject {
    std::string id;
    std::string gtk_class;
    std::string parent;  // id of the enclosing object; empty for the window
    ControlKind kind = ControlKind::kOther;
    std::map<std::string, std::string> properties;
};

struct Layout {
    std::string window_id;  // the top-level GtkWindow
    std::map<std::string, std::string> window_properties;
    std::vector<LayoutObject> controls;  // document order
};

inline constexpr std::uintmax_t kMaxLayoutBytes = 1 << 20;

// Reads `file`; nullopt (and `error`) when it is missing, not XML, or has no
// GtkWindow at its top level.
std::optional<Layout> LoadLayout(const std::filesystem::path& file, std::string& error);

ControlKind KindOfGtkClass(const std::string& gtk_class, const std::map<std::string, std::string>& properties);

}  // namespace taliq::ui
