#pragma once
// Moved into the core library, which reads strict JSON files too.
#include "core/strict-json.h"
