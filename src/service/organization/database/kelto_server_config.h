#pragma once

// The KELTO server's main configuration file, "<install>/Config/keltoserver.xml",
// as the database connection reads it: plain text, no XML parser.

#include <filesystem>
#include <string>

namespace taliq::storage {

// Where the KELTO installation and our temporary files are. Empty members
// mean the installed defaults: the registry's INSTALLDIR and <root>/temp.
struct KeltoServerLocation {
    std::filesystem::path install_dir;
    std::filesystem::path temp_dir;

    std::filesystem::path InstallDir() const;
    std::filesystem::path TempDir() const;
    std::filesystem::path ConfigFile() const;
};

// The connection-string attribute of the element `tag` ("DBServer" for the
// organisation), read from a private temporary copy of the configuration file
// that is removed afterwards, with its first ".." replaced by the install
// folder. Empty, and the cause logged, on any failure.
std::string GetKeltoServerConnectionString(const std::string& tag,
                                           const KeltoServerLocation& location = {});

// The "DBConnstring" (preferred) or "DBConnString" attribute of the first
// element that starts with "<" + tag in the file at `path`, unchanged. Empty,
// and the cause logged, when there is none.
std::string ReadKeltoServerConfigAttribute(const std::string& tag,
                                           const std::filesystem::path& path);

// The database file a connection string names: the text after "DBQ=" up to
// the next ';' or the end; empty without "DBQ=".
std::string DatabaseFilePath(const std::string& connection_string);

}  // namespace taliq::storage
