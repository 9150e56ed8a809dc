#pragma once

// The main window's log channel.

#include "common/base/log/log.h"

namespace taliq::ui {

inline base::LogRecord WindowLog() { return base::LogRecord("AuthorTaliq"); }

}  // namespace taliq::ui
