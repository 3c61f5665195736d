// test_support.cpp - temporary directories, running the built tool, and
// running one pass on a tape made in code. The blocks and the damage done
// to them are in blocks.h.

#include "support/test_support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "captures/other_captures.h"
#include "driver/console.h"
#include "passes/combine_pass.h"
#include "passes/reformat_pass.h"
#include "uef/uef_chunk_file.h"

namespace kasslint::test {

struct stat lstatOf(const std::string& path) {
  // Zeroed before the call, whose result is not looked at: a path that cannot be examined leaves
  // the zeros standing. A symbolic link is described itself, not its target.
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

// Reads one level only, and the iterator leaves out "." and "..". The set makes comparisons
// independent of the order in which the system lists the names.
std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

Bytes textBytes(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"LDA ", "STA ", "PRINT ", "GOTO ", "&FF ", "ENDPROC\r"};
  // The standard fixes the sequence of mt19937, and plain remainders are used instead of a library
  // distribution, so a seed gives the same bytes with every standard library.
  std::mt19937 random(seed);
  Bytes bytes;
  while (bytes.size() < size) {
    const std::string word = kWords[random() % 6];
    bytes.insert(bytes.end(), word.begin(), word.end());
    if (random() % 4 == 0) bytes.push_back(static_cast<std::uint8_t>(random()));
  }
  // Words go in whole, so the loop can overshoot by up to 8 bytes: at size - 1, an 8-byte
  // "ENDPROC\r" and one random byte still go in. The cut gives exactly the size asked for.
  bytes.resize(size);
  return bytes;
}

// The old directory is opened before the body changes away from it. Holding a descriptor rather
// than a path lets the return work even if that directory is renamed meanwhile. The current
// directory belongs to the whole process, so nested objects must end in reverse order.
InDirectory::InDirectory(const std::string& path) : before(::open(".", O_RDONLY | O_CLOEXEC)) {
  EXPECT_EQ(::chdir(path.c_str()), 0);
}

InDirectory::~InDirectory() { EXPECT_EQ(::fchdir(before.get()), 0); }

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& parent) {
  std::string base = parent.empty() ? fs::temp_directory_path().string() : parent;
  std::string pattern = base + "/kasslint-test-XXXXXX";
  // mkdtemp(3) writes the chosen name over the six X's, so it needs the string's own writable
  // buffer. The directory it makes is open to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have left a directory read-only; give it back first.
  for (const auto& entry : fs::recursive_directory_iterator(root, ignored))
    if (entry.is_directory(ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root, ignored);
}

// Looks at the name without following it, so a dangling symbolic link counts as present. A name
// that cannot be examined counts as absent.
bool TempDir::has(const std::string& name) const {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(file(name), ignored));
}

namespace {

// Replaces the child's program and never returns. If the exec fails, the child ends with status
// 127 through _exit(), which leaves alone the stdio buffers and exit handlers it inherited from
// the test process.
[[noreturn]] void execTool(const std::vector<std::string>& args,
                           const std::string& program = KASSLINT_BINARY) {
  std::vector<char*> argv;
  std::string binary = program;
  argv.push_back(binary.data());
  // execv(2) wants writable strings, hence the copies. Their addresses are taken only once the
  // vector is complete, as growing it could move them.
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

void redirectStdin() {
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  ::close(null);
}

/// In the child: everything `options` asks for but the standard output.
/// chdir(2) to `path`, one directory at a time where the whole path is
/// longer than the system takes at once.
bool changeDirectory(const std::string& path) {
  if (::chdir(path.c_str()) == 0) return true;
  // Only a path that is too long is worth walking step by step; any other failure is final.
  if (errno != ENAMETOOLONG) return false;
  // Splitting drops the leading slash, so an absolute path has to start its walk at the root.
  // "/a//b" splits into "", "a", "", "b", and the empty parts are skipped. A failure midway leaves
  // the process partway down, which is why the caller then ends the child.
  if (path.starts_with('/') && ::chdir("/") != 0) return false;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');)
    if (!part.empty() && ::chdir(part.c_str()) != 0) return false;
  return true;
}

// Runs between fork and exec, and the order matters: the input file is opened before the directory
// changes, so a relative name counts from the tests' directory, and both happen before root's
// rights are given up. A failed step ends the child with 124 (pipe or input), 126 (directory) or
// 125 (user).
void prepareChild(const RunOptions& options) {
  for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
  if (options.stdoutClosed) {
    int unread[2];
    if (::pipe(unread) != 0) ::_exit(124);
    ::close(unread[0]);
    ::dup2(unread[1], 1);
    ::close(unread[1]);
  }
  if (options.stdinFrom.empty()) {
    redirectStdin();
  } else {
    const int in = ::open(options.stdinFrom.c_str(), O_RDONLY);
    if (in < 0) ::_exit(124);
    ::dup2(in, 0);
    ::close(in);
  }
  if (!options.cwd.empty() && !changeDirectory(options.cwd)) ::_exit(126);
  // An ignored signal stays ignored across exec. A write past the limit then fails with EFBIG,
  // whereas under the default action the signal kills the tool.
  if (options.fileSizeLimit >= 0) {
    ::signal(SIGXFSZ, options.defaultSigxfsz ? SIG_DFL : SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                       static_cast<rlim_t>(options.fileSizeLimit)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (options.memoryLimit >= 0) {
    const rlimit limit{static_cast<rlim_t>(options.memoryLimit),
                       static_cast<rlim_t>(options.memoryLimit)};
    ::setrlimit(RLIMIT_AS, &limit);
  }
  if (options.asUser >= 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(static_cast<gid_t>(options.asUser)) != 0 ||
        ::setuid(static_cast<uid_t>(options.asUser)) != 0)
      ::_exit(125);
  }
  if (options.openFileLimit >= 0) {
    // Only the three standard descriptors count against the limit.
    ::close_range(3, ~0u, 0);
    // The limit is one more than the highest descriptor number allowed. With 5, the numbers 0 to 4
    // are usable, which leaves two beyond the standard three.
    const rlimit limit{static_cast<rlim_t>(options.openFileLimit),
                       static_cast<rlim_t>(options.openFileLimit)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // A pending alarm survives exec, so the time goes on counting in the tool itself.
  if (options.timeLimit != 0) ::alarm(options.timeLimit);
}

// Reads from the current offset to the end. On a pipe the end comes only when every write end is
// closed, so callers must close their own copy first.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Sets one of the two fields and leaves the other at its default: exit status 2 gives exitCode 2
// and signal 0, a SIGKILL gives exitCode -1 and signal 9. A stopped child does not end this wait;
// it has to be resumed first.
void collectStatus(pid_t child, RunResult& result) {
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

void runAsNobodyWhereRoot(RunOptions& options, const TempDir& binDir) {
  if (::geteuid() != 0) return;
  options.asUser = kNobody;
  options.binary = binDir.file("kasslint");
  // Throws if the copy already exists, so each `binDir` serves one call, and it must outlive the
  // runs made with `options`. The modes set below open the directory, private until then, to other
  // users.
  std::filesystem::copy_file(KASSLINT_BINARY, options.binary);
  EXPECT_EQ(::chmod(binDir.path().c_str(), 0755), 0);
  EXPECT_EQ(::chmod(options.binary.c_str(), 0755), 0);
}

RunResult runTool(const std::vector<std::string>& args, const RunOptions& options) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  // Standard error into a file of its own, read once the child has ended, so
  // that neither stream can stall the child while the other is read.
  std::FILE* errFile = std::tmpfile();
  if (errFile == nullptr) throw std::runtime_error("tmpfile failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(::fileno(errFile), 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // Comes after the redirections above, so that stdoutClosed can put its abandoned pipe in place
    // of the collecting one; `out` then stays empty.
    prepareChild(options);
    execTool(args, options.binary.empty() ? KASSLINT_BINARY : options.binary);
  }
  ::close(pipeFds[1]);
  RunResult result;
  // Emptied before the wait: a child blocked on a full pipe would never end.
  result.out = readAll(pipeFds[0]);
  ::close(pipeFds[0]);
  collectStatus(child, result);
  ::lseek(::fileno(errFile), 0, SEEK_SET);
  // The child wrote through the same open file, offset included, so the offset stood at the end of
  // its output until the rewind above.
  result.err = readAll(::fileno(errFile));
  std::fclose(errFile);
  return result;
}

RunningTool startToolPiped(const std::vector<std::string>& args, const RunOptions& options) {
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The copies at 1 and 2 are all the child needs. A read end kept here would make the child a
    // reader of its own output, and a write would not fail once the test had closed its end.
    for (const int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    prepareChild(options);
    execTool(args, options.binary.empty() ? KASSLINT_BINARY : options.binary);
  }
  ::close(out[1]);
  ::close(err[1]);
  return {child, out[0], err[0]};
}

// `seen` carries over between calls and is searched before anything is read, so text already in it
// returns at once. Searching the whole of it also finds text split over two reads.
bool waitForError(const RunningTool& tool, const std::string& text, std::string& seen) {
  char buffer[256];
  while (seen.find(text) == std::string::npos) {
    const ssize_t got = ::read(tool.err, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

RunResult finishTool(RunningTool& tool) {
  RunResult result;
  result.out = readAll(tool.out);
  ::close(tool.out);
  ::close(tool.err);
  collectStatus(tool.pid, result);
  // Back to -1 throughout, so that the closed descriptors and the collected process cannot be used
  // again by mistake.
  tool = {};
  return result;
}

bool waitUntilStopped(const RunningTool& tool) {
  int status = 0;
  // WUNTRACED makes the wait return for a stop as well as for an end. Each stop is reported once,
  // so a call after resume() waits for the next one.
  if (::waitpid(tool.pid, &status, WUNTRACED) != tool.pid) return false;
  return WIFSTOPPED(status);
}

// Call only after waitUntilStopped() returned true: a SIGCONT sent too early is spent, and the run
// would then stop with nothing to wake it.
void resume(const RunningTool& tool) { ::kill(tool.pid, SIGCONT); }

int runAsUser(int user, const std::function<int()>& work) {
  // Text still buffered would be copied into the child and could be printed twice.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(static_cast<gid_t>(user)) != 0 || ::setuid(static_cast<uid_t>(user)) != 0)
      ::_exit(125);
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 125 is kept for the failed change of user, so `work` must not return it. A child ended by a
  // signal gives -1 too. Only the status comes back: what `work` changes in memory is lost with
  // the child.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 125) return -1;
  return WEXITSTATUS(status);
}

// The caller has to wait for the process returned. Standard error remains that of the tests.
pid_t startTool(const std::vector<std::string>& args, const std::string& cwd) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    execTool(args);
  }
  return child;
}

void expectNoWorkFiles(const TempDir& dir) {
  EXPECT_FALSE(dir.has("____tmp1.uef"));
  EXPECT_FALSE(dir.has("____tmp2.uef"));
}

Bytes cleanedAlone(const Bytes& tape) {
  TempDir dir;
  tapemaker::writeFile(dir.file("t.uef"), tape);
  EXPECT_EQ(runTool({"t.uef"}, {.cwd = dir.path()}).exitCode, 0);
  return tapemaker::readFile(dir.file("t.uef"));
}

bool endsWith(const std::string& text, const std::string& end) {
  // The length is compared first because the subtraction is unsigned: for "ab" and "abc", 2 - 3
  // would wrap round.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Uses EXPECT throughout, since the ASSERT macros need a function returning void. After a failure
// the chunks that could be parsed are still returned.
std::vector<Chunk> readResult(const std::string& path) {
  const Bytes stored = tapemaker::readFile(path);
  EXPECT_TRUE(tapemaker::isGzip(stored)) << path << " is not gzip-compressed";
  bool whole = false;
  const tapemaker::ParsedTape tape = tapemaker::parseTape(tapemaker::gunzipBytes(stored, &whole));
  EXPECT_TRUE(whole) << path << " is not a complete gzip stream";
  EXPECT_TRUE(tape.valid) << path << " is not a whole UEF file";
  EXPECT_EQ(tape.minor, 5);
  EXPECT_EQ(tape.major, 0);
  return tape.chunks;
}

namespace {

/// Output written to a stream in memory, taken as text when done.
class MemoryStream {
 public:
  MemoryStream() : stream(open_memstream(&printed, &printedSize)) { EXPECT_NE(stream, nullptr); }
  ~MemoryStream() {
    // Closing comes before freeing, because fclose() may still move the buffer and update
    // `printed`.
    if (stream != nullptr) std::fclose(stream);
    std::free(printed);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  std::FILE* get() const { return stream; }
  std::string text() {
    // The pointer and the size are only up to date after a flush.
    std::fflush(stream);
    return std::string(printed, printedSize);
  }

 private:
  // These two must stay declared before `stream`: members are initialised in this order, and their
  // initialisers would otherwise wipe what open_memstream() had stored.
  char* printed = nullptr;
  std::size_t printedSize = 0;
  std::FILE* stream;
};

/// Every occurrence of `from` in `text` removed.
std::string without(std::string text, const std::string& from) {
  // The search goes on from the place of the removal, so text that only joins up across it stays:
  // "ab" taken out of "aabb" leaves "ab". `from` must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.erase(at, from.size());
  return text;
}

template <typename Pass>
PassRun runPass(const std::vector<Chunk>& input, Pass pass, std::uint8_t minor = 5,
                const TempDir* captures = nullptr) {
  TempDir dir;
  const std::string inPath = dir.file("in.uef");
  const std::string outPath = dir.file("out.uef");
  tapemaker::writeFile(inPath, tapemaker::makeTape(input, minor));
  UefChunkFile in;
  UefChunkFile out;
  EXPECT_TRUE(openTapeFile(in, inPath, 10, 0));
  EXPECT_TRUE(createTapeFile(out, outPath, 5, 0));
  PassRun run;
  MemoryStream printed;
  MemoryStream errors;
  {
    // The console and the catalogue live in this inner block, so both are gone before the streams
    // are read and, later, destroyed.
    Console console(printed.get(), false, errors.get(), false);
    Catalogue catalogue(true);
    console.alsoTell(catalogue);
    pass(in, out, console);
    run.counts = console.counts();
    console.reportRecovered("PATH");
    run.listing = catalogue.lines("tape");
    run.listing.push_back(catalogue.totalsLine("..."));
    run.changes = catalogue.changes();
  }
  run.console = printed.text();
  // The captures lie in a temporary directory whose name changes with every run. Without it the
  // lines name them plainly, as OTHER1, and can be compared with fixed text.
  if (captures != nullptr) run.errors = without(errors.text(), captures->path() + "/");
  in.close();
  // Closed before it is read back, since readResult() expects a complete gzip stream.
  out.close();
  run.chunks = readResult(outPath);
  return run;
}

}  // namespace

bool openTapeFile(UefChunkFile& file, const std::string& path, std::uint8_t maxMinor,
                  std::uint8_t maxMajor, FaultHandling handling) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The descriptor is closed below whether this succeeds or not, while callers go on reading
  // through `file`.
  const bool opened = file.openForReading(fd, maxMinor, maxMajor, handling);
  ::close(fd);
  return opened;
}

bool createTapeFile(UefChunkFile& file, const std::string& path, std::uint8_t minor,
                    std::uint8_t major) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool created = file.create(fd, minor, major);
  ::close(fd);
  return created;
}

PassRun runReformat(const std::vector<Chunk>& input, std::uint8_t minor) {
  PassRun run = runPass(
      input,
      [](UefChunkFile& in, UefChunkFile& out, PassReport& report) {
        reformatPass(in, out, report);
      },
      minor);
  // The origin chunks at the head: the tool's own, then the tape's carried.
  const Bytes own(std::begin(kOwnOriginText), std::end(kOwnOriginText));
  auto tape = run.chunks.begin();
  // At most one chunk is skipped as the tool's own, and only if its text matches exactly. With
  // own, A, B, block at the head, `origins` gets A and B and `chunks` keeps the block; an origin
  // chunk further on stays in `chunks`.
  if (tape != run.chunks.end() && tape->id == kOriginChunkId && tape->body == own) ++tape;
  for (; tape != run.chunks.end() && tape->id == kOriginChunkId; ++tape)
    run.origins.push_back(tape->body);
  run.chunks.erase(run.chunks.begin(), tape);
  return run;
}
PassRun runReformatWith(const std::vector<Chunk>& input,
                        const std::vector<std::vector<Chunk>>& others, std::uint8_t minor) {
  TempDir dir;
  OtherCaptures captures;
  for (std::size_t other = 0; other < others.size(); ++other) {
    // Numbered from 1, so others[0] is OTHER1 in the error lines.
    const std::string path = dir.file("OTHER" + std::to_string(other + 1));
    tapemaker::writeFile(path, tapemaker::makeTape(others[other]));
    std::string reason;
    EXPECT_TRUE(captures.add(path, false, reason)) << reason;
  }
  PassRun run = runPass(
      input,
      [&captures](UefChunkFile& in, UefChunkFile& out, PassReport& report) {
        reformatPass(in, out, report, &captures);
      },
      minor, &dir);
  // Drops every origin chunk at the head, the tool's own and the tape's alike; `origins` stays
  // empty here.
  while (!run.chunks.empty() && run.chunks.front().id == kOriginChunkId)
    run.chunks.erase(run.chunks.begin());
  return run;
}

PassRun runCombine(const std::vector<Chunk>& input) { return runPass(input, combinePass); }

}  // namespace kasslint::test

namespace kasslint::tapemaker {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Chunk. A chunk 0x0100 with the body 2A 41 shows as "{0100, 2 bytes: 2a 41}"; a body of 30 bytes
// shows its first 24, then " ...".
void PrintTo(const Chunk& chunk, std::ostream* out) {
  constexpr std::size_t kShown = 24;
  char text[16];
  std::snprintf(text, sizeof text, "%04x", chunk.id);
  *out << "{" << text << ", " << chunk.body.size() << " bytes:";
  for (std::size_t i = 0; i < chunk.body.size() && i < kShown; ++i) {
    std::snprintf(text, sizeof text, " %02x", chunk.body[i]);
    *out << text;
  }
  if (chunk.body.size() > kShown) *out << " ...";
  *out << "}";
}

}  // namespace kasslint::tapemaker
