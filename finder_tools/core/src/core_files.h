#pragma once
// The file-system services ToolCore builds on, in one place so every operation uses the same
// rules (standardizing, resolving, atomic and no-replace changes).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace finder_tools::detail {

using Path = std::filesystem::path;

enum class UserFolder { desktop, documents, downloads };

Path homeFolder();
std::optional<Path> userFolder(UserFolder kind);
Path applicationSupportFolder();

// Lexical: empty and "." components dropped, ".." resolved, no trailing "/".
Path standardized(std::string_view absolutePath);
// Symbolic links resolved in every component that exists.
Path resolved(const Path& path);

bool exists(const Path& path);             // following links
bool isFolder(const Path& path);           // following links
bool isFolderItself(const Path& path);     // the item itself, links not followed
bool occupied(const Path& path);           // anything at the name, a dangling link included
bool isReadableLink(const Path& path);

// Whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const Path& path);
// Temporary file created 0600 in the same folder, then renamed over path.
void writeAtomically(const Path& path, std::string_view bytes);
// Fails instead of replacing an item at `to`.
void moveNoReplace(const Path& from, const Path& to);

std::string sha256Hex(std::string_view bytes);

}  // namespace finder_tools::detail
