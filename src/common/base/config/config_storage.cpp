#include "common/base/config/config_storage.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <sstream>

#include "common/base/log/log.h"
#include "platform/named_mutex/named_mutex.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::base {

namespace {

constexpr const char* kMutexPrefix = "Global\\Corvane.KeltoTaliqPlugin.Config_";
constexpr const char* kSavingSuffix = ".saving";

using Tree = boost::property_tree::ptree;

// False when the file is missing, unreadable or not valid JSON.
bool ReadTree(const std::filesystem::path& path, Tree& tree) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    try {
        Tree read;
        boost::property_tree::read_json(in, read);
        tree.swap(read);
        return true;
    } catch (const boost::property_tree::ptree_error&) {
        return false;
    }
}

// Holds the file's lock for a scope. Without a lock (it could not be made) the
// store works on without exclusion.
class Guard {
public:
    explicit Guard(platform::NamedMutex& mutex) : mutex_(mutex), locked_(mutex.Lock()) {}
    ~Guard() {
        if (locked_) {
            mutex_.Unlock();
        }
    }

private:
    platform::NamedMutex& mutex_;
    bool locked_;
};

}  // namespace

struct ConfigStorage::State {
    explicit State(const std::string& name) : mutex(name) {}
    platform::NamedMutex mutex;
    Tree tree;
};

std::string ConfigStorage::MutexName(const std::filesystem::path& path) {
    return kMutexPrefix + path.filename().string();
}

ConfigStorage::ConfigStorage(const std::filesystem::path& path)
    : path_(path), state_(std::make_unique<State>(MutexName(path))) {
    if (!state_->mutex.valid()) {
        LogRecord() << "Create mutex for config storage failed. Error: "
                    << state_->mutex.error().value() << ".";
    }
    Load();
}

ConfigStorage::~ConfigStorage() = default;

void ConfigStorage::Load() {
    Guard guard(state_->mutex);
    if (!ReadTree(path_, state_->tree)) {
        state_->tree.clear();
        state_->tree.data().clear();
    }
}

std::string ConfigStorage::Get(const std::string& path) {
    Guard guard(state_->mutex);
    const auto node = state_->tree.get_child_optional(Tree::path_type(path, '.'));
    return node ? node->data() : std::string();
}

void ConfigStorage::Set(const std::string& path, const std::string& value) {
    Guard guard(state_->mutex);
    // Start from what is on disk now, so that keys the other program stored
    // since our last read survive. An unreadable file leaves what we hold.
    ReadTree(path_, state_->tree);
    state_->tree.put(Tree::path_type(path, '.'), value);
    Save();
}

bool ConfigStorage::Save() {
    std::ostringstream text;
    try {
        boost::property_tree::write_json(text, state_->tree, true);
    } catch (const boost::property_tree::ptree_error& error) {
        LogRecord() << "Save config file failed: " << path_.string() << ". Error: " << error.what()
                    << ".";
        return false;
    }
    std::error_code error;
    auto saving = path_;
    saving += kSavingSuffix;
    if (!platform::CreatePrivateFolders(path_.parent_path(), error) ||
        !platform::WritePrivateFile(path_, saving, text.str(), error)) {
        LogRecord() << "Save config file failed: " << path_.string() << ". Error: " << error.value()
                    << ".";
        return false;
    }
    return true;
}

}  // namespace taliq::base
