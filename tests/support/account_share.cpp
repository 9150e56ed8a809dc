#include "support/account_share.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>

namespace taliq::test {
namespace {

constexpr const char* kShareVariable = "TALIQ_TEST_ACCOUNT_SHARE";

}  // namespace

void CopyReadableByEveryAccount(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    const auto copy_one = [](const fs::path& source, const fs::path& target) {
        if (fs::is_directory(source)) {
            fs::create_directory(target);
            ::chmod(target.c_str(), 0755);
        } else {
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
            const bool runnable = (fs::status(source).permissions() & fs::perms::owner_exec) != fs::perms::none;
            ::chmod(target.c_str(), runnable ? 0755 : 0644);
        }
    };
    copy_one(from, to);
    if (fs::is_directory(from)) {
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            copy_one(entry.path(), to / fs::relative(entry.path(), from));
        }
    }
}

AccountShare::AccountShare(const std::vector<std::filesystem::path>& readable) {
    if (const char* given = std::getenv(kShareVariable)) {
        path_ = given;
        return;
    }
    char pattern[] = "/tmp/ktq-share-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    owned_ = true;
    ::chmod(path_.c_str(), 0755);
    for (const auto& from : readable) {
        CopyReadableByEveryAccount(from, path_ / from.filename());
    }
    std::filesystem::create_directory(writable());
    ::chmod(writable().c_str(), 0777);
    ::setenv(kShareVariable, path_.c_str(), 1);
}

AccountShare::~AccountShare() {
    if (owned_) {
        ::unsetenv(kShareVariable);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

}  // namespace taliq::test
