/*
 * Tests an INI settings reader and writer against real files in a private temporary folder. Reads
 * take a default for anything missing and match section and key names regardless of ASCII case.
 * Writes build a CRLF text that UpdateFile puts on disk. Later tests check what an update refuses,
 * what it leaves behind when it fails, and how it acts through links and in folders with narrowed
 * permissions. The fixture's Put and Get move raw bytes so expectations can be compared byte for
 * byte, and OrdinaryUser drops root for the length of a scope so that folder permissions take
 * effect.
 */
#include "platform/IniFile.h"

#include "OrdinaryUser.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using platform::IniFile;
using platform::IniFileError;

namespace {

// A private directory per test, removed afterwards.
class IniFileTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "inifile-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the writable buffer itself; if it fails, the test stops
    // before FDir is ever set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  // Removes the folder along with everything the test left in it.
  void TearDown() override { std::filesystem::remove_all(FDir); }

  std::string Path(const char *name) const { return (FDir / name).string(); }

  static void Put(const std::string &path, const std::string &bytes)
  {
    // Binary mode writes the text unchanged, so a test's CRLF or lone LF reaches the file exactly
    // as given.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Get(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, not as an error.
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // UpdateFile with file sizes limited to 64 bytes, so that a longer text
  // cannot be written; the error's message, empty when none came.
  static std::string UpdateWithSmallFileSizeLimit(const IniFile &ini)
  {
    rlimit saved{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default a write past RLIMIT_FSIZE raises SIGXFSZ, which ends the process. With the signal
    // ignored, the write just fails, so UpdateFile has a failure to report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered and the hard limit is kept, so the restore below succeeds
    // even without root.
    small.rlim_cur = 64;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
      ini.UpdateFile();
    } catch (const IniFileError &error) {
      message = error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    return message;
  }

  std::filesystem::path FDir;
};

TEST_F(IniFileTest, MissingFileReadsDefaultsAndIsCreatedOnUpdate)
{
  const std::string path = Path("Quorlan2.INI");
  IniFile ini(path);
  EXPECT_EQ(ini.ReadInteger("Main", "Count", 0), 0);
  EXPECT_EQ(ini.ReadInteger("Server", "Port", 9111), 9111);
  EXPECT_EQ(ini.ReadString("Objects(0)", "TCPIP.IP", "127.0.0.1"), "127.0.0.1");
  EXPECT_TRUE(ini.ReadBool("Objects(0)", "Type", true));
  // Reading added nothing: the file written back is empty.
  ini.UpdateFile();
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(Get(path), "");
}

TEST_F(IniFileTest, ReadsLfAndCrLfFilesCaseInsensitivelyAndKeepsBytes)
{
  const std::string cyrillic = "\xD1\xF7\xE5\xF2\xF7\xE8\xEA"; // Счетчик
  const std::string lf =
      "[Main]\nHeight=0x200\nWidth = $10 \n; note\n[Server]\nPort=9200\n[Objects(0)]\nNetAdr=5, 7\n" +
      cyrillic + "=" + cyrillic + "\nType=2\nMaxSpeed=0\nCOM=abc\n";
  std::string crlf;
  for (char c : lf)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const auto &[name, text] : {std::pair{"lf.ini", lf}, std::pair{"crlf.ini", crlf}}) {
    SCOPED_TRACE(name);
    Put(Path(name), text);
    IniFile ini(Path(name));
    // 0x200 is 512 and $10 is 16, so both hex forms are taken. The blanks around "Width = $10 "
    // are trimmed from the key and the value.
    EXPECT_EQ(ini.ReadInteger("MAIN", "height", 0), 512);
    EXPECT_EQ(ini.ReadInteger("main", "WIDTH", 0), 16);
    EXPECT_EQ(ini.ReadInteger("Server", "Port", 9111), 9200);
    // A value with a comma and an inner space comes back whole.
    EXPECT_EQ(ini.ReadString("objects(0)", "netadr", ""), "5, 7");
    // Bytes above ASCII are neither case-folded nor converted.
    EXPECT_EQ(ini.ReadString("Objects(0)", cyrillic, ""), cyrillic);
    // This key differs from the stored one only in its first byte, by 0x20. Getting the default
    // shows that ASCII case folding is not applied to bytes above ASCII.
    EXPECT_EQ(ini.ReadString("Objects(0)", "\xF1\xF7\xE5\xF2\xF7\xE8\xEA", "none"), "none");
    EXPECT_TRUE(ini.ReadBool("Objects(0)", "Type", false));
    EXPECT_FALSE(ini.ReadBool("Objects(0)", "MaxSpeed", true));
    // A value that is no number reads as the default.
    EXPECT_EQ(ini.ReadInteger("Objects(0)", "COM", 1), 1);
    // "abc" is no number, so ReadBool gives back the default it was passed.
    EXPECT_TRUE(ini.ReadBool("Objects(0)", "COM", true));
    // A line starting with a semicolon is a comment, so it never becomes a key.
    EXPECT_EQ(ini.ReadString("Objects(0)", "; note", "x"), "x");
  }
}

TEST_F(IniFileTest, WritesInOrderWithCrLfAndReadsItBack)
{
  const std::string path = Path("settings.ini");
  // The input uses LF line ends; everything written back uses CRLF.
  Put(path, "; kept comment\n[Server]\nPort=9200\n[Objects(0)]\nNetAdr=1\nCOM=4\n");
  {
    IniFile ini(path);
    ini.WriteInteger("Objects(0)", "com", 7); // an existing key keeps its place and spelling
    ini.WriteString("Objects(0)", "TCPIP.IP", "10.0.0.5");
    ini.WriteBool("Objects(0)", "Type", true);
    ini.WriteBool("Objects(0)", "MaxSpeed", false);
    // A section the file lacks is appended at its end, after an empty line.
    ini.WriteInteger("Main", "Column[0]", -150);
    // Each CR and each LF in a value becomes a space, so "5\r\n[Main]" is written as "5  [Main]".
    // A value therefore cannot start new lines, keys or sections.
    ini.WriteString("Main", "Evil", "5\r\n[Main]\r\nCount=999");
    ini.UpdateFile();
  }
  // An empty line comes before each section header unless the header is the first thing in the
  // file (compare the output at 331 and 344).
  EXPECT_EQ(Get(path),
            "; kept comment\r\n"
            "\r\n[Server]\r\nPort=9200\r\n"
            "\r\n[Objects(0)]\r\nNetAdr=1\r\nCOM=7\r\nTCPIP.IP=10.0.0.5\r\nType=1\r\nMaxSpeed=0\r\n"
            "\r\n[Main]\r\nColumn[0]=-150\r\nEvil=5  [Main]  Count=999\r\n");
  IniFile again(path);
  EXPECT_EQ(again.ReadInteger("Main", "Column[0]", 0), -150);
  // Reading 0 here shows that the Count inside the Evil value did not become a key.
  EXPECT_EQ(again.ReadInteger("Main", "Count", 0), 0);
  EXPECT_TRUE(again.ReadBool("Objects(0)", "Type", false));
  EXPECT_EQ(again.ReadString("Objects(0)", "TCPIP.IP", ""), "10.0.0.5");

  // A key containing "=", a section name containing a line break, and an empty key are rejected
  // with std::invalid_argument rather than IniFileError.
  EXPECT_THROW(again.WriteString("Main", "A=B", "x"), std::invalid_argument);
  EXPECT_THROW(again.WriteString("Ma\nin", "A", "x"), std::invalid_argument);
  EXPECT_THROW(again.WriteString("Main", "", "x"), std::invalid_argument);
}

TEST_F(IniFileTest, EraseSectionRemovesAllItsKeysAndARewriteAppendsAnew)
{
  const std::string path = Path("erase.ini");
  Put(path, "[Main]\r\nCount=3\r\n[Objects(0)]\r\nCOM=2\r\nBaudRate=19200\r\n[Objects(1)]\r\nCOM=5\r\n");
  IniFile ini(path);
  // Erasing matches section names regardless of case, and erasing a section that does not exist is
  // no error.
  ini.EraseSection("MAIN");
  ini.EraseSection("Objects(0)");
  ini.EraseSection("Nothing");
  EXPECT_EQ(ini.ReadInteger("Objects(0)", "BaudRate", 9600), 9600);
  // A section that was erased and is then written again is appended at the end, not put back where
  // it stood.
  ini.WriteInteger("Main", "Count", 1);
  ini.WriteInteger("Objects(0)", "COM", 3);
  ini.UpdateFile();
  EXPECT_EQ(Get(path), "[Objects(1)]\r\nCOM=5\r\n\r\n[Main]\r\nCount=1\r\n\r\n[Objects(0)]\r\nCOM=3\r\n");
}

TEST_F(IniFileTest, ByteOrderMarkBeforeTheFirstSectionIsSkippedAndKept)
{
  const std::string path = Path("bom.ini");
  const std::string bom = "\xEF\xBB\xBF";
  Put(path, bom + "[Main]\r\nHeight=5\r\nCount=1\r\n");
  IniFile ini(path);
  EXPECT_EQ(ini.ReadInteger("Main", "Height", 0), 5);
  ini.EraseSection("Main");
  ini.WriteInteger("Main", "Height", 6);
  ini.UpdateFile();
  // The byte order mark is kept at the start. Main is the only section, so it follows the mark
  // with no empty line before it.
  EXPECT_EQ(Get(path), bom + "[Main]\r\nHeight=6\r\n");
}

// What a file says (its sections, keys and values as read) is what the file
// written back says, however odd the file.
TEST_F(IniFileTest, OddFilesSayTheSameAfterAWriteBack)
{
  const std::string bom = "\xEF\xBB\xBF";
  // Lists every section|key|value in reading order; two files say the same thing when these lists
  // are equal.
  const auto said = [](const IniFile &ini) {
    std::vector<std::string> items;
    for (const std::string &section : ini.ReadSections())
      for (const std::string &key : ini.ReadSection(section))
        items.push_back(section + "|" + key + "|" + ini.ReadString(section, key, "-"));
    return items;
  };
  const std::string files[] = {
      "\r\n" + bom + "[Server]\r\nPort=9112\r\n[Main]\r\nCount=0\r\n", // a mark after an empty line
      "  " + bom + "[Server]\nPort=9112\n",                            // after blanks
      bom + bom + "[Server]\nPort=9112\n",                             // after the file's own
      "\n" + bom + "Count=2\n[Main]\n" + bom + "Count=3\nCount=4\n" + bom + "[Main]\n",
      "[A]\nx=1\n[b]\ny=2\n[a]\nx=3\nz\n[]\n=v\n[x=1]\n[y]=2\n;c=2\n[ B ]\ny=4\n",
      "k=1\r\r\n[S]\rk=2\n v = w \t\n[T]\nk\t=\t\xFF\n",
  };
  for (const std::string &text : files) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string path = Path("odd.ini");
    Put(path, text);
    const IniFile first(path);
    first.UpdateFile();
    const std::string written = Get(path);
    const IniFile again(path);
    EXPECT_EQ(said(again), said(first));
    EXPECT_EQ(again.ReadInteger("Server", "Port", 9111), first.ReadInteger("Server", "Port", 9111));
    // The text written the first time must come back unchanged when written again: after one
    // write-back the output stays the same.
    again.UpdateFile();
    EXPECT_EQ(Get(path), written);
  }
}

// Neither a file nor a new text larger than the bound is taken; the file
// stays as it was.
TEST_F(IniFileTest, SettingsLargerThanTheBoundAreNeitherReadNorWritten)
{
  const std::string path = Path("large.ini");
  const std::string old = "[Main]\r\nCount=1\r\n";
  // A file of exactly MaxFileSize bytes is read; one byte more throws an error whose message gives
  // the bound as 16 MiB.
  Put(path, old + std::string(IniFile::MaxFileSize - old.size(), '#'));
  EXPECT_NO_THROW(IniFile{path});
  Put(path, old + std::string(IniFile::MaxFileSize + 1 - old.size(), '#'));
  try {
    IniFile ini(path);
    ADD_FAILURE() << "read";
  } catch (const IniFileError &error) {
    EXPECT_NE(std::string(error.what()).find("16 MiB"), std::string::npos) << error.what();
  }

  Put(path, old);
  IniFile ini(path);
  // A single value of MaxFileSize bytes makes the whole text too large, so UpdateFile throws and
  // the old file stays unchanged.
  ini.WriteString("Main", "Log", std::string(IniFile::MaxFileSize, 'x'));
  try {
    ini.UpdateFile();
    ADD_FAILURE() << "written";
  } catch (const IniFileError &error) {
    EXPECT_NE(std::string(error.what()).find("left as it was"), std::string::npos) << error.what();
  }
  EXPECT_EQ(Get(path), old);
}

TEST_F(IniFileTest, FileThatCannotBeReadIsAnError)
{
  // A directory stands for an unreadable file (the tests may run as root).
  const std::string path = Path("dir.ini");
  std::filesystem::create_directory(path);
  EXPECT_THROW(IniFile{path}, IniFileError);
}

TEST_F(IniFileTest, NameThatIsNoRegularFileIsRefusedWithoutBlocking)
{
  // Without a writer, opening or reading a named pipe would wait for good.
  const std::string fifo = Path("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = Path("folder.ini");
  std::filesystem::create_directory(folder);
  // /dev/null is a character device. Only the folder gets the "is a directory" message; the pipe
  // and the device get "not a regular file".
  for (const std::string &path : {fifo, folder, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    try {
      IniFile ini(path);
      ADD_FAILURE() << "read";
    } catch (const IniFileError &error) {
      EXPECT_NE(std::string(error.what()).find(path == folder ? "is a directory" : "not a regular file"),
                std::string::npos)
          << error.what();
    }
  }
}

TEST_F(IniFileTest, FailedWriteLeavesTheOldFileWhole)
{
  const std::string old = "[Server]\r\nPort=9200\r\n";
  const std::string path = Path("keep.ini");
  Put(path, old);
  IniFile ini(path);
  // Each line such as "Column[0]=150\r\n" is at least 15 bytes, so 100 of them go far beyond the
  // 64-byte limit, while the 21-byte old text fits within it.
  for (int i = 0; i < 100; ++i)
    ini.WriteInteger("Main", "Column[" + std::to_string(i) + "]", 150);

  // The new text cannot be written; writing the old file in place would
  // already have cut it short.
  const std::string message = UpdateWithSmallFileSizeLimit(ini);
  EXPECT_NE(message.find(path), std::string::npos) << message;
  EXPECT_NE(message.find("left as it was"), std::string::npos) << message;
  EXPECT_EQ(Get(path), old);
  // Only keep.ini remains in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDir), {}), 1) << "no temporary file left";

  // A file in a directory that does not exist cannot be written either.
  IniFile lost(Path("missing/dir/x.ini"));
  lost.WriteInteger("Main", "Count", 1);
  EXPECT_THROW(lost.UpdateFile(), IniFileError);
}

TEST_F(IniFileTest, UpdateKeepsPermissionsAndWritesThroughALink)
{
  // A link to a file not there yet (a fresh install) makes that file.
  std::filesystem::create_directory(FDir / "srv");
  const std::string real = Path("srv/real.ini");
  const std::string link = Path("link.ini");
  std::filesystem::create_symlink("srv/real.ini", link);
  // Updating through a link whose target does not exist creates the target and leaves the link in
  // place.
  IniFile(link).UpdateFile();
  EXPECT_EQ(std::filesystem::status(real).type(), std::filesystem::file_type::regular);

  Put(real, "[Main]\r\nCount=1\r\n");
  std::filesystem::permissions(real, std::filesystem::perms(0640));
  IniFile ini(link);
  ini.WriteInteger("Main", "Count", 2);
  ini.UpdateFile();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Get(real), "[Main]\r\nCount=2\r\n");
  // The rewrite keeps the target's mode of 0640.
  EXPECT_EQ(std::filesystem::status(real).permissions(), std::filesystem::perms(0640));
}

TEST_F(IniFileTest, WritableFileInAFolderThatTakesNoNewFileIsRewrittenInPlace)
{
  // A settings file beside a program, in a folder the user may not change.
  namespace fs = std::filesystem;
  const fs::path folder = FDir / "program";
  fs::create_directory(folder);
  const std::string path = (folder / "Quorlan2.INI").string();
  Put(path, "[Main]\r\nCount=1\r\n[Old]\r\nKey=value\r\n");
  fs::permissions(path, fs::perms(0666));
  // Mode 0555 keeps the ordinary user from making any file in the folder, but the 0666 file can
  // still be written.
  fs::permissions(folder, fs::perms(0555));
  fs::permissions(FDir, fs::perms(0755));
  {
    const OrdinaryUser user;
    if (!user.Active())
      GTEST_SKIP() << "cannot act as an ordinary user";
    IniFile ini(path);
    ini.WriteInteger("Main", "Count", 2);
    ini.EraseSection("Old");
    // The file is rewritten in place, and the shorter text leaves no remains of the erased section
    // behind it.
    ini.UpdateFile();
    EXPECT_EQ(Get(path), "[Main]\r\nCount=2\r\n");

    // A longer text that does not fit leaves the old file byte for byte.
    for (int i = 0; i < 100; ++i)
      ini.WriteInteger("Main", "Column[" + std::to_string(i) + "]", 150);
    // Even when writing in place, a text that does not fit leaves the old bytes untouched.
    const std::string message = UpdateWithSmallFileSizeLimit(ini);
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find("left as it was"), std::string::npos) << message;
    EXPECT_EQ(Get(path), "[Main]\r\nCount=2\r\n");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << "no other file made in the folder";
  // Gives write access back so TearDown can empty the folder.
  fs::permissions(folder, fs::perms::owner_all);
}

// A folder that may be written but not listed cannot be opened to be
// synced: the file has its new text all the same, and a warning says so.
TEST_F(IniFileTest, FolderThatCannotBeListedTakesTheSaveWithAWarning)
{
  namespace fs = std::filesystem;
  const fs::path folder = FDir / "w";
  fs::create_directory(folder);
  const std::string path = (folder / "s.ini").string();
  Put(path, "[Main]\r\nCount=1\r\n");
  if (::geteuid() == 0) {
    // When running as root, the folder and the file are handed to nobody, so the user switched to
    // below owns them and the folder's 0300 mode applies to that user.
    for (const fs::path &owned : {folder, fs::path(path)})
      ASSERT_EQ(::chown(owned.c_str(), OrdinaryUser::Nobody, OrdinaryUser::Nobody), 0);
  }
  fs::permissions(FDir, fs::perms(0755));
  // Mode 0300 allows writing to the folder and entering it, but not reading it.
  fs::permissions(folder, fs::perms(0300));
  {
    const OrdinaryUser user;
    if (!user.Active())
      GTEST_SKIP() << "cannot act as an ordinary user";
    IniFile ini(path);
    ini.WriteInteger("Main", "Count", 2);
    // UpdateFile returns a warning text instead of throwing: the save goes through, but the folder
    // could not be opened.
    EXPECT_NE(ini.UpdateFile().find("folder cannot be opened"), std::string::npos);
    // A new file is still created in that folder, and the warning carries the system's error text.
    EXPECT_NE(IniFile((folder / "new.ini").string()).UpdateFile().find("Permission denied"),
              std::string::npos);
  }
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(Get(path), "[Main]\r\nCount=2\r\n");
  EXPECT_TRUE(fs::exists(folder / "new.ini"));
}

} // namespace
