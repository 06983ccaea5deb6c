/*
 * Defines the one process-wide Settings object that the header declares.
 */
#include "settings.h"

namespace qvo {
Settings settings;
}
