#include "service/file/cdn/image_library.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

#include "common/base/log/log.h"

namespace taliq::logic {

namespace {

struct Slot {
    std::once_flag once;
    ImageLibrary library;
    ImageLibraryLoad load;
};

std::string DlFailure() {
    const char* detail = dlerror();
    return detail ? detail : "unknown error";
}

// Opens, resolves and starts; the failure text when any step fails.
std::string Open(const std::string& soname, ImageLibrary& library) {
    // RTLD_LOCAL: the library's symbols (and GLib's) stay out of the
    // process's global scope, where they could only clash.
    void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        return "cannot open " + soname + ": " + DlFailure();
    }
    std::string missing;
    // GLib's functions come through libvips's own dependencies.
#define TALIQ_IMAGE_LIBRARY_RESOLVE(name)                                          \
    library.name = reinterpret_cast<decltype(library.name)>(dlsym(handle, #name)); \
    if (!library.name) {                                                           \
        missing += std::string(missing.empty() ? "" : ", ") + #name;               \
    }
    TALIQ_IMAGE_LIBRARY_FUNCTIONS(TALIQ_IMAGE_LIBRARY_RESOLVE)
#undef TALIQ_IMAGE_LIBRARY_RESOLVE
    // The handle stays open even on failure: a library that was mapped with
    // its dependencies is not worth the risk of unloading GLib.
    if (!missing.empty()) {
        return soname + " lacks " + missing;
    }
    // The soname fixes the ABI; a library installed under a wrong name would
    // still be caught here.
    const int abi = library.vips_version(3) - library.vips_version(5);
    if (abi != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
        return soname + " has ABI " + std::to_string(abi) + ", not " +
               std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
    }
    if (library.vips_init("KeltoTaliqService") != 0) {
        std::string failure = soname + " did not start";
        char* detail = library.vips_error_buffer_copy();
        if (detail && *detail) {
            failure += std::string(": ") + detail;
        }
        library.g_free(detail);
        return failure;
    }
    // Loaders built on large outside libraries (ImageMagick, PDF, ...) are
    // not fit for files others sent.
    library.vips_block_untrusted_set(TRUE);
    // Every thumbnail has a name of its own; a cached image could only hold
    // files open.
    library.vips_cache_set_max(0);
    return {};
}

}  // namespace

std::string DefaultImageLibrarySoname() {
    return "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
}

const ImageLibraryLoad& LoadImageLibrary(const std::string& soname) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Slot>> slots;
    const std::string name = soname.empty() ? DefaultImageLibrarySoname() : soname;
    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::unique_ptr<Slot>& entry = slots[name];
        if (!entry) {
            entry = std::make_unique<Slot>();
        }
        slot = entry.get();
    }
    std::call_once(slot->once, [&] {
        slot->load.failure = Open(name, slot->library);
        if (slot->load.failure.empty()) {
            slot->load.library = &slot->library;
            base::LogRecord() << "[Thumbnail] Image library " << name << " loaded.";
        } else {
            base::LogRecord() << "[Thumbnail] Image library unavailable, images go without "
                                 "thumbnails: "
                              << slot->load.failure << ".";
        }
    });
    return slot->load;
}

}  // namespace taliq::logic
