#pragma once

// MakeCgiResult is shared by every subsystem; it lives beside Result.
#include "service/result/cgi_result.h"
