/*
 * Turns a GtkBuilder XML file into a Layout: one window's id and properties plus a flat list of
 * its named controls. LoadLayout checks and parses the file, picks the window and hands it to
 * Walk, which descends through the nested objects and classifies each with KindOfGtkClass. The
 * tree survives only as the parent id stored in each control.
 */
#include "plugin/ui/layout.h"

#include <pugixml.hpp>

#include <fstream>
#include <iterator>

namespace taliq::ui {
namespace {

std::map<std::string, std::string> Properties(const pugi::xml_node& object) {
    std::map<std::string, std::string> properties;
    for (auto property : object.children("property")) {
        // When a property name occurs twice, the later value wins.
        properties[property.attribute("name").as_string()] = property.text().as_string();
    }
    return properties;
}

// Adds controls depth first, so a named parent is always listed before its children. For a window
// "main" holding a box without an id that holds a label "title", only "title" is added, with
// "main" as its parent.
void Walk(const pugi::xml_node& object, const std::string& parent, Layout& layout) {
    for (auto child : object.children("child")) {
        for (auto inner : child.children("object")) {
            LayoutObject control;
            control.id = inner.attribute("id").as_string();
            control.gtk_class = inner.attribute("class").as_string();
            control.parent = parent;
            control.properties = Properties(inner);
            control.kind = KindOfGtkClass(control.gtk_class, control.properties);
            // Copied because the control, with its id, is moved into the list before the recursion
            // needs it.
            const std::string id = control.id;
            // Objects without an id are structure only; their children belong
            // to the nearest named ancestor.
            if (!id.empty()) {
                layout.controls.push_back(std::move(control));
            }
            Walk(inner, id.empty() ? parent : id, layout);
        }
    }
}

}  // namespace

ControlKind KindOfGtkClass(const std::string& gtk_class,
                           const std::map<std::string, std::string>& properties) {
    if (gtk_class == "GtkLabel") return ControlKind::kLabel;
    if (gtk_class == "GtkButton" || gtk_class == "GtkLinkButton") return ControlKind::kButton;
    if (gtk_class == "GtkCheckButton" || gtk_class == "GtkToggleButton") return ControlKind::kCheckBox;
    if (gtk_class == "GtkEntry" || gtk_class == "GtkTextView") return ControlKind::kEdit;
    if (gtk_class == "GtkSpinner") return ControlKind::kAnimation;
    if (gtk_class == "GtkImage") {
        // An image counts as animated by its file name alone. The comparison is case-sensitive and
        // needs something before the extension: "a.gif" is an animation, "a.GIF" and a bare ".gif"
        // are images.
        auto file = properties.find("file");
        const bool animated = file != properties.end() && file->second.size() > 4 &&
                              file->second.compare(file->second.size() - 4, 4, ".gif") == 0;
        return animated ? ControlKind::kAnimation : ControlKind::kImage;
    }
    if (gtk_class == "GtkBox" || gtk_class == "GtkFixed" || gtk_class == "GtkOverlay" ||
        gtk_class == "GtkGrid" || gtk_class == "GtkFrame" || gtk_class == "GtkEventBox" ||
        gtk_class == "GtkScrolledWindow" || gtk_class == "GtkButtonBox") {
        return ControlKind::kContainer;
    }
    return ControlKind::kOther;
}

// On failure `error` starts with the file's path and no layout is returned; on success `error` is
// left as it was.
std::optional<Layout> LoadLayout(const std::filesystem::path& file, std::string& error) {
    // A layout is a small regular file; anything else is refused before it is read.
    std::error_code failure;
    const auto status = std::filesystem::status(file, failure);
    if (failure || !std::filesystem::is_regular_file(status)) {
        error = file.string() + ": not a regular file";
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(file, failure);
    if (failure || size > kMaxLayoutBytes) {
        error = file.string() + ": too large";
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened ends here: its stream has the fail bit set but not the
    // end-of-file bit.
    if (!in.good() && !in.eof()) {
        error = file.string() + ": unreadable";
        return std::nullopt;
    }
    pugi::xml_document document;
    // No DTDs or entities: only the plain element tree is read.
    const auto result =
        document.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype);
    if (!result) {
        error = file.string() + ": " + result.description();
        return std::nullopt;
    }
    // If the root element is missing, pugixml returns an empty node, the loop runs zero times and
    // the error at the end is reported.
    auto interface = document.child("interface");
    for (auto object : interface.children("object")) {
        const std::string gtk_class = object.attribute("class").as_string();
        if (gtk_class != "GtkWindow" && gtk_class != "GtkDialog") {
            continue;
        }
        Layout layout;
        layout.window_id = object.attribute("id").as_string();
        layout.window_properties = Properties(object);
        // The first window or dialog decides. If it has no id, the search stops there and later
        // windows are not tried.
        if (layout.window_id.empty()) {
            break;
        }
        Walk(object, layout.window_id, layout);
        return layout;
    }
    error = file.string() + ": no top-level GtkWindow with an id";
    return std::nullopt;
}

}  // namespace taliq::ui
