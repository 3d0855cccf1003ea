#pragma once

#include "kavriserver/platform/kdrv_records.h"

namespace kavri {

// Reads the PDO name of the disk whose interface path stands at `path` of the record
// (UTF-8, NUL-terminated inside the field) into `pdo_name` (UTF-16, zero filled).
// 0; -2 when the disk's interface cannot be opened; -22 when the path does not end inside
// its field, the device or its PDO name cannot be read, or the name leaves no room for its
// terminator in the field. Every failure is logged, with the Windows error where there is
// one.
int get_pdo_name(KAVRI_BLK_CREATE_PARAM* param);

}  // namespace kavri
