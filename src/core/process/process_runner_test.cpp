/*
 * Runs real programs, mostly short /bin/sh scripts, and checks what the runner reports about them:
 * captured output, exit code or signal, time-outs and start errors. Scripts receive file paths as
 * positional parameters and show their progress through files in a temporary folder, which the
 * tests then read or poll. Some tests depend on process-wide state: one changes the working folder
 * and PATH, and another expects the test process to have no children at all, so a child left
 * unreaped by an earlier test would make it fail.
 */
#include "core/process/process_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env_testing.h"
#include "support/temp_dir_testing.h"

namespace kav::process {
namespace {

using namespace std::chrono_literals;
using kav::testing::read_file;
using kav::testing::TempDir;

// The trailing "sh" fills $0, because `sh -c script` takes the next argument as its own name. The
// extra arguments therefore start at $1, so scripts can use paths without any quoting by the test.
Command shell(std::string script, std::vector<std::string> extra = {}) {
  Command command{"/bin/sh", {"-c", std::move(script), "sh"}};
  for (auto& arg : extra) command.args.push_back(std::move(arg));
  return command;
}

TEST(ProcessRunner, ArgumentsReachTheProgramUnchangedAndNoShellActsOnThem) {
  // A bare name is found through PATH; every argument arrives as one argument.
  auto output = run({"printf", {"[%s]\n", "a b", "$HOME", "x;echo y", "'q' \"r\"", ""}}, 20s);
  // printf repeats its format for each remaining argument, so five arguments give five bracketed
  // lines. The empty one must show up as "[]": a runner that dropped it would give four lines.
  ASSERT_TRUE(output.has_value()) << output.error().long_form();
  EXPECT_EQ(output->out, "[a b]\n[$HOME]\n[x;echo y]\n['q' \"r\"]\n[]\n");
  EXPECT_TRUE(output->status.success());
}

TEST(ProcessRunner, ReportsHowTheProgramEnded) {
  struct Case {
    const char* script;
    ExitStatus expected;
  };
  // 255 is the largest code an exit status can carry. In the kill cases $$ is the shell's own
  // process id, so the shell itself dies by the signal and does not turn it into an exit code such
  // as 137.
  const Case cases[] = {
      {"exit 0", {ExitStatus::Kind::exited, 0}},
      {"exit 3", {ExitStatus::Kind::exited, 3}},
      {"exit 255", {ExitStatus::Kind::exited, 255}},
      {"kill -9 $$", {ExitStatus::Kind::signalled, 9}},
      {"kill -TERM $$", {ExitStatus::Kind::signalled, SIGTERM}},
  };
  for (const auto& c : cases) {
    auto output = run(shell(c.script), 20s);
    ASSERT_TRUE(output.has_value()) << c.script << ": " << output.error().long_form();
    EXPECT_EQ(output->status, c.expected) << c.script;
  }
}

TEST(ProcessRunner, DrainsStandardErrorWhileTheProgramRuns) {
  // Far more than a pipe holds on either stream: a runner that read only after the end
  // would leave the program blocked until the time-out.
  auto output = run(shell("head -c 1048576 /dev/zero >&2; head -c 300000 /dev/zero | tr '\\0' x; "
                          "echo; echo done"),
                    60s);
  // The script fills standard error completely before it writes to standard output, so reading the
  // streams one after the other, output first, would stall as well.
  ASSERT_TRUE(output.has_value()) << output.error().long_form();
  EXPECT_EQ(output->err.size(), 1048576u);
  // The six bytes after the 300000 are the line break from the bare echo and the five of "done\n".
  EXPECT_EQ(output->out.size(), 300000u + 6u);
  EXPECT_EQ(output->out.substr(output->out.size() - 5), "done\n");
}

TEST(ProcessRunner, StandardInputIsTheNullDevice) {
  // Without arguments cat copies its standard input until the end. The null device ends at once;
  // an inherited terminal would keep cat waiting until the time-out.
  auto output = run({"/bin/cat", {}}, 20s);
  ASSERT_TRUE(output.has_value()) << output.error().long_form();
  EXPECT_EQ(output->out, "");
  EXPECT_TRUE(output->status.success());
}

bool process_gone(pid_t pid) {
  // A killed process that its new parent has not reaped yet counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The stat line reads "pid (name) state ...", and the name may itself hold blanks or brackets,
  // so the search is for the last ')'. In "42 (sh) Z 1" it is at index 6 and the state letter at
  // 8. A line without a bracket counts as still there, and the caller polls again.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ProcessRunner, TimeOutKillsTheWholeProcessGroup) {
  TempDir dir;
  auto pid_file = dir.path() / "pid";
  auto marker = dir.path() / "ready";
  // The shell records its background child before it waits; the child outlives the shell's
  // kill unless the whole group is killed.
  auto started = std::chrono::steady_clock::now();
  auto output = run(shell("sleep 30 & echo $! > \"$1\"; touch \"$2\"; wait",
                          {pid_file.string(), marker.string()}),
                    1500ms);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().text(), "timed out after 1.5s");
  // Well under the 30 seconds of the sleep, so passing shows that run did not simply wait for the
  // background child to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The script touches the marker after it writes the process id, so once the marker exists the id
  // can be read in full.
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the script did not get going in time";
  pid_t grandchild = std::stoi(read_file(pid_file));
  // The kill and the disappearance from /proc are not one step, so this polls, with up to 500
  // pauses of 10 ms, about five seconds.
  for (int i = 0; i < 500 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ProcessRunner, StartFailuresAreOsErrors) {
  TempDir dir;
  auto not_executable = dir.path() / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    std::filesystem::path program;
    std::string error;
  };
  // The cases cover a bare name looked up through PATH, a full path to nothing, and a file with
  // mode 0644. With no execute bit set at all, the last one is refused even for root.
  const Case cases[] = {
      {"kav-no-such-program", "No such file or directory (os error 2)"},
      {dir.path() / "missing", "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto ran = run({c.program, {}}, 20s);
    ASSERT_FALSE(ran.has_value()) << c.program;
    EXPECT_EQ(ran.error().text(), c.error) << c.program;
    // A detached start must report the same error text as run, so a failure to execute the program
    // has to reach the caller before start_detached returns.
    auto started = start_detached({c.program, {}});
    ASSERT_FALSE(started.has_value()) << c.program;
    EXPECT_EQ(started.error().text(), c.error) << c.program;
  }
}

TEST(ProcessRunner, FindProgramSearchesOnlyTheFoldersOfPath) {
  TempDir dir;
  auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin / "kav-folder");
  // The same tool is placed in bin, which the first case lists in PATH, and in the folder that
  // becomes the working folder. A lookup that strayed into the working folder would thus find
  // something and be noticed.
  for (const std::filesystem::path& place : {bin, dir.path()}) {
    auto tool = place / "kav-tool";
    std::ofstream(tool) << "#!/bin/sh\n";
    ::chmod(tool.c_str(), 0755);
  }
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());

  struct Case {
    std::string path;
    std::string name;
    std::optional<std::filesystem::path> found;
  };
  // A folder carries execute bits too, so kav-folder checks that being executable is not enough. A
  // name with a slash skips PATH and comes back as given, still relative.
  const std::vector<Case> cases = {
      {"/nonexistent:" + bin.string(), "kav-tool", bin / "kav-tool"},
      // Empty entries would mean the working folder, which holds a kav-tool too.
      {"::/nonexistent:", "kav-tool", std::nullopt},
      {bin.string(), "kav-folder", std::nullopt},
      {"/nonexistent", "./kav-tool", "./kav-tool"},
  };
  for (const auto& c : cases) {
    env::ScopedEnv env;
    env.set("PATH", c.path);
    auto found = find_program(c.name);
    if (c.found) {
      ASSERT_TRUE(found.has_value()) << c.path << " " << c.name;
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found.has_value()) << c.path << " " << c.name << " -> " << *found;
      EXPECT_EQ(found.error().text(), "No such file or directory (os error 2)");
    }
  }
  // The working folder belongs to the whole process, so it is put back for the tests that follow
  // and before the temporary folder goes away.
  std::filesystem::current_path(previous);
}

TEST(ProcessRunner, DetachedStartReturnsAtOnceAndLeavesNoChildToReap) {
  TempDir dir;
  auto gate = dir.path() / "gate";
  auto done = dir.path() / "done";
  // The program waits for the test's gate, so it is still running when the start returns.
  ASSERT_TRUE(start_detached(shell("while [ ! -e \"$1\" ]; do sleep 0.01; done; echo ok > \"$2\"",
                                   {gate.string(), done.string()})));
  EXPECT_FALSE(std::filesystem::exists(done));
  int status = 0;
  // Waiting for any child fails with ECHILD when there is none, so the running program is not a
  // child of this process. WNOHANG makes the call return 0 at once, instead of blocking, if there
  // were one.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::ofstream(gate) << "";
  // The shell creates the file before echo writes to it, so the loop compares the content; mere
  // existence could be seen too early.
  for (int i = 0; i < 1000 && read_file(done) != "ok\n"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(done), "ok\n");
}

TEST(ProcessRunner, SecondsText) {
  EXPECT_EQ(seconds_text(60s), "60s");
  EXPECT_EQ(seconds_text(50ms), "0.05s");
  EXPECT_EQ(seconds_text(1500ms), "1.5s");
  // Trailing zeros and a bare decimal point are left out, and zero still gets a digit.
  EXPECT_EQ(seconds_text(0ms), "0s");
}

TEST(ProcessRunner, AKeptTailStartsAtACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";       // 3 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
  struct Case {
    std::vector<std::string> appends;
    std::size_t limit;
    std::string kept;
  };
  // "ab€cd" is 7 bytes. Its last 4 begin with two continuation bytes of the euro sign, which go,
  // leaving "cd"; its last 5 begin at the sign's first byte, so all 5 stay. Of ten stray 0x80
  // bytes, 8 fit the limit and three more go, leaving 5.
  const Case cases[] = {
      {{"ab" + euro + "cd"}, 4, "cd"},
      {{"ab" + euro + "cd"}, 5, euro + "cd"},
      {{"a", euro, "cd"}, 5, euro + "cd"},
      {{"a", euro, "cd"}, 4, "cd"},
      {{emoji + "z"}, 2, "z"},
      {{emoji + emoji}, 5, emoji},
      {{"x", "y"}, 2, "xy"},
      // Bytes that are not UTF-8 at all cost at most three more.
      {{std::string(10, '\x80')}, 8, std::string(5, '\x80')},
      // Nothing was dropped: the text stays as the program wrote it.
      {{"\x80"
        "a"},
       2,
       "\x80"
       "a"},
  };
  for (const auto& c : cases) {
    std::string tail;
    // Feeding the text in pieces must give the same tail as one append, wherever the pieces are
    // split.
    for (const auto& bytes : c.appends) append_tail(tail, bytes, c.limit);
    EXPECT_EQ(tail, c.kept) << c.limit;
  }
}

}  // namespace
}  // namespace kav::process
