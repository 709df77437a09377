#include "platform/FileNames.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// As many links as the system itself follows in one name.
constexpr int MaxLinks = 40;

std::string BaseOf(const std::string &Path) { return Path.substr(Path.find_last_of('/') + 1); }

std::string Join(const std::string &Folder, const std::string &Name)
{
  return Folder == "/" ? Folder + Name : Folder + "/" + Name;
}

// FNV-1a: the same mark for the same name in every copy of the program.
std::string MarkOf(std::string_view Text)
{
  std::uint64_t Hash = 14695981039346656037ULL;
  for (const char C : Text)
    Hash = (Hash ^ static_cast<unsigned char>(C)) * 1099511628211ULL;
  static constexpr char Digits[] = "0123456789abcdef";
  std::string Mark = "~";
  for (int Shift = 60; Shift >= 0; Shift -= 4)
    Mark += Digits[(Hash >> Shift) & 0xF];
  return Mark;
}

// The target of the link Path as a name: relative targets start in the
// link's folder. Empty, with errno set, when it cannot be read.
std::string LinkTarget(const std::string &Path)
{
  char Target[PATH_MAX];
  const ssize_t Size = ::readlink(Path.c_str(), Target, sizeof Target);
  if (Size < 0)
    return {};
  if (static_cast<std::size_t>(Size) == sizeof Target) {
    errno = ENAMETOOLONG;
    return {};
  }
  const std::string Text(Target, static_cast<std::size_t>(Size));
  return Text.front() == '/' ? Text : Join(FolderOf(Path), Text);
}

} // namespace

std::string FolderOf(const std::string &Path)
{
  const std::size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
}

int ResolveFileName(const std::string &Name, std::string &Resolved)
{
  std::string Path = Name;
  for (int Links = 0; Links <= MaxLinks; ++Links) {
    char Buffer[PATH_MAX];
    if (::realpath(Path.c_str(), Buffer)) {
      Resolved = Buffer;
      return 0;
    }
    if (errno != ENOENT)
      return errno;
    // The name itself is missing, or it is a link to a missing file.
    struct stat Status {};
    if (::lstat(Path.c_str(), &Status) != 0) {
      if (errno != ENOENT)
        return errno;
      const std::string Base = BaseOf(Path);
      if (Base.empty() || Base == "." || Base == "..")
        return ENOENT;
      if (!::realpath(FolderOf(Path).c_str(), Buffer))
        return errno;
      Resolved = Join(Buffer, Base);
      return 0;
    }
    if (!S_ISLNK(Status.st_mode))
      return ENOENT;
    Path = LinkTarget(Path);
    if (Path.empty())
      return errno;
  }
  return ELOOP;
}

std::string SiblingName(std::string_view Base, std::string_view Suffix, std::size_t Limit)
{
  if (Base.size() + Suffix.size() <= Limit)
    return std::string(Base).append(Suffix);
  const std::string Mark = MarkOf(Base);
  const std::size_t Room = Mark.size() + Suffix.size();
  const std::size_t Kept = Limit > Room ? Limit - Room : 0;
  return std::string(Base.substr(0, Kept)).append(Mark).append(Suffix);
}

std::string SiblingPath(const std::string &Path, std::string_view Suffix)
{
  const std::string Folder = FolderOf(Path);
  const long Limit = ::pathconf(Folder.c_str(), _PC_NAME_MAX);
  const std::string Name =
      SiblingName(BaseOf(Path), Suffix, Limit > 0 ? static_cast<std::size_t>(Limit) : NAME_MAX);
  return Path.find('/') == std::string::npos ? Name : Join(Folder, Name);
}

} // namespace platform
