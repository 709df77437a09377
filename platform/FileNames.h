#pragma once
// Names of files and of the files the program keeps beside them (a lock
// file, the new copy of a save): the file a name leads to, and a name beside
// it that the file system takes however long the file's own name is.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The folder part of Path: "." when it has none, "/" for a file in the root.
std::string FolderOf(const std::string &Path);

// The full name of the file that Name leads to, links followed, also when
// that file does not exist yet: a missing file, or a link whose target is
// missing, gives the name where the file would be made (a link's target is
// read as text). 0, or the error when even the folder cannot be found.
int ResolveFileName(const std::string &Name, std::string &Resolved);

// Base followed by Suffix where that fits in Limit bytes; otherwise the
// beginning of Base, a mark of the whole of it and Suffix, Limit bytes in
// all, so that one base name always gives the same name and two bases that
// share their beginning give different ones.
std::string SiblingName(std::string_view Base, std::string_view Suffix, std::size_t Limit);

// The name beside Path that SiblingName gives within the limit of Path's
// folder.
std::string SiblingPath(const std::string &Path, std::string_view Suffix);

} // namespace platform
