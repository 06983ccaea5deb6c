// Owners for cJSON trees and the texts cJSON prints, for the programs that link cJSON.
#pragma once

#include <cjson/cJSON.h>

#include "c_handle.h"

namespace node {

using CJsonPtr = CHandle<cJSON, cJSON_Delete>;
using CJsonTextPtr = CHandle<char, cJSON_free>;

}  // namespace node
