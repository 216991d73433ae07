// The anonymous install id: a random id kept in a small file so that every
// server process of one installation reports the same id.
#pragma once

#include <string>

namespace velk {

// The file named by VELK_INSTALL_ID_FILE when set and not empty (used as
// given), else ~/.velk/.install_id.
std::string install_id_path();

// Reads the id from install_id_path(), or mints and stores a new one when
// the file is missing, unreadable, blank or not UTF-8 text. Never throws
// for a file problem: an id that cannot be stored serves this process only.
std::string resolve_install_id();

}  // namespace velk
