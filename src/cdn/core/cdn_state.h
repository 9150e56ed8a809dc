#pragma once

// The library's process-wide state, shared by its layers. Flags are atomic
// (read on the library's threads); the CDN information slots are copied whole
// under a lock, so a task never sees a slot half replaced.

#include <cstdint>
#include <string>

#include "cdn/core/cdn_info.h"

namespace pbc::cdn {

constexpr size_t kMaxRootLength = 255;
constexpr int kCdnInfoSlots = 4;

bool isInited();
void setInited(bool inited);

// True from process start until init; set again by uninit.
bool isStopping();
void setStopping(bool stopping);

std::string rootFolder();
// Keeps at most 255 characters.
void setRootFolder(const std::string& root);

// Slots 1 to 4; any other number reads as an empty record and is not written.
CdnInfo getCdnInfo(int slot);
void setCdnInfo(int slot, const CdnInfo& info);
// The slot a task of this file type copies from.
int cdnInfoSlotForFileType(int32_t fileType);

}  // namespace pbc::cdn
