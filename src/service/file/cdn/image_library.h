#pragma once

// libvips (and with it GLib and the image decoders) opened when the first
// thumbnail is made, not linked: a service that never sends a picture maps
// none of it. The Debian library is opened by its soname, the few functions
// the thumbnailer calls are resolved by name, and the library is started once
// (untrusted loaders blocked, no operation cache).
//
// Any thread may call LoadImageLibrary. The first call for a soname opens and
// starts it; calls at the same time wait for that one, and every later call
// gets its result. A library or function that is missing is logged once (per
// soname) and every call then returns that failure. An opened library stays
// open for the life of the process: GLib cannot be unloaded.
//
// Only the declarations of <vips/vips.h> are used here (the types, enums and
// the functions' signatures); nothing links against the library, so a direct
// call that bypasses this table fails to link the service.

#include <vips/vips.h>

#include <string>

namespace taliq::logic {

// Every function the thumbnailer calls, by its own name.
#define TALIQ_IMAGE_LIBRARY_FUNCTIONS(X) \
    X(vips_version)                      \
    X(vips_init)                         \
    X(vips_block_untrusted_set)          \
    X(vips_cache_set_max)                \
    X(vips_error_buffer_copy)            \
    X(g_free)                            \
    X(g_object_unref)                    \
    X(vips_image_new_from_file)          \
    X(vips_image_get_width)              \
    X(vips_image_get_height)             \
    X(vips_image_hasalpha)               \
    X(vips_foreign_find_load)            \
    X(vips_extract_area)                 \
    X(vips_colourspace)                  \
    X(vips_array_double_newv)            \
    X(vips_area_unref)                   \
    X(vips_flatten)                      \
    X(vips_cast_uchar)                   \
    X(vips_resize)                       \
    X(vips_gravity)                      \
    X(vips_jpegsave)

struct ImageLibrary {
#define TALIQ_IMAGE_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
    TALIQ_IMAGE_LIBRARY_FUNCTIONS(TALIQ_IMAGE_LIBRARY_POINTER)
#undef TALIQ_IMAGE_LIBRARY_POINTER
};

struct ImageLibraryLoad {
    // Null when the library could not be opened or started.
    const ImageLibrary* library = nullptr;
    // Why not, for the thumbnail's failure line.
    std::string failure;
};

// The soname of the libvips ABI these sources were built against
// ("libvips.so.42").
std::string DefaultImageLibrarySoname();

// Opens and starts the library `soname` (empty: the default) on the first
// call, and returns the same result for the life of the process.
const ImageLibraryLoad& LoadImageLibrary(const std::string& soname = {});

}  // namespace taliq::logic
