/*
 * Checks an uploaded table file step by step and stops at the first problem, which it names in the
 * result. The raw bytes are checked for a byte-order mark and converted to UTF-8; after that the
 * text is cut into lines and fields. The header is compared last, so a header with the wrong
 * number of fields is reported as a field count.
 */
#include "peers/taliq/organization_file.h"

#include <iconv.h>

#include <cerrno>

namespace taliq::peer {

namespace {

// Keeps empty fields: "a,,b" gives three and an empty line gives one. Quotes have no special
// meaning.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

std::size_t ColumnCount(const char* header) {
    return Split(header).size();
}

}  // namespace

bool DecodeCodePage936(const std::string& bytes, std::string& utf8) {
    iconv_t converter = ::iconv_open("UTF-8", "GBK");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    // A two-byte character becomes at most three bytes of UTF-8, so half as much again is enough:
    // 4 bytes get room for 10. The 4 extra cover the rounding and an empty input.
    utf8.assign(bytes.size() * 3 / 2 + 4, '\0');
    char* input = const_cast<char*>(bytes.data());
    std::size_t input_left = bytes.size();
    char* output = utf8.data();
    std::size_t output_left = utf8.size();
    const bool ok = ::iconv(converter, &input, &input_left, &output, &output_left) !=
                        static_cast<std::size_t>(-1) &&
                    input_left == 0;
    ::iconv_close(converter);
    // `output_left` is the unused tail, which is cut off; on failure the result is emptied.
    utf8.resize(ok ? utf8.size() - output_left : 0);
    return ok;
}

OrganizationFile ParseOrganizationFile(int type, const std::string& bytes) {
    OrganizationFile file;
    const char* header = type == 1 ? kDepartmentFileHeader : kUserFileHeader;
    // Done on the raw bytes because these can also be read as ordinary GBK characters, and the
    // mark would then pass as text.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        file.problem = "byte-order mark";
        return file;
    }
    std::string text;
    if (!DecodeCodePage936(bytes, text)) {
        file.problem = "not code page 936";
        return file;
    }
    if (text.empty() || text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) {
        file.problem = "last line without CR LF";
        return file;
    }
    const std::size_t columns = ColumnCount(header);
    std::size_t start = 0;
    while (start < text.size()) {
        // Always finds a line end, since the text was checked to finish with CR LF.
        std::size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end - start);
        if (line.find_first_of("\r\n") != std::string::npos) {
            file.problem = "a bare CR or LF in line " + std::to_string(file.rows.size() + 1);
            return file;
        }
        file.rows.push_back(Split(line));
        if (file.rows.back().size() != columns) {
            file.problem = "line " + std::to_string(file.rows.size()) + " has " +
                           std::to_string(file.rows.back().size()) + " fields";
            return file;
        }
        start = end + 2;
    }
    if (file.rows.empty() || Split(header) != file.rows.front()) {
        file.problem = "wrong header";
        return file;
    }
    file.ok = true;
    return file;
}

}  // namespace taliq::peer
