/*
 * Exercises file reading, atomic writing and folder creation on real files, in a temporary folder
 * of the test's own and on entries of /proc, /sys and /dev. Many tests loop over a table of cases;
 * the call under test returns a Result or Status that holds either success or an error. Error
 * messages are compared word for word, so rewording one in the platform code breaks a test here.
 * The umask, the file size limit and the signal action belong to the whole process, so they are
 * put back before the outcome is judged.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "support.h"

namespace {

using testing_support::Mode;
using testing_support::ReadAll;
using testing_support::TempDir;
using testing_support::WriteAll;

TEST(ReadFileTest, ReadsBytesAndTellsMissingApart) {
  TempDir dir;
  WriteAll(dir / "f", std::string("a\0b\n", 4));
  WriteAll(dir / "plain", "x");
  std::filesystem::create_directory(dir / "d");

  platform::Result<std::string> data = platform::ReadFile(dir / "f");
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::string("a\0b\n", 4));

  struct Case {
    std::string path, want;
    platform::Error::Code code;
  };
  // Only the absent file gets NotFound, so a caller can treat it apart; going through a plain file
  // as if it were a folder is Other. A folder can be opened for reading on Linux and fails at the
  // first read, hence "read" instead of "open" in its message.
  const Case cases[] = {
      {dir / "missing",
       "open " + dir / "missing" + ": no such file or directory",
       platform::Error::Code::NotFound},
      {dir / "plain/x", "open " + dir / "plain/x" + ": not a directory",
       platform::Error::Code::Other},
      {dir / "d", "read " + dir / "d" + ": is a directory",
       platform::Error::Code::Other},
  };
  for (const Case& c : cases) {
    platform::Result<std::string> got = platform::ReadFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(got.error().code, c.code) << c.path;
  }
}

TEST(InputFileTest, ReadsAnyStretchOfARegularFile) {
  TempDir dir;
  const std::string bytes("a\0bcdef\n", 8);
  WriteAll(dir / "f", bytes);
  platform::Result<platform::InputFile> file =
      platform::InputFile::Open(dir / "f");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->Size(), 8u);
  struct Case {
    std::uint64_t offset;
    std::size_t count;
    std::string want;
  };
  // The bytes sit at offsets 0 to 7. A request that passes the end is cut short: offset 6 with
  // count 5 yields the two bytes "f\n". Starting at the end (8) or far beyond it (100) succeeds
  // with zero bytes and is no error.
  const Case cases[] = {
      {0, 8, bytes}, {0, 100, bytes}, {1, 3, std::string("\0bc", 3)},
      {6, 5, "f\n"}, {8, 5, ""},      {100, 5, ""},
      {3, 3, "cde"},  // an earlier read does not move where the next starts
  };
  for (const Case& c : cases) {
    std::string buffer(c.count, '?');
    platform::Result<std::size_t> n =
        file->ReadAt(c.offset, buffer.data(), buffer.size());
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(buffer.substr(0, *n), c.want) << c.offset << "+" << c.count;
  }
  // A moved file stays open and readable.
  platform::InputFile moved = std::move(*file);
  char first = 0;
  ASSERT_EQ(moved.ReadAt(0, &first, 1).value_or(0), 1u);
  EXPECT_EQ(first, 'a');
}

// Files that make their content as they are read report a size that says
// nothing of it: 0 in /proc, 4096 in /sys. They are read whole when opened
// and served with their true length; so is any file that reports size 0.
TEST(InputFileTest, FilesWithoutATrueSizeAreReadWhole) {
  TempDir dir;
  WriteAll(dir / "empty", "");
  std::vector<std::string> paths = {"/proc/version", "/proc/self/stat",
                                    dir / "empty"};
  for (const char* sys : {"/sys/devices/system/cpu/online",
                          "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    if (std::filesystem::is_regular_file(sys)) paths.push_back(sys);
  }
  for (const std::string& path : paths) {
    platform::Result<platform::InputFile> file =
        platform::InputFile::Open(path);
    ASSERT_TRUE(file) << file.error().message;
    // Size sets both the buffer and the number of bytes asked for, which exposes a false size. If
    // the 4096 reported for a short /sys file were passed on, a read would return 0 and stop at
    // ASSERT_GT. If the 0 of a /proc file were, the loop would not run and the emptiness check at
    // the end would fail.
    std::string got(file->Size(), '?');
    std::size_t done = 0;
    while (done < got.size()) {
      platform::Result<std::size_t> n =
          file->ReadAt(done, got.data() + done, got.size() - done);
      ASSERT_TRUE(n) << n.error().message;
      ASSERT_GT(*n, 0u) << path;
      done += *n;
    }
    char beyond = 0;
    // 9 stands for a failed read, so an error is not mistaken for the end of the file.
    EXPECT_EQ(file->ReadAt(done, &beyond, 1).value_or(9), 0u) << path;
    // /proc/self/stat names the reading process, and so its reads differ;
    // the others read the same each time.
    if (path == "/proc/self/stat") {
      EXPECT_TRUE(got.ends_with("\n")) << got;
    } else {
      EXPECT_EQ(got, ReadAll(path)) << path;
    }
    EXPECT_EQ(got.empty(), path == dir / "empty") << path;
  }
  // Held in memory only up to a bound, which the error names.
  platform::Result<platform::InputFile> longer =
      platform::InputFile::Open("/proc/version", 8);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message,
            "read /proc/version: more than 8 bytes, the most held in memory "
            "of a file that does not report its size");
  // The bound is inclusive: a limit equal to the length lets the file open. The length is taken at
  // run time because the text depends on the kernel.
  const std::string text = ReadAll("/proc/version");
  EXPECT_TRUE(platform::InputFile::Open("/proc/version", text.size()));
}

TEST(InputFileTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  WriteAll(dir / "plain", "x");
  std::filesystem::create_directory(dir / "d");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path, want;
    platform::Error::Code code;
  };
  // The type is checked at opening, so a folder fails with "open" here, where ReadFile fails with
  // "read". /dev/null is refused as a device, though ReadFileUpTo accepts it.
  const Case cases[] = {
      {dir / "missing",
       "open " + dir / "missing" + ": no such file or directory",
       platform::Error::Code::NotFound},
      {dir / "plain/x", "open " + dir / "plain/x" + ": not a directory",
       platform::Error::Code::Other},
      {dir / "d", "open " + dir / "d" + ": not a regular file",
       platform::Error::Code::Other},
      // A named pipe with no writer: opening it must not wait for one.
      {dir / "pipe", "open " + dir / "pipe" + ": not a regular file",
       platform::Error::Code::Other},
      {"/dev/null", "open /dev/null: not a regular file",
       platform::Error::Code::Other},
  };
  for (const Case& c : cases) {
    platform::Result<platform::InputFile> got =
        platform::InputFile::Open(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(got.error().code, c.code) << c.path;
  }
}

TEST(ReadFileUpToTest, ReadsUpToTheLimitAndNoFurther) {
  TempDir dir;
  WriteAll(dir / "five", std::string("ab\0\n\xFF", 5));
  WriteAll(dir / "plain", "x");
  std::filesystem::create_directory(dir / "d");
  struct Case {
    std::string path;
    std::size_t limit;
    std::string want;  // the content, or the whole error
  };
  // The limit is inclusive: five bytes pass with limit 5, and with limit 4 the call fails instead
  // of returning the first four. An empty source passes even with limit 0. 1 << 20 is the 1048576
  // in the /dev/zero message.
  const Case cases[] = {
      {dir / "five", 5, std::string("ab\0\n\xFF", 5)},
      {dir / "five", 1 << 20, std::string("ab\0\n\xFF", 5)},
      {dir / "five", 4, "read " + dir / "five" + ": more than 4 bytes"},
      {dir / "five", 0, "read " + dir / "five" + ": more than 0 bytes"},
      // An endless file ends the read at the limit.
      {"/dev/zero", 1 << 20, "read /dev/zero: more than 1048576 bytes"},
      {"/dev/null", 0, ""},
      {dir / "missing", 9,
       "open " + dir / "missing" + ": no such file or directory"},
      {dir / "plain/x", 9, "open " + dir / "plain/x" + ": not a directory"},
      {dir / "d", 9, "read " + dir / "d" + ": is a directory"},
  };
  for (const Case& c : cases) {
    platform::Result<std::string> got = platform::ReadFileUpTo(c.path, c.limit);
    EXPECT_EQ(got ? *got : got.error().message, c.want)
        << c.path << " " << c.limit;
  }
}

TEST(MakeDirsTest, CreatesMissingParentsOnly) {
  TempDir dir;
  ASSERT_TRUE(platform::MakeDirs(dir / "a/b//c/", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  // umask can only be read by setting it, so it is set to 0 and put back at once. A parent made on
  // the way gets the given mode less the mask: 0755 stays 0755 under 022 and becomes 0700 under
  // 077.
  EXPECT_EQ(
      Mode(dir / "a/b"), 0755u & ~[] {
        mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<unsigned>(mask);
      }());
  // An existing directory is fine.
  EXPECT_TRUE(platform::MakeDirs(dir / "a/b", 0755));

  WriteAll(dir / "file", "x");
  platform::Status blocked = platform::MakeDirs(dir / "file/sub", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "mkdir " + dir / "file" + ": not a directory");
}

TEST(WriteFileAtomicTest, WritesWholeFileWithModeAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir / "config.json";
  ASSERT_TRUE(platform::WriteFileAtomic(path, "first version\n", 0600));
  EXPECT_EQ(ReadAll(path), "first version\n");
  EXPECT_EQ(Mode(path), 0600u);

  // The second text is shorter than the first, so writing over the old bytes without cutting the
  // file would leave a tail and fail the comparison.
  ASSERT_TRUE(platform::WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(ReadAll(path), "second");

  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "temporary files left behind";

  // The error names the path asked for, not the temporary file.
  platform::Status failed =
      platform::WriteFileAtomic(dir / "missing/x.json", "data", 0600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "write " + dir / "missing/x.json" + ": no such file or directory");
}

TEST(WriteFileAtomicTest, ModeLessTheMaskGivesTheBits) {
  struct Case {
    unsigned mode, mask, want;
  };
  // The result is mode & ~mask: 0666 under 077 gives 0600, and 0640 under 027 stays 0640 since the
  // mask clears none of its bits.
  const Case cases[] = {
      {0600, 022, 0600},
      {0644, 022, 0644},  // more than a fresh temporary file has
      {0640, 027, 0640},
      {0666, 077, 0600},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / "f";
    std::filesystem::remove(path);
    // The mask is restored before the assertion, because a failing ASSERT returns from the test
    // and would leave it changed for those that follow.
    mode_t old = ::umask(c.mask);
    platform::Status written = platform::WriteFileAtomic(path, "x", c.mode);
    ::umask(old);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(Mode(path), c.want) << std::oct << c.mode << " umask " << c.mask;
  }
}

// The number of file descriptors the process has open.
int openDescriptors() {
  // Listing the folder takes a descriptor itself, which is counted too. The two calls compared
  // below both include it, so the comparison still holds.
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(WriteFileAtomicTest, FailedWriteClosesAndRemovesTheTemporaryFile) {
  // A file size limit makes write fail half-way with "file too large"; the
  // signal that would end the process is ignored meanwhile.
  TempDir dir;
  const std::string path = dir / "config.json";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  const int before = openDescriptors();
  rlimit small = old;
  // Only the soft limit drops; the hard one stays, so the process can raise the soft limit again
  // without privilege. The 100 bytes written below go past 10, so the write can store a part and
  // then fails.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  platform::Status failed =
      platform::WriteFileAtomic(path, std::string(100, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSignal);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write " + path + ": file too large");
  EXPECT_EQ(openDescriptors(), before) << "descriptor left open";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "temporary file left";
}

TEST(WriteFileAtomicTest, SymbolicLinksStayLinks) {
  // Each case: links to make (name, target), the path written, the file
  // that should get the bytes, or the whole error.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> links;
    std::string write, file, error;
  };
  TempDir dir;
  const std::string d = dir.path();
  // The cases share one folder, so each uses link names of its own. Seen from sub,
  // "../real-b.json" leads to real-b.json in the temporary folder. When the target's folder is
  // missing, the error names both the link and where it leads; a loop has no final target to name.
  const Case cases[] = {
      {"dangling, absolute",
       {{"a.json", d + "/real-a.json"}},
       "a.json",
       "real-a.json"},
      // A relative target counts from the link's folder, not the working one.
      {"dangling, relative",
       {{"sub/b.json", "../real-b.json"}},
       "sub/b.json",
       "real-b.json"},
      {"chain",
       {{"c1.json", "c2.json"}, {"c2.json", d + "/sub/real-c.json"}},
       "c1.json",
       "sub/real-c.json"},
      {"to an existing file",
       {{"e.json", "sub/existing.json"}},
       "e.json",
       "sub/existing.json"},
      {"into a missing folder",
       {{"m.json", d + "/gone/real-m.json"}},
       "m.json",
       "",
       "write " + d + "/m.json (link to " + d +
           "/gone/real-m.json): no such file or directory"},
      {"loop",
       {{"l1.json", "l2.json"}, {"l2.json", "l1.json"}},
       "l1.json",
       "",
       "write " + d + "/l1.json: too many levels of symbolic links"},
  };
  std::filesystem::create_directory(dir / "sub");
  WriteAll(dir / "sub/existing.json", "old");
  for (const Case& c : cases) {
    for (const auto& [name, target] : c.links) {
      std::filesystem::create_symlink(target, dir / name);
    }
    platform::Status written =
        platform::WriteFileAtomic(dir / c.write, "new", 0600);
    if (!c.error.empty()) {
      ASSERT_FALSE(written) << c.label;
      EXPECT_EQ(written.error().message, c.error) << c.label;
      EXPECT_FALSE(std::filesystem::exists(dir / "gone")) << c.label;
    } else {
      ASSERT_TRUE(written) << c.label << ": " << written.error().message;
      EXPECT_EQ(ReadAll(dir / c.file), "new") << c.label;
      // existing.json was there before the write and still ends with 0600, so the mode applies to
      // a replaced target as well.
      EXPECT_EQ(Mode(dir / c.file), 0600u) << c.label;
    }
    // Renaming the new file over the path as given would turn the link into a regular file. Each
    // link of a chain must still be a link with its old target.
    for (const auto& [name, target] : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir / name))
          << c.label << ": " << name;
      EXPECT_EQ(std::filesystem::read_symlink(dir / name), target) << c.label;
    }
  }
}

}  // namespace
