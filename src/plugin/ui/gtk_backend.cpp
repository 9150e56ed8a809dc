/*
 * Implements the window kit's Backend on GTK 3: windows built from GtkBuilder files, a tray icon,
 * pop-up menus, the clipboard, pointer and screen queries, and program start. GTK signals go to
 * the kit through WindowEvents, with the layout name of the widget they came from; changes go the
 * other way through ControlChanged, which reads the new value from the control. Posted tasks and
 * native events run in GLib's default main context, which RunUntil turns. MakeGtkBackend comes
 * first, since it opens the display that everything else here needs.
 */
#include "plugin/ui/gtk_backend.h"

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <thread>

#include "plugin/ui/control.h"
#include "plugin/ui/window.h"

extern char** environ;

namespace taliq::ui {
namespace {

class GtkBackend;

// A GTK handler gets a single data pointer, so the receiver and the control's layout name travel
// together. The peer owns these through unique_ptr, which keeps each address steady while its
// vector grows.
struct SignalTarget {
    WindowEvents* events;
    std::string name;
};

// Owns one reference to the window and takes over the caller's reference to the builder. Destroy
// gives both up and nulls window_; after that the lookups by control name find nothing and a
// second Destroy returns at once, but calls such as Show or Move still need a live window.
class GtkWindowPeer : public WindowPeer {
public:
    GtkWindowPeer(WindowEvents& events, GtkBuilder* builder, GtkWindow* window, const Layout& layout)
        : events_(events), builder_(builder), window_(window) {
        // GTK itself holds a top-level window's first reference. This one belongs to the peer and
        // keeps the object valid through gtk_widget_destroy until Destroy releases it.
        g_object_ref_sink(window_);
        gtk_window_set_position(window_, GTK_WIN_POS_NONE);
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             static_cast<WindowEvents*>(data)->OnNativeCloseRequest();
                             return TRUE;  // the kit destroys the window itself
                         }),
                         &events_);
        // A connected handler runs ahead of the window's own key handling, so TRUE keeps the key
        // from shortcuts and from the focused widget.
        g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                             // Lowered so that Shift does not change the name: Shift+D arrives as
                             // "d" with `shift` true. A key GDK has no name for gives null and is
                             // reported as an empty name.
                             const char* name = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
                             return static_cast<WindowEvents*>(data)->OnNativeKeyDown(
                                        name ? name : "", (event->state & GDK_CONTROL_MASK) != 0,
                                        (event->state & GDK_SHIFT_MASK) != 0, (event->state & GDK_MOD1_MASK) != 0)
                                        ? TRUE
                                        : FALSE;
                         }),
                         &events_);
        // Layout ids without a matching widget are skipped; later changes to such a control find
        // no entry in widgets_ and do nothing here.
        for (const auto& object : layout.controls) {
            GObject* widget = gtk_builder_get_object(builder_, object.id.c_str());
            if (!widget || !GTK_IS_WIDGET(widget)) {
                continue;
            }
            widgets_[object.id] = GTK_WIDGET(widget);
            auto* target = new SignalTarget{&events_, object.id};
            targets_.emplace_back(target);
            if (object.kind == ControlKind::kButton) {
                g_signal_connect(widget, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                                     auto* t = static_cast<SignalTarget*>(data);
                                     t->events->OnNativeClick(t->name);
                                 }),
                                 target);
            } else if (object.kind == ControlKind::kCheckBox) {
                // "toggled" also fires when ControlChanged sets the state from the program. The
                // echo ends there, because GTK does not emit it again when the same state is set
                // once more.
                g_signal_connect(widget, "toggled", G_CALLBACK(+[](GtkToggleButton* button, gpointer data) {
                                     auto* t = static_cast<SignalTarget*>(data);
                                     t->events->OnNativeToggle(t->name, gtk_toggle_button_get_active(button));
                                 }),
                                 target);
            } else if (object.kind == ControlKind::kEdit && GTK_IS_ENTRY(widget)) {
                // This too fires for text set by the program, not just for typing.
                g_signal_connect(widget, "changed", G_CALLBACK(+[](GtkEditable* edit, gpointer data) {
                                     auto* t = static_cast<SignalTarget*>(data);
                                     t->events->OnNativeTextChanged(t->name, gtk_entry_get_text(GTK_ENTRY(edit)));
                                 }),
                                 target);
            }
        }
    }

    // Covers a peer that is dropped without a call to Destroy.
    ~GtkWindowPeer() override { Destroy(); }

    void SetTitle(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
    void Show(bool focus) override {
        gtk_widget_show(GTK_WIDGET(window_));
        // Presenting raises the window and asks the window manager for the focus; without it the
        // window is just made visible.
        if (focus) {
            gtk_window_present(window_);
        }
    }
    void Hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    bool IsVisible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
    // The default size serves a window not shown yet, the size request is a lower limit for the
    // layout, and the resize acts on a window already on screen. The size is remembered for
    // ScreenRect.
    void Resize(Size size) override {
        gtk_window_set_default_size(window_, size.width, size.height);
        gtk_widget_set_size_request(GTK_WIDGET(window_), size.width, size.height);
        gtk_window_resize(window_, size.width, size.height);
        size_ = size;
    }
    void Move(Point p) override {
        gtk_window_move(window_, p.x, p.y);
        position_ = p;
    }
    // Takes the best source there is, later ones replacing earlier ones: the last Move and Resize,
    // GTK's position once the window is realized, GTK's size if no width was set, and GDK's real
    // geometry once it is mapped. Before the window is realized, Move to 100,50 and Resize to
    // 300x200 give 100,50,400,250.
    Rect ScreenRect() const override {
        int x = position_.x, y = position_.y, w = size_.width, h = size_.height;
        if (gtk_widget_get_realized(GTK_WIDGET(window_))) {
            gtk_window_get_position(window_, &x, &y);
        }
        if (w == 0) {
            gtk_window_get_size(window_, &w, &h);
        }
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)); gdk && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
            // GDK's origin is in root window coordinates and leaves out a frame drawn by the
            // window manager.
            gdk_window_get_origin(gdk, &x, &y);
            w = gdk_window_get_width(gdk);
            h = gdk_window_get_height(gdk);
        }
        return Rect{x, y, x + w, y + h};
    }
    void Minimize() override {
        gtk_window_iconify(window_);
        minimized_ = true;
    }
    void Restore() override {
        gtk_window_deiconify(window_);
        minimized_ = false;
    }
    // Either source is enough: GDK's state shows a window minimized by the user, and the flag
    // covers a Minimize call the window manager has not carried out yet.
    bool IsMinimized() const override {
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
            if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) return true;
        }
        return minimized_;
    }
    void BringToTop() override { gtk_window_present(window_); }

    // The widget's real GTK type decides what is done; a field that the type has no use for is
    // ignored.
    void ControlChanged(const Control& control, ControlField field) override {
        auto it = widgets_.find(control.name());
        if (it == widgets_.end()) {
            return;
        }
        GtkWidget* widget = it->second;
        switch (field) {
            case ControlField::kText:
                if (GTK_IS_LABEL(widget)) {
                    gtk_label_set_text(GTK_LABEL(widget), control.text().c_str());
                } else if (GTK_IS_ENTRY(widget)) {
                    gtk_entry_set_text(GTK_ENTRY(widget), control.text().c_str());
                } else if (GTK_IS_TEXT_VIEW(widget)) {
                    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), control.text().c_str(), -1);
                } else if (GTK_IS_BUTTON(widget)) {
                    gtk_button_set_label(GTK_BUTTON(widget), control.text().c_str());
                }
                break;
            case ControlField::kVisible:
                gtk_widget_set_visible(widget, control.visible());
                break;
            case ControlField::kEnabled:
                gtk_widget_set_sensitive(widget, control.enabled());
                break;
            case ControlField::kChecked:
                if (GTK_IS_TOGGLE_BUTTON(widget)) {
                    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), control.checked());
                }
                break;
            case ControlField::kImage:
                if (GTK_IS_IMAGE(widget)) {
                    // A file that cannot be loaded shows GTK's broken-image picture; no error
                    // comes back.
                    gtk_image_set_from_file(GTK_IMAGE(widget), control.image().c_str());
                }
                break;
            case ControlField::kFocus:
                gtk_widget_grab_focus(widget);
                break;
            // The position counts only inside a GtkFixed; other containers place their children
            // themselves and just get the size request. A rectangle 10,20,110,60 asks for 100x40
            // at 10,20.
            case ControlField::kPlace: {
                const Rect& r = control.placed();
                gtk_widget_set_size_request(widget, r.width(), r.height());
                if (GtkWidget* parent = gtk_widget_get_parent(widget); parent && GTK_IS_FIXED(parent)) {
                    gtk_fixed_move(GTK_FIXED(parent), widget, r.left, r.top);
                }
                break;
            }
            // A spinner follows both start and stop, while an image reacts to a start only.
            case ControlField::kPlaying:
                if (GTK_IS_SPINNER(widget)) {
                    control.playing() ? gtk_spinner_start(GTK_SPINNER(widget)) : gtk_spinner_stop(GTK_SPINNER(widget));
                } else if (GTK_IS_IMAGE(widget) && control.playing() && !control.image().empty()) {
                    // A new run of the frames from the first (a picture
                    // that plays once would otherwise stay at its end).
                    gtk_image_set_from_file(GTK_IMAGE(widget), control.image().c_str());
                }
                break;
            case ControlField::kButtonImages:
                if (GTK_IS_BUTTON(widget)) {
                    SetButtonImages(GTK_BUTTON(widget), control.button_images());
                }
                break;
        }
    }

    Size MeasureText(const Control* control, const std::string& text, int max_width, int max_height,
                     bool wrap) override {
        GtkWidget* widget = GTK_WIDGET(window_);
        // Without a control, or with one that has no widget, the window's own font is used.
        if (control) {
            if (auto it = widgets_.find(control->name()); it != widgets_.end()) widget = it->second;
        }
        PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.c_str());
        if (wrap) {
            // Pango counts in 1/1024 pixel, so 200 pixels become 204800. The wrap mode breaks
            // inside a word when the word alone is too wide for the line.
            pango_layout_set_width(layout, max_width * PANGO_SCALE);
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        }
        int w = 0, h = 0;
        pango_layout_get_pixel_size(layout, &w, &h);
        g_object_unref(layout);
        // Unwrapped text reports its full width even beyond max_width, so a caller can tell that
        // it does not fit: 500 pixels of text with a limit of 200 give 500. The height is cut to
        // max_height in both cases.
        return Size{wrap ? std::min(w, max_width) : w, std::min(h, max_height)};
    }

    // The order matters: handlers are disconnected while the widgets still exist, then the window
    // is destroyed, and the builder goes last because its references keep the widget objects alive
    // until then.
    void Destroy() override {
        if (!window_) {
            return;
        }
        // No signal may reach the kit's window after this point.
        for (auto& [name, widget] : widgets_) {
            // Matches handlers connected with null data, as SetButtonImages does for its state
            // handler.
            g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, nullptr);
            // Which target belongs to which widget is not recorded, so each is tried on each
            // widget; a target that does not belong there matches nothing.
            for (auto& target : targets_) {
                g_signal_handlers_disconnect_by_data(widget, target.get());
            }
        }
        // The close and key handlers share this data pointer, so one call removes both.
        g_signal_handlers_disconnect_by_data(window_, &events_);
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
        window_ = nullptr;
        widgets_.clear();
        g_object_unref(builder_);
        builder_ = nullptr;
    }

    void SetModal(bool modal) override { gtk_window_set_modal(window_, modal); }
    void* native() const override { return window_; }
    void* NativeControl(const std::string& name) const override {
        auto it = widgets_.find(name);
        return it == widgets_.end() ? nullptr : it->second;
    }

private:
    // The button's picture follows its state: pressed, under the pointer,
    // or normal.
    struct ButtonPictures {
        Control::ButtonImages files;
        // -1 means that no picture has been chosen, so the next ShowButtonPicture cannot take the
        // current state for one already shown.
        int shown = -1;
    };
    static void SetButtonImages(GtkButton* button, const Control::ButtonImages& files) {
        GtkWidget* image = gtk_bin_get_child(GTK_BIN(button));
        if (!GTK_IS_IMAGE(image)) {
            image = gtk_image_new();
            gtk_button_set_image(button, image);
            // Otherwise the desktop's settings can hide an image that sits beside a label.
            gtk_button_set_always_show_image(button, TRUE);
        }
        // The record hangs on the button and is freed with it. Finding it again means a repeated
        // call just swaps the files and does not connect the state handler twice.
        auto* pictures = static_cast<ButtonPictures*>(g_object_get_data(G_OBJECT(button), "taliq-pictures"));
        if (pictures == nullptr) {
            pictures = new ButtonPictures;
            g_object_set_data_full(G_OBJECT(button), "taliq-pictures", pictures,
                                   [](gpointer data) { delete static_cast<ButtonPictures*>(data); });
            g_signal_connect(button, "state-flags-changed", G_CALLBACK(+[](GtkWidget* widget, GtkStateFlags, gpointer) {
                                 ShowButtonPicture(GTK_BUTTON(widget));
                             }),
                             nullptr);
        }
        pictures->files = files;
        // Forces a reload: a button at rest already shows index 0, and without the reset its new
        // normal picture would be skipped as unchanged.
        pictures->shown = -1;
        ShowButtonPicture(button);
    }
    static void ShowButtonPicture(GtkButton* button) {
        auto* pictures = static_cast<ButtonPictures*>(g_object_get_data(G_OBJECT(button), "taliq-pictures"));
        GtkWidget* image = gtk_bin_get_child(GTK_BIN(button));
        if (pictures == nullptr || !GTK_IS_IMAGE(image)) {
            return;
        }
        const GtkStateFlags flags = gtk_widget_get_state_flags(GTK_WIDGET(button));
        // Pressed is tested first because a pressed button normally has the pointer over it too.
        // The results 2, 1 and 0 are the indexes into ButtonImages.
        const int which = (flags & GTK_STATE_FLAG_ACTIVE) ? 2 : (flags & GTK_STATE_FLAG_PRELIGHT) ? 1 : 0;
        // State flags also change for reasons such as the focus, so the file is read again only
        // when the index differs. An empty path keeps the picture that is there.
        if (which != pictures->shown && !pictures->files[which].empty()) {
            gtk_image_set_from_file(GTK_IMAGE(image), pictures->files[which].c_str());
            pictures->shown = which;
        }
    }

    WindowEvents& events_;
    GtkBuilder* builder_;
    GtkWindow* window_;
    // Borrowed pointers, kept valid by the builder's references; Destroy clears the map before it
    // releases the builder.
    std::map<std::string, GtkWidget*> widgets_;
    std::vector<std::unique_ptr<SignalTarget>> targets_;
    // Last requested size; a width of zero tells ScreenRect to ask GTK.
    Size size_;
    Point position_;
    bool minimized_ = false;
};

// Wraps one GtkStatusIcon and turns its signals into TrayMouse values. It sends moves and button
// presses; kHover and kLeave do not come from here.
class GtkTray : public TrayPeer {
public:
    explicit GtkTray(std::function<void(TrayMouse)> on_mouse) : on_mouse_(std::move(on_mouse)) {}
    ~GtkTray() override { Remove(); }
    bool Add(const std::filesystem::path& icon, const std::string& tip) override {
        // A second Add while an icon exists is refused and leaves the first as it was; after
        // Remove an icon can be added again.
        if (icon_) {
            return false;
        }
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        icon_ = gtk_status_icon_new_from_file(icon.c_str());
        gtk_status_icon_set_tooltip_text(icon_, tip.c_str());
        gtk_status_icon_set_visible(icon_, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_connect(icon_, "button-press-event",
                         G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                             auto* self = static_cast<GtkTray*>(data);
                             if (event->button == 1) {
                                 // GDK reports each press of a double click on its own as well, so
                                 // the receiver sees kLeftDown twice before kLeftDoubleClick.
                                 self->on_mouse_(event->type == GDK_2BUTTON_PRESS ? TrayMouse::kLeftDoubleClick
                                                                                  : TrayMouse::kLeftDown);
                             } else if (event->button == 3) {
                                 self->on_mouse_(TrayMouse::kRightDown);
                             }
                             // TRUE also stops GTK from emitting its own activate and popup-menu
                             // signals for the press.
                             return TRUE;
                         }),
                         this);
        // GtkStatusIcon has no motion signal; the tooltip query that comes while the pointer is
        // over the icon serves as the move. FALSE says this handler supplies no tooltip of its
        // own.
        g_signal_connect(icon_, "query-tooltip",
                         G_CALLBACK(+[](GtkStatusIcon*, gint, gint, gboolean, GtkTooltip*, gpointer data) -> gboolean {
                             static_cast<GtkTray*>(data)->on_mouse_(TrayMouse::kMove);
                             return FALSE;
                         }),
                         this);
        return true;
    }
    void Remove() override {
        if (icon_) {
            // Handlers go first, so that nothing GTK emits while the icon is taken down calls into
            // a tray that may be in its destructor.
            g_signal_handlers_disconnect_by_data(icon_, this);
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_visible(icon_, FALSE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_object_unref(icon_);
            icon_ = nullptr;
        }
    }
    // Tells that the icon object exists, from Add until Remove, not that a tray is displaying it.
    bool IsShown() const override { return icon_ != nullptr; }

private:
    std::function<void(TrayMouse)> on_mouse_;
    GtkStatusIcon* icon_ = nullptr;
};

// The text served while this program owns the clipboard. GTK's clear callback frees it when the
// ownership ends.
struct ClipboardOffer {
    std::string text;
};

class GtkBackend : public Backend, public std::enable_shared_from_this<GtkBackend> {
public:
    // The handler is process-wide and holds a plain pointer to this object, so one backend at a
    // time can receive events. The destructor puts GTK's ordinary dispatch back.
    GtkBackend() { gdk_event_handler_set(&GtkBackend::OnEvent, this, nullptr); }
    ~GtkBackend() override {
        gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    }

    // On success the peer takes over the builder reference; both failure paths release it and fill
    // `error`. `events` is kept by reference and has to outlive the peer's signal connections.
    std::unique_ptr<WindowPeer> CreateWindowPeer(WindowEvents& events, const Layout& layout,
                                                 const std::filesystem::path& file, Window* parent,
                                                 std::string& error) override {
        GtkBuilder* builder = gtk_builder_new();
        GError* failure = nullptr;
        if (!gtk_builder_add_from_file(builder, file.c_str(), &failure)) {
            error = failure ? failure->message : "GtkBuilder failed";
            g_clear_error(&failure);
            g_object_unref(builder);
            return nullptr;
        }
        GObject* object = gtk_builder_get_object(builder, layout.window_id.c_str());
        if (!object || !GTK_IS_WINDOW(object)) {
            error = "no window " + layout.window_id;
            g_object_unref(builder);
            return nullptr;
        }
        auto peer = std::make_unique<GtkWindowPeer>(events, builder, GTK_WINDOW(object), layout);
        // A parent without a native window is treated as no parent.
        if (parent && parent->native_handle()) {
            // Kept above its owner; still a top-level window of its own.
            gtk_window_set_transient_for(GTK_WINDOW(object), static_cast<GtkWindow*>(parent->native_handle()));
        }
        return peer;
    }

    void Post(std::function<void()> task) override {
        // The source owns this copy; its destroy callback deletes it after the run, or when the
        // source is removed without running.
        auto* holder = new std::function<void()>(std::move(task));
        // Adding a source works from any thread. Default priority puts tasks level with window
        // events, where ordinary idle priority would let a stream of events hold them back, and
        // sources of equal priority run in the order they were added.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            holder, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // `done` is asked before each turn, so a condition already met handles no event. The iteration
    // sleeps until a source is ready: a flag set on another thread goes unnoticed until something,
    // such as a Post, wakes the loop.
    void RunUntil(const std::function<bool()>& done) override {
        while (!done()) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }

    std::unique_ptr<TrayPeer> CreateTray(std::function<void(TrayMouse)> on_mouse) override {
        return std::make_unique<GtkTray>(std::move(on_mouse));
    }

    // Returns once the menu is up; on_click runs later from the main loop, and not at all if the
    // menu is closed without a choice.
    void ShowMenu(const std::vector<MenuItemSpec>& items, Point at, MenuAlignment alignment,
                  std::function<void(const std::string&)> on_click) override {
        GtkWidget* menu = gtk_menu_new();
        // The menu owns the callback and the entries borrow the pointer, so it lives exactly as
        // long as they can use it.
        auto* click = new std::function<void(const std::string&)>(std::move(on_click));
        g_object_set_data_full(G_OBJECT(menu), "taliq-click", click,
                               [](gpointer data) { delete static_cast<std::function<void(const std::string&)>*>(data); });
        for (const auto& item : items) {
            GtkWidget* entry = gtk_menu_item_new();
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
            GtkWidget* label = gtk_label_new(item.text.c_str());
            gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
            if (item.show_right_icon) {
                GtkWidget* icon = gtk_image_new_from_file(item.right_icon.c_str());
                gtk_widget_set_margin_start(icon, item.right_icon_offset.x);
                // Aligned to the top so that the vertical offset counts from there and does not
                // shift a centred picture.
                gtk_widget_set_valign(icon, GTK_ALIGN_START);
                gtk_widget_set_margin_top(icon, item.right_icon_offset.y);
                gtk_box_pack_start(GTK_BOX(box), icon, FALSE, FALSE, 0);
            }
            gtk_container_add(GTK_CONTAINER(entry), box);
            gtk_widget_set_sensitive(entry, item.enabled);
            // Copied, because `items` belongs to the caller and may be gone by the time an entry
            // is chosen.
            g_object_set_data_full(G_OBJECT(entry), "taliq-name", g_strdup(item.name.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                                 const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "taliq-name"));
                                 (*static_cast<std::function<void(const std::string&)>*>(data))(name);
                             }),
                             click);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        // GTK closes the menu before it activates the chosen entry. Destroying it right here would
        // take the entry's name and the callback away before they are used.
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                             // Destroyed after the activated item's handler ran.
                             g_idle_add([](gpointer data) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(data));
                                 return G_SOURCE_REMOVE;
                             }, shell);
                         }),
                         nullptr);
        // A one-pixel rectangle in root window coordinates stands for the point. With kMenuOpensUp
        // at 500,700 the menu's bottom-left corner goes there; GTK may still flip or slide the
        // menu to keep it on the screen.
        GdkRectangle rect{at.x, at.y, 1, 1};
        const GdkGravity corner =
            alignment.upwards ? (alignment.leftwards ? GDK_GRAVITY_SOUTH_EAST : GDK_GRAVITY_SOUTH_WEST)
                              : (alignment.leftwards ? GDK_GRAVITY_NORTH_EAST : GDK_GRAVITY_NORTH_WEST);
        gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_get_default_root_window(), &rect, GDK_GRAVITY_NORTH_WEST,
                               corner, nullptr);
    }

    bool SetClipboardText(const std::string& text) override {
        // Several names for the same text, so that programs asking for different forms find one
        // they know. The ids are all 0 because one callback serves every form.
        static const GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                                 {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
                                                 {const_cast<gchar*>("TEXT"), 0, 0},
                                                 {const_cast<gchar*>("STRING"), 0, 0}};
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        auto* data = new ClipboardOffer{text};
        const gboolean owned = gtk_clipboard_set_with_data(
            clipboard, targets, G_N_ELEMENTS(targets),
            [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
                const auto& value = static_cast<ClipboardOffer*>(data)->text;
                // GTK converts the UTF-8 text to the form that was asked for; the length is in
                // bytes, not characters.
                gtk_selection_data_set_text(selection, value.c_str(), static_cast<gint>(value.size()));
            },
            [](GtkClipboard*, gpointer data) { delete static_cast<ClipboardOffer*>(data); }, data);
        if (!owned) {
            // GTK ignores both callbacks when the offer is refused, so nothing else would free the
            // data.
            delete data;
            return false;
        }
        // No list means every form: a clipboard manager may keep the text after the program ends.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        return true;
    }

    std::optional<std::string> ClipboardText() override {
        // GTK runs the main loop while it waits for the owner's answer, so posted tasks, timers
        // and events can run inside this call. Null means that there was no text to get.
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!text) {
            return std::nullopt;
        }
        std::string value(text);
        g_free(text);
        return value;
    }

    // Root window coordinates, the same system that ShowMenu's `at` and MouseEvent's `screen` use.
    Point CursorPosition() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return Point{x, y};
    }

    // Gives the work area of the primary monitor, without panels and docks: a 1920x1080 monitor
    // with a 40-pixel panel along the bottom gives 1920x1040. Without a primary monitor the first
    // one counts, and with none at all 1024x768 is returned.
    Size ScreenSize() override {
        GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
        if (!monitor) {
            monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
        }
        GdkRectangle area{0, 0, 1024, 768};
        if (monitor) {
            gdk_monitor_get_workarea(monitor, &area);
        }
        return Size{area.width, area.height};
    }

    std::uint64_t AddMouseFilter(std::function<void(const MouseEvent&)> filter) override {
        // Ids start at 1 and are not reused, so an old id cannot remove a newer filter.
        const auto id = next_filter_++;
        filters_[id] = std::move(filter);
        return id;
    }
    void RemoveMouseFilter(std::uint64_t id) override { filters_.erase(id); }

    bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) override {
        // The arrays point into the caller's strings, which outlive the call, and end in null as
        // the C interface demands. `argv` needs at least the program's name.
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        pid_t pid = 0;
        // The result is an error number, zero for success. The program is looked up on this
        // process's PATH, not on one given in `env`.
        if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
            return false;
        }
        // Reaped off the main thread; xdg-open returns once the browser is asked.
        std::thread([pid] {
            int status = 0;
            // Without the wait the ended child would stay a zombie while this program runs; its
            // exit status is dropped.
            waitpid(pid, &status, 0);
        }).detach();
        return true;
    }

private:
    // Every GDK event passes through here, and filters see a button release before the widget
    // under it does.
    static void OnEvent(GdkEvent* event, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        if (event->type == GDK_BUTTON_RELEASE && !self->filters_.empty()) {
            const auto* button = reinterpret_cast<GdkEventButton*>(event);
            // Any button other than the third, the middle one included, is reported as left.
            MouseEvent mouse{button->button == 3 ? MouseButtonUp::kRight : MouseButtonUp::kLeft,
                             Point{static_cast<int>(button->x_root), static_cast<int>(button->y_root)}};
            // Filters run from a copy, so they may add or remove filters meanwhile. The lookup
            // skips one removed earlier in this pass; one added now is first called at the next
            // release.
            auto filters = self->filters_;
            for (auto& [id, filter] : filters) {
                if (self->filters_.count(id)) filter(mouse);
            }
        }
        // Reached for each event whatever the filters did; without it GTK would get no input or
        // redraws.
        gtk_main_do_event(event);
    }

    std::uint64_t next_filter_ = 1;
    std::map<std::uint64_t, std::function<void(const MouseEvent&)>> filters_;
};

}  // namespace

// Call it on the main thread before other GTK use; without a display it returns null and sets
// `error`, and the caller can go on without a backend.
std::shared_ptr<Backend> MakeGtkBackend(std::string& error) {
    if (!gtk_init_check(nullptr, nullptr)) {
        error = "cannot open the display";
        return nullptr;
    }
    // Pango reads the fonts, and matches each new font and language, on a
    // thread of its own, and ends the process when the system refuses it
    // one. Latin and Chinese text in the default font, measured now, need no
    // such thread later: the start's error box, shown when the system
    // refuses the wizard a thread, has no other.
    GtkWidget* label = g_object_ref_sink(gtk_label_new(nullptr));
    PangoLayout* layout = gtk_widget_create_pango_layout(label, "Aa 提示");
    int width = 0;
    int height = 0;
    // Pango does the layout only when a result is asked for, so this call is what loads the fonts;
    // the numbers themselves are not used.
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    g_object_unref(label);
    // Made after gtk_init_check, which installs GTK's own event handler and would otherwise
    // replace the one set in the constructor.
    return std::make_shared<GtkBackend>();
}

}  // namespace taliq::ui
