// The endpoint file through which server processes find the daemon: its
// url, token, pid and version. Only the owner may be able to read or change
// it, since it holds the token, so both sides check what they touch.
#pragma once

#include <optional>
#include <string>

#include "core/value.h"

namespace velk {

// The file's text: the four members in order, one per line, indented by two.
std::string endpoint_text(const std::string& url, const std::string& token, long pid,
                          const std::string& version);

// Writes the whole text under a fresh name with mode 0600 and renames it into
// place, so a reader never meets a partial file and no symbolic link at the
// path is followed. Creates missing parent directories. Throws on failure.
void write_endpoint_file(const std::string& path, const std::string& text);

// The record when the file is a regular file owned by this user, not
// writable by group or others, holding a JSON object whose token is a
// non-empty text and whose url is http://127.0.0.1:<port>; else none.
std::optional<Object> read_endpoint_file(const std::string& path);

// Removes the file only while it still names the daemon with this pid and
// token, so an exiting daemon never removes its successor's file.
void remove_endpoint_if_owned(const std::string& path, long pid, const std::string& token);

// Creates dir and its missing ancestors, each 0700; an existing directory is
// fine.
void make_directories(const std::string& dir);

// The directory part of a path ("." for a bare name).
std::string parent_directory(const std::string& path);

}  // namespace velk
