/*
 * Supplies the installation's client key from its file, or makes and stores a new one.
 * GetClientKey drives the rest: ReadClientKeyFile loads the text, and when that gives no key,
 * MakeClientKey supplies one and WriteClientKeyFile saves it. Whether the save failed is
 * remembered until the next call.
 */
#include "plugin/config/client_key.h"

#include <openssl/rand.h>

#include <system_error>

#include "common/base/log/log.h"
#include "platform/temp_file/temp_file.h"
#include "service/config/config_manager.h"

namespace taliq {
namespace {

constexpr const char* kKeyPrefix = "client_key:";
// A client key file is one short line; anything larger is not one.
constexpr std::uintmax_t kMaxClientKeyFile = 64 * 1024;

}  // namespace

KELTOClientKey::KELTOClientKey(std::filesystem::path config_dir)
    : config_dir_(std::move(config_dir)) {}

std::filesystem::path KELTOClientKey::file_path() const {
    return config_dir_ / logic::kClientKeyFileName;
}

// Two cases lead to a new key: a file that cannot be read, and one that can be read but yields no
// key. The clear at the start matters because ReadClientKeyFile leaves key untouched in the second
// case.
int KELTOClientKey::GetClientKey(std::string& key) {
    key.clear();
    write_failed_ = false;
    if (ReadClientKeyFile(file_path(), key) != 0 || key.empty()) {
        key = MakeClientKey();
        // An empty key means the random source failed; the short-circuit then keeps it from being
        // written.
        write_failed_ = key.empty() || WriteClientKeyFile(file_path(), key) != 0;
    }
    last_key_ = key;
    return 0;
}

int ReadClientKeyFile(const std::filesystem::path& file, std::string& key) {
    std::string content;
    std::error_code error;
    if (!platform::ReadSmallFile(file, kMaxClientKeyFile, content, error)) {
        base::LogRecord() << "Open keltoclient.ini failed.";
        return -1;
    }
    if (auto found = logic::ClientKeyFromText(content)) {
        key = std::move(*found);
    }
    return 0;
}

int WriteClientKeyFile(const std::filesystem::path& file, const std::string& key) {
    std::error_code error;
    platform::CreatePrivateFolders(file.parent_path(), error);
    // Whatever the file held may be the only copy of an installation's key in
    // a form this reader did not understand: keep it.
    if (std::filesystem::file_size(file, error) > 0 && !error) {
        // For a missing file file_size returns the largest uintmax_t value and sets error, so
        // testing error is what keeps a first save out of this branch.
        if (platform::MoveAside(file, ".bak", error).empty()) {
            base::LogRecord() << "Open keltoclient.ini failed. Keep the old file failed. Error: "
                              << error.value() << ".";
            return -1;
        }
    }
    const std::string content = std::string(kKeyPrefix) + key + "\n";
    auto temp = file;
    temp += ".saving";
    if (!platform::WritePrivateFile(file, temp, content, error)) {
        base::LogRecord() << "Open keltoclient.ini failed. Error: " << error.value() << ".";
        // The log line comes first because remove overwrites error.
        std::filesystem::remove(temp, error);
        return -1;
    }
    return 0;
}

std::string MakeClientKey() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return {};
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        // High half first: the byte 0x3c gives '3' and then 'c'.
        key.push_back(kDigits[b >> 4]);
        key.push_back(kDigits[b & 0xF]);
    }
    return key;
}

}  // namespace taliq
