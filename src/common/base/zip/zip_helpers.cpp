#include "common/base/zip/zip_helpers.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <system_error>

namespace taliq::base {

namespace {

namespace fs = std::filesystem;

// Entries of 4 GiB and more need ZIP64 records, or their sizes would wrap.
constexpr std::uintmax_t kZip64Threshold = 0xFFFFFFFFu;

// General purpose flag bit 11: the entry's name is UTF-8. Without it readers
// take a non-ASCII name for their own legacy code page.
constexpr uLong kUtf8NameFlag = 1u << 11;
// "Made by" NTFS, zip 2.0: Info-ZIP's unzip reads names from an MS-DOS host
// (minizip's default, 0) in the DOS code page even when the flag is set.
constexpr uLong kMadeByNtfs = (11u << 8) | 20u;

int OpenEntry(zipFile archive, const std::string& name, std::uintmax_t size) {
    zip_fileinfo info{};  // no time stamp, no attributes
    bool ascii = true;
    for (const char c : name) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    return zipOpenNewFileInZip4_64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   Z_DEFLATED, kZipCompressionLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, ascii ? 0 : kMadeByNtfs,
                                   ascii ? 0 : kUtf8NameFlag,
                                   size >= kZip64Threshold ? 1 : 0);
}

std::uintmax_t SizeOf(const fs::path& path) {
    std::error_code error;
    auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

bool AddFileToZip(const fs::path& file, zipFile archive) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    if (OpenEntry(archive, file.filename().string(), SizeOf(file)) != ZIP_OK) {
        return false;
    }
    bool result = true;
    auto buffer = AllocateZeroedBuffer(kZipChunkSize);
    char* bytes = reinterpret_cast<char*>(buffer.get());
    while (in) {
        in.read(bytes, kZipChunkSize);
        auto got = in.gcount();
        if (got > 0 && zipWriteInFileInZip(archive, bytes, static_cast<unsigned>(got)) != ZIP_OK) {
            result = false;
            break;
        }
    }
    if (in.bad()) {
        result = false;
    }
    in.close();
    if (zipCloseFileInZip(archive) != ZIP_OK) {
        result = false;
    }
    return result;
}

// Writes one entry; `source` empty gives an empty entry (a folder's). Returns
// the library's result of closing the entry; `complete` tells whether the
// source's content went in whole.
int AddZipEntry(zipFile archive, const std::string& name, const std::string& source,
                bool& complete) {
    complete = source.empty();
    OpenEntry(archive, name, source.empty() ? 0 : SizeOf(source));
    if (!source.empty()) {
        if (std::FILE* file = std::fopen(source.c_str(), "rb")) {
            auto buffer = AllocateZeroedBuffer(kZipChunkSize);
            bool written = true;
            for (;;) {
                std::size_t got = std::fread(buffer.get(), 1, kZipChunkSize, file);
                if (got > 0 && zipWriteInFileInZip(archive, buffer.get(),
                                                   static_cast<unsigned>(got)) != ZIP_OK) {
                    written = false;
                    break;
                }
                if (got < kZipChunkSize) {
                    break;
                }
            }
            complete = written && std::ferror(file) == 0;
            std::fclose(file);
        }
    }
    return zipCloseFileInZip(archive);
}

// Symbolic links are neither followed nor stored, and only folders and regular
// files are taken (reading a FIFO would block the walk).
bool AddFolderToZip(zipFile archive, const fs::path& folder, const std::string& prefix) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        return false;
    }
    bool result = true;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            return false;
        }
        const auto& entry = *it;
        const auto status = entry.symlink_status(error);
        if (error) {
            result = false;  // this entry is skipped, the walk goes on
            continue;
        }
        const std::string name = prefix + entry.path().filename().string();
        bool complete = false;
        if (fs::is_directory(status)) {
            if (AddZipEntry(archive, name + "/", "", complete) != ZIP_OK) {
                result = false;
            }
            if (!AddFolderToZip(archive, entry.path(), name + "/")) {
                result = false;
            }
        } else if (fs::is_regular_file(status)) {
            if (AddZipEntry(archive, name, entry.path().string(), complete) != ZIP_OK ||
                !complete) {
                result = false;
            }
        }
    }
    return !error && result;
}

// Archives carry dumps and log bundles: owner-only, like the files they hold.
// The file is made (or emptied) and closed down before any content goes in.
zipFile CreateArchive(const fs::path& path) {
    {
        std::ofstream create(path, std::ios::binary | std::ios::trunc);
        if (!create) {
            return nullptr;
        }
    }
    std::error_code error;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    error);
    if (error) {
        return nullptr;
    }
    return zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
}

}  // namespace

std::unique_ptr<std::uint8_t[]> AllocateZeroedBuffer(std::size_t length) {
    return std::make_unique<std::uint8_t[]>(length);
}

bool PathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool IsDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool CompressFile(const fs::path& file, const fs::path& archive) {
    zipFile zip = CreateArchive(archive);
    if (zip == nullptr) {
        return false;
    }
    const bool added = AddFileToZip(file, zip);
    const bool closed = zipClose(zip, nullptr) == ZIP_OK;
    return added && closed;
}

bool CompressPath(const std::string& source, const std::string& archive) {
    zipFile zip = CreateArchive(archive);
    if (zip == nullptr) {
        return false;
    }
    bool result = false;
    if (IsDirectory(source)) {
        result = AddFolderToZip(zip, source, "");
    } else {
        bool complete = false;
        const std::string name = fs::path(source).filename().string();
        result = AddZipEntry(zip, name, source, complete) == ZIP_OK && complete;
    }
    const bool closed = zipClose(zip, nullptr) == ZIP_OK;
    return result && closed;
}

}  // namespace taliq::base
