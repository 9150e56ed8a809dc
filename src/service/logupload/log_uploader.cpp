/*
 * Gathers recent logs and configuration files in a temporary folder, masks secrets in the
 * configuration, zips the folder and posts the archive. Upload checks the source and calls Zip,
 * which runs the three copy steps and the compression in order and stops at the first failure;
 * Post then takes over the archive that Zip left in archivePath. Masking depends on the format: a
 * property tree for the JSON settings, a line filter for StaticConfig and a text scan for the
 * KELTO files. All three ask IsSecretName which names hold a secret.
 */
#include "service/logupload/log_uploader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/base/log/log.h"
#include "common/base/system/folders.h"
#include "common/base/zip/zip_helpers.h"
#include "service/config/config_manager.h"
#include "common/base/log/log_text.h"

namespace taliq::logic {
namespace fs = std::filesystem;

namespace {

// Configuration files bigger than this are not read into the bundle.
constexpr std::uintmax_t kMaxConfigFileSize = 16 * 1024 * 1024;
// KELTO files bigger than this are left out.
constexpr std::size_t kMaxRedactedFileSize = 1024 * 1024;

// kOther also stands for a path that is missing or cannot be examined, so callers need no separate
// existence test.
enum class EntryKind { kFile, kFolder, kOther };

// Never through a symbolic link.
EntryKind KindOf(const fs::path& path, std::int64_t* mtime = nullptr) {
    struct stat info {};
    // On failure *mtime keeps the caller's value.
    if (::lstat(path.c_str(), &info) != 0) {
        return EntryKind::kOther;
    }
    if (mtime != nullptr) {
        *mtime = static_cast<std::int64_t>(info.st_mtime);
    }
    if (S_ISREG(info.st_mode)) {
        return EntryKind::kFile;
    }
    return S_ISDIR(info.st_mode) ? EntryKind::kFolder : EntryKind::kOther;
}

bool ReadSmallFile(const fs::path& path, std::string& content) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // Checked before reading, so an oversized file never reaches memory; content is then left as
    // it was.
    if (error || size > kMaxConfigFileSize) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    content = out.str();
    // Inserting an empty file sets the fail bit on out, not on in, so an empty file counts as
    // read. A file that could not be opened leaves in failed without end-of-file and gives false.
    return static_cast<bool>(in) || in.eof();
}

bool WriteNewFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

bool CopyPlainFile(const fs::path& from, const fs::path& to, fs::copy_options options) {
    std::error_code error;
    fs::copy_file(from, to, options, error);
    return !error;
}

// Local time to the second, with dashes instead of colons so that the text can serve as a file
// name. The name holds a dot, which matters where Zip adds the extension.
std::string BundleName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%d.%H-%M-%S", &local);
    return std::string("KeltoFeedbackLogs_") + text;
}

// Masks lines of the form "key value". Everything behind a secret key goes, however many words it
// has, while the indent stays: for "  AppSecret ab cd" start is 2 and key_end is 11, which gives "
// AppSecret ***". Comment lines and keys with nothing behind them pass unchanged.
std::string RedactStaticConfig(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        const auto key_end = line.find_first_of(" \t", start);
        // The test of start comes first because a blank line has no character at that index.
        if (start != std::string::npos && line[start] != '#' && key_end != std::string::npos &&
            IsSecretName(line.substr(start, key_end - start))) {
            line = line.substr(0, key_end) + " ***";
        }
        out += line + "\n";
    }
    return out;
}

// Values sit in the leaves, so a node with children is entered and each leaf below it is judged by
// its own name. An empty secret stays empty, which shows the reader that it was never set.
void RedactTree(boost::property_tree::ptree& tree) {
    for (auto& [name, child] : tree) {
        if (child.empty()) {
            if (IsSecretName(name) && !child.data().empty()) {
                child.data() = "***";
            }
        } else {
            RedactTree(child);
        }
    }
}

}  // namespace

// Matches by substring, so "DbPassword" and "Access-Token" are secrets, and so is a harmless
// "MaxTokens": a value too many is masked rather than one too few.
bool IsSecretName(std::string name) {
    // Separators do not count: "private_key", "Private Key" and "privateKey"
    // are one name.
    std::string folded;
    // Unsigned, because tolower is undefined for negative values other than EOF, which bytes above
    // 127 can be in a plain char.
    for (unsigned char c : name) {
        if (c != '_' && c != '-' && c != '.' && c != ' ') {
            folded += static_cast<char>(std::tolower(c));
        }
    }
    // Compared with the folded name, so an entry with a capital or a separator would never match.
    static const char* const kPatterns[] = {"sessionkey", "skey",   "clientkey",  "token",
                                            "password",   "passwd", "pwd",        "secret",
                                            "credential", "cookie", "aeskey",     "privatekey"};
    for (const char* pattern : kPatterns) {
        if (folded.find(pattern) != std::string::npos) {
            return true;
        }
    }
    return false;
}

namespace {

// One stretch of a text to be replaced.
struct Replacement {
    // Offsets into the original text, with end exclusive. The text is not edited during the scan,
    // so they stay valid until RedactPasswords builds its output.
    std::size_t begin;
    std::size_t end;
    // Not owned; it has to outlive the list, as the string literals used here do.
    const char* with;
};

// A dot or dash joins, so "db.password" is judged as one name. A colon does not, which is why an
// XML prefix needs its own handling in IsElementName.
bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Only text is folded; word must already be lower case.
bool EqualsNoCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Where a quoted value ends (its closing quote, or the end of the text). A
// backslash escapes the next character only in JSON strings.
std::size_t QuotedEnd(const std::string& text, std::size_t begin, char quote, bool escapes) {
    // For the characters a\"b" from 0 the result is 4 with escapes and 2 without, where the quote
    // behind the backslash already closes the value.
    for (std::size_t at = begin; at < text.size(); ++at) {
        if (escapes && text[at] == '\\') {
            ++at;
        } else if (text[at] == quote) {
            return at;
        }
    }
    return text.size();
}

// Where the JSON object or array opened at `begin` closes, one past it.
std::size_t ContainerEnd(const std::string& text, std::size_t begin) {
    // The bracket at begin raises the depth to 1, and the one that brings it back to 0 ends the
    // container. Strings are skipped whole, so {"a":"}"} ends at 9 and not at the brace inside the
    // string. An unclosed container runs to the end of the text.
    int depth = 0;
    for (std::size_t at = begin; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            at = QuotedEnd(text, at + 1, '"', true);
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return at + 1;
        }
    }
    return text.size();
}

// The name at `begin` opens an element: "<Name" or "<prefix:Name".
bool IsElementName(const std::string& text, std::size_t begin) {
    // A closing tag does not count, since its name follows a slash.
    if (begin > 0 && text[begin - 1] == '<') {
        return true;
    }
    if (begin < 2 || text[begin - 1] != ':') {
        return false;
    }
    // Walks back over the prefix to the '<'. In "<db:Password" the name begins at 4 and the walk
    // stops at 1, right behind the bracket. A YAML "db:password" has no bracket there and is left
    // to the separator rule.
    std::size_t prefix = begin - 1;
    while (prefix > 0 && IsNameChar(text[prefix - 1])) {
        --prefix;
    }
    return prefix > 0 && prefix < begin - 1 && text[prefix - 1] == '<';
}

// True when the nearest '<' before the position has no '>' after it yet.
bool InsideTag(const std::string& text, std::size_t at) {
    const std::size_t open = text.rfind('<', at);
    const std::size_t close = text.rfind('>', at);
    return open != std::string::npos && (close == std::string::npos || close < open);
}

// Every quoted attribute value in [begin, end).
void QuotedValuesIn(const std::string& text, std::size_t begin, std::size_t end,
                    std::vector<Replacement>& out) {
    for (std::size_t at = begin; at < end; ++at) {
        if (text[at] != '=') {
            continue;
        }
        std::size_t value = at + 1;
        while (value < end && IsBlank(text[value])) {
            ++value;
        }
        if (value < end && (text[value] == '"' || text[value] == '\'')) {
            // Cut at end so that a quote left open in the tag cannot draw in the text behind it.
            // Backslashes are plain characters in XML.
            const std::size_t value_end = std::min(QuotedEnd(text, value + 1, text[value], false), end);
            out.push_back({value + 1, value_end, "***"});
            // Goes on behind the value, so an '=' inside it is not taken for another attribute.
            at = value_end;
        }
    }
}

// The "value" attribute of a tag [begin, end) that names a secret in another
// attribute: <add key="DbPassword" value="..."/>. False when it has none.
bool ValueAttributeIn(const std::string& text, std::size_t begin, std::size_t end,
                      std::vector<Replacement>& out) {
    for (std::size_t at = begin; at + 5 <= end; ++at) {
        // Looks for the whole word: "defaultvalue" fails on the character before it, and "values"
        // fails below because no '=' follows the fifth letter.
        if ((at > 0 && IsNameChar(text[at - 1])) ||
            !EqualsNoCase(std::string_view(text).substr(at, 5), "value")) {
            continue;
        }
        std::size_t cursor = at + 5;
        while (cursor < end && IsBlank(text[cursor])) {
            ++cursor;
        }
        if (cursor < end && text[cursor] == '=') {
            // Starts at the '=' and runs to the end of the tag, so quoted attributes after "value"
            // are masked as well.
            QuotedValuesIn(text, cursor, end, out);
            return true;
        }
    }
    return false;
}

// The text of an element whose start tag ends at `tag_end` ('>'), unless it
// is empty or only blanks (false then).
bool ElementText(const std::string& text, std::size_t tag_end, std::vector<Replacement>& out) {
    // Stops at the next tag of any kind, so markup nested in the element is left for the main
    // scan.
    std::size_t value_end = text.find('<', tag_end + 1);
    if (value_end == std::string::npos) {
        value_end = text.size();
    }
    const auto content = std::string_view(text).substr(tag_end + 1, value_end - tag_end - 1);
    if (content.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return false;
    }
    out.push_back({tag_end + 1, value_end, "***"});
    return true;
}

// What follows a secret name [begin, end): a value after '=' or ':' (INI,
// connection strings, XML attributes, JSON, YAML), the attributes and text of
// an element so named, or the value attribute of a tag that names it. Returns
// where the scan goes on.
std::size_t RedactAfterName(const std::string& text, std::size_t begin, std::size_t end,
                            std::vector<Replacement>& out) {
    const std::size_t size = text.size();
    std::size_t cursor = end;
    // A quote right behind the name marks a JSON key or an attribute value. That choice later
    // decides about escapes, containers and where a bare value ends.
    const bool quoted_name = cursor < size && begin > 0 &&
                             (text[cursor] == '"' || text[cursor] == '\'');
    if (quoted_name) {
        ++cursor;
    }
    while (cursor < size && IsBlank(text[cursor])) {
        ++cursor;
    }
    const bool element = IsElementName(text, begin);
    // Behind an element name a colon is no separator: in "<secret:Item>" the name is only the
    // prefix.
    if (cursor < size && (text[cursor] == '=' || (text[cursor] == ':' && !element))) {
        const char separator = text[cursor++];
        while (cursor < size && IsBlank(text[cursor])) {
            ++cursor;
        }
        if (cursor >= size) {
            return cursor;
        }
        const char first = text[cursor];
        if (first == '"' || first == '\'') {
            // A quoted name means JSON, where a backslash escapes. In an INI line such as pwd="a\"
            // the backslash belongs to the value and the quote behind it closes it.
            const std::size_t value_end = QuotedEnd(text, cursor + 1, first, quoted_name);
            out.push_back({cursor + 1, value_end, "***"});
            return value_end;
        }
        if (separator == ':' && quoted_name && (first == '{' || first == '[')) {
            // A JSON object or array under a secret name goes whole.
            const std::size_t value_end = ContainerEnd(text, cursor);
            // The replacement brings its own quotes because the brackets go too; the result is
            // still a JSON value.
            out.push_back({cursor, value_end, "\"***\""});
            return value_end;
        }
        if (separator == '=' && first == '{') {
            // A braced connection-string value may hold ';'.
            const std::size_t close = text.find('}', cursor);
            const std::size_t value_end = close == std::string::npos ? size : close;
            out.push_back({cursor + 1, value_end, "***"});
            return value_end;
        }
        // After '=' a value ends at ';', a quote or an angle bracket, so "Password=ab;Server=x"
        // loses just "ab" and a connection string inside an attribute keeps its closing quote. A
        // bare JSON value ends at a comma or closing bracket. A YAML value takes the rest of the
        // line, since it may contain those characters.
        const char* stops = separator == '=' ? ";\r\n\"'<>" : quoted_name ? ",}]\r\n" : "\r\n";
        std::size_t value_end = text.find_first_of(stops, cursor);
        if (value_end == std::string::npos) {
            value_end = size;
        }
        const std::size_t stop = value_end;
        // Trailing blanks stay outside the mask: "pwd = ab ;" has its value at 6, the stop at 9
        // and the trimmed end at 8, which gives "pwd = *** ;".
        while (value_end > cursor && IsBlank(text[value_end - 1])) {
            --value_end;
        }
        // An empty value gets no mask, so the reader can see that it was empty.
        if (value_end > cursor) {
            out.push_back({cursor, value_end, "***"});
        }
        return stop;
    }
    if (element) {
        const std::size_t tag_end = text.find('>', end);
        if (tag_end == std::string::npos) {
            return end;
        }
        // The secret is the element's text, or, when it has none
        // (<AdminPwd value='...'/>), its attributes.
        if (text[tag_end - 1] == '/' || !ElementText(text, tag_end, out)) {
            QuotedValuesIn(text, end, tag_end, out);
        }
        return tag_end + 1;
    }
    // Here the secret name is itself an attribute's value, so what it labels is looked for in the
    // rest of the tag first and then in the element's text.
    if (quoted_name && InsideTag(text, begin)) {
        // <add key="DbPassword" value="..."/> or <param name="Password">...</param>
        const std::size_t tag_end = text.find('>', cursor);
        if (tag_end == std::string::npos) {
            return end;
        }
        if (!ValueAttributeIn(text, cursor, tag_end, out) && text[tag_end - 1] != '/') {
            ElementText(text, tag_end, out);
        }
        return tag_end + 1;
    }
    // A name with no value behind it, as in running prose: nothing is masked and the scan resumes
    // after it.
    return end;
}

// The body of a PEM private key block.
void PrivateKeyBlocks(const std::string& text, std::vector<Replacement>& out) {
    // The two halves are searched separately so that a word between them, as in "RSA PRIVATE KEY",
    // still matches.
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kKeyLabel = "PRIVATE KEY-----";
    for (std::size_t at = text.find(kBegin); at != std::string::npos;
         at = text.find(kBegin, at + 1)) {
        const std::size_t line_end = std::min(text.find('\n', at), text.size());
        const std::size_t label = text.find(kKeyLabel, at);
        // The label has to be on the BEGIN line; otherwise a certificate block would be paired
        // with a key further down.
        if (label == std::string::npos || label > line_end) {
            continue;
        }
        const std::size_t body = label + kKeyLabel.size();
        const std::size_t body_end = text.find("-----END", body);
        // Both marker lines stay, showing that a key was there. Without an END marker the rest of
        // the text is masked.
        out.push_back({body, body_end == std::string::npos ? text.size() : body_end, "\n***\n"});
    }
}

}  // namespace

// Parses, masks and writes the tree anew, so the layout is not kept and numbers and booleans come
// out as quoted strings. Text that does not parse gives nothing.
std::optional<std::string> RedactJsonSettings(const std::string& json) {
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(json);
        boost::property_tree::read_json(in, tree);
        RedactTree(tree);
        std::ostringstream out;
        boost::property_tree::write_json(out, tree);
        return out.str();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string RedactPasswords(const std::string& text) {
    // One forward scan by name (no regular expression: their backtracking can
    // exhaust the stack on long lines).
    std::vector<Replacement> found;
    // Both passes read the unchanged text and only collect replacements; they are merged below.
    PrivateKeyBlocks(text, found);
    std::vector<Replacement> by_name;
    for (std::size_t at = 0; at < text.size();) {
        // Starts only at the first character of a name, so a scan position in the middle of a word
        // does not judge its tail as a name.
        if (!IsNameChar(text[at]) || (at > 0 && IsNameChar(text[at - 1]))) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && IsNameChar(text[end])) {
            ++end;
        }
        // "private key", written with a blank.
        const std::string_view name = std::string_view(text).substr(at, end - at);
        // Looks at the last seven letters, so "myPrivate key" counts too. The 4 covers the blank
        // and "key", and the final test keeps "private keyboard" out.
        if (name.size() >= 7 && EqualsNoCase(name.substr(name.size() - 7), "private") &&
            end + 4 <= text.size() && text[end] == ' ' &&
            EqualsNoCase(std::string_view(text).substr(end + 1, 3), "key") &&
            (end + 4 == text.size() || !IsNameChar(text[end + 4]))) {
            end += 4;
        }
        if (!IsSecretName(text.substr(at, end - at))) {
            at = end;
            continue;
        }
        // Never less than end, so each round moves forward and the loop finishes.
        at = std::max(RedactAfterName(text, at, end, by_name), end);
    }
    found.insert(found.end(), by_name.begin(), by_name.end());
    // The output is built from left to right, but the two passes deliver their finds separately,
    // so they have to be put in order first.
    std::sort(found.begin(), found.end(),
              [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const Replacement& replacement : found) {
        if (replacement.begin < copied) {
            continue;  // inside one already replaced
        }
        // For "pwd=ab;x" the one find is 4 to 6: "pwd=" is copied, "***" added, copied becomes 6,
        // and the tail ";x" follows after the loop.
        out.append(text, copied, replacement.begin - copied);
        out += replacement.with;
        copied = std::max(replacement.end, replacement.begin);
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// Copies a folder tree but keeps only files close in age to the newest one beside them. Age is
// measured against that file, not the clock, so logs of a service that stopped long ago are still
// collected. Each subfolder has its own newest file, and a folder without files is not created.
bool CopyRecentLogFiles(const fs::path& source, const fs::path& destination) {
    std::vector<std::pair<fs::path, std::int64_t>> files;
    std::int64_t newest = 0;
    std::error_code error;
    fs::directory_iterator it(source, error);
    // Files are only listed here, because the newest time is not known until the whole folder has
    // been read.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::int64_t mtime = 0;
        switch (KindOf(it->path(), &mtime)) {
            case EntryKind::kFile:
                files.emplace_back(it->path(), mtime);
                newest = std::max(newest, mtime);
                break;
            case EntryKind::kFolder:
                if (!CopyRecentLogFiles(it->path(), destination / it->path().filename())) {
                    return false;
                }
                break;
            case EntryKind::kOther:
                break;
        }
    }
    // A failed step also ends the loop, so the error has to be told apart from a normal end.
    if (error) {
        return false;
    }
    if (files.empty()) {
        return true;
    }
    fs::create_directories(destination, error);
    if (error) {
        return false;
    }
    for (const auto& [file, mtime] : files) {
        // The bound is inclusive: with a newest time of 1000 and a window of 100, a file from 900
        // is copied and one from 899 is not. One failed copy gives up the whole bundle.
        if (mtime >= newest - LogUploader::kLogWindowSeconds &&
            !CopyPlainFile(file, destination / file.filename(),
                           fs::copy_options::overwrite_existing)) {
            return false;
        }
    }
    return true;
}

// A missing configuration folder is a failure, while either file may be absent, a link or too big
// and is then just left out.
bool CopyConfigFiles(const fs::path& config_dir, const fs::path& destination) {
    std::error_code error;
    fs::create_directories(destination, error);
    if (error || KindOf(config_dir) != EntryKind::kFolder) {
        return false;
    }
    std::string content;
    const fs::path settings = config_dir / kConfigFileName;
    if (KindOf(settings) == EntryKind::kFile && ReadSmallFile(settings, content)) {
        // A file that does not parse cannot be cleaned, so it stays out.
        if (auto redacted = RedactJsonSettings(content)) {
            if (!WriteNewFile(destination / kConfigFileName, *redacted)) {
                return false;
            }
        }
    }
    const fs::path static_config = config_dir / "StaticConfig";
    if (KindOf(static_config) == EntryKind::kFile && ReadSmallFile(static_config, content)) {
        if (!WriteNewFile(destination / "StaticConfig", RedactStaticConfig(content))) {
            return false;
        }
    }
    return true;
}

// An entry may be a file or a folder; CopyKeltoServerConfig finds out which. The list is static,
// so the returned reference stays valid.
const std::vector<std::string>& LogUploader::KeltoConfigNames() {
    static const std::vector<std::string> kNames = {
        "keltoserver.xml", "keltoserver.ini", "keltoserver.config", "database.xml",
        "dbconfig.xml",    "fileserver.xml",  "fileserver.ini",     "infoserver.xml",
        "license.xml",     "log4cxx.xml",     "serverlist.xml",     "update.xml",
        "webserver.xml",   "AppConfig",       "AppFile",            "Config",
    };
    return kNames;
}

bool CopyKeltoServerConfig(const fs::path& install_dir, const fs::path& destination) {
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) {
        return false;
    }
    // No install folder is not an error: the bundle then holds an empty folder for it.
    if (install_dir.empty()) {
        return true;
    }
    // False means that the copy could not be written, which ends the bundle; a source left out
    // still counts as success.
    auto copy_redacted = [](const fs::path& from, const fs::path& to) {
        std::string content;
        if (!ReadSmallFile(from, content) || content.size() > kMaxRedactedFileSize) {
            return true;  // too big or unreadable: left out
        }
        return WriteNewFile(to, RedactPasswords(content));
    };
    for (const auto& name : LogUploader::KeltoConfigNames()) {
        const fs::path path = install_dir / name;
        switch (KindOf(path)) {
            case EntryKind::kFile:
                if (!copy_redacted(path, destination / name)) {
                    return false;
                }
                break;
            case EntryKind::kFolder: {
                fs::create_directories(destination / name, error);
                if (error) {
                    return false;
                }
                fs::directory_iterator it(path, error);
                // One level deep: folders and links inside the named folder are skipped.
                for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                    if (KindOf(it->path()) == EntryKind::kFile &&
                        !copy_redacted(it->path(), destination / name / it->path().filename())) {
                        return false;
                    }
                }
                if (error) {
                    return false;
                }
                break;
            }
            case EntryKind::kOther:
                break;
        }
    }
    return true;
}

LogUploader::LogUploader(std::shared_ptr<network::Session> session, LogUploaderOptions options)
    : LogCollectionUploader(std::move(session), "[LogUploader] ", ""),
      options_(std::move(options)) {}

// An option left empty falls back on the service's own folder, here and in the two methods below.
fs::path LogUploader::TempDir() const {
    return options_.temp_dir.empty() ? base::GetTempDir() : options_.temp_dir;
}

fs::path LogUploader::ConfigDir() const {
    return options_.config_dir.empty() ? base::GetConfigDir() : options_.config_dir;
}

fs::path LogUploader::InstallDir() const {
    return options_.install_dir.empty() ? base::GetInstallDir() : options_.install_dir;
}

// Each way out ends in Finish or in Post, which leads to Finish, so the owner hears back on
// failure too.
void LogUploader::Upload() {
    base::LogRecord() << "[LogUploader] " << this << " Begin uploading log.";
    std::error_code error;
    if (!fs::exists(sourcePath, error) || error) {
        base::LogRecord() << "[LogUploader] " << this
                          << " Log directory not found. Path: " << base::QuotedPath(sourcePath) << ".";
        Finish(MakeErrorResult(kResultFileNotFound));
        return;
    }
    if (!Zip()) {
        base::LogRecord() << "[LogUploader] " << this << " Zip log file failed.";
        Finish(MakeErrorResult(kResultProcessFailed));
        return;
    }
    // From here the archive belongs to Post and its completion, which delete it.
    Post();
}

bool LogUploader::Zip() {
    std::error_code error;
    const fs::path temp_dir = TempDir();
    fs::create_directories(temp_dir, error);
    const fs::path bundle = temp_dir / BundleName();
    archivePath = bundle;
    // Appended rather than set with replace_extension, which would cut the time off the name at
    // its dot.
    archivePath += ".zip";
    // The chain stops at the first failure, and compression comes last because it needs the
    // complete folder.
    bool made = !error && CopyRecentLogFiles(sourcePath, bundle) &&
                CopyConfigFiles(ConfigDir(), bundle / "Config") &&
                CopyKeltoServerConfig(InstallDir(), bundle / "KELTOServerConfig") &&
                base::CompressPath(bundle.string(), archivePath.string());
    // Nothing of a bundle stays behind, whatever happened.
    fs::remove_all(bundle, error);
    // The error now comes from the removal, so a folder that could not be cleared fails the bundle
    // as well. The archive must also exist as a regular file.
    made = made && !error && KindOf(archivePath) == EntryKind::kFile;
    if (!made) {
        // Clears away a partly written archive; after a failure Post never runs to do it.
        fs::remove(archivePath, error);
    }
    return made;
}

}  // namespace taliq::logic
