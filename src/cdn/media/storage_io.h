#pragma once

// File operations of the media contexts on plain descriptors. Paths are UTF-8.
// Nothing throws; failures are logged with the tag "CStorageIO" and returned.
// Files are opened without following a symbolic link in the last component.

#include <cstdint>
#include <string>

namespace CStorageIO {

// An existing file for reading (tried twice); -1 when it cannot be opened.
int openForRead(const std::string& path);
// Reading and writing, created (with `mode`) when missing; -1 on failure.
int openOrCreateFile(const std::string& path, int mode = 0600);
// Created or truncated for reading and writing; missing parent folders are
// made first (0700). -1 on failure.
int createFile(const std::string& path, int mode = 0600);
bool exists(const std::string& path);
// Reads up to `length` bytes at `offset`; `length` becomes the count read. 0 or -1.
int readFile(int fd, int64_t offset, void* buffer, int64_t& length);
// Writes `length` bytes at `offset`; `length` becomes the count written. 0 or -1
// (a short write is a failure).
int writeFile(int fd, int64_t offset, const void* buffer, int64_t& length);
int deleteFile(const std::string& path);
// Replaces the target. 0 or -1.
int moveFile(const std::string& from, const std::string& to);
// The length of a regular file; 0 when it cannot be read (or is not a regular file).
int64_t getFileLength(const std::string& path);
// One folder level (0700); an empty path does nothing. 0 or -1 (an existing folder is 0).
int createFolder(const std::string& path);
void closeFile(int& fd);
// The system error of the last failed operation on this thread.
int lastError();

}  // namespace CStorageIO
