// End-to-end tests of the kelmsql shell: the real program, run against the
// real kelmserver, with scripts through a pipe, -c, a FILE argument, and an
// interactive session on a pseudo-terminal (tmux).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "client/kelm_client.h"
#include "tests/eventually.h"
#include "tests/loopback.h"
#include "tests/marker_relay.h"
#include "tests/server_fixture.h"

// Runs the built kelmsql program as a child process against a real server and compares its exit
// code, standard output and standard error with exact text. Scripted tests go through Spawn,
// mostly by way of KelmsqlTest::Run, while Exec and Value reach the same database through the
// client library, so that set-up and checks do not depend on the shell under test. The fixture's
// bool parameter picks the protocol, through an environment variable, and with it the expected
// text. Interactive tests type into a Tmux session and poll its screen. Spawn reuses fixed file
// names in the directory it is given, so runs in one directory must follow one another.
extern char** environ;

namespace {

// The path is joined at compile time from adjacent literals, so KELM_BUILD_DIR must be defined as
// a quoted string. It has to be a real path to the program, because posix_spawn does not search
// PATH.
constexpr char kShell[] = KELM_BUILD_DIR "/kelmsql";
// Bounds how long a child run by Spawn may take before it is killed. The terminal tests do not use
// it: Tmux::WaitFor has a shorter limit of its own.
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The exit code also stays -1 when the pipe or the process could not be made. Since the tests
// expect 0, 1 or 2, a run that never started cannot pass for one that did.
struct ShellRun {
  int exitCode = -1;  // 128 + signal when a signal ended it; -1 when it had to be killed
  std::string out;
  std::string err;
};

// A file that cannot be opened yields the empty string and no failure. The pager test relies on
// this: before the pager has ever started, its log does not exist and must read as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any earlier content. The stream is flushed and closed as the function returns, so a
// shell started on the next line reads the whole text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Waits for `pid` to end, up to the deadline, and returns how it ended.
int WaitFor(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child still runs, which keeps the loop in
    // charge of the deadline. A blocking wait would hang the whole test program on a shell that
    // hangs.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // The convention of Unix shells: a child ended by SIGSEGV, signal 11, gives 139, which no
      // test takes for an ordinary exit code.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    // An interrupted call falls through to the sleep and is tried again; another error, such as no
    // such child, would repeat for ever, so it ends the wait.
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This second wait blocks, which is fine after SIGKILL. It reaps the child, so that no
      // zombie is left and nothing writes to the output files any more when Spawn reads them.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "kelmsql did not end in time";
      return -1;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Runs `program` with `args` in `dir`, `input` written to its standard
// input through a pipe, its output and errors caught in files there. The
// environment holds PATH, HOME=dir and the `extraEnv` entries.
ShellRun Spawn(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
               const std::string& input, const std::vector<std::string>& extraEnv) {
  ShellRun run;
  // The shell may stop reading at an error; the write must then fail
  // rather than end the test program.
  signal(SIGPIPE, SIG_IGN);
  int pipeFds[2];
  // Close-on-exec matters for the write end: if the child inherited it, its own standard input
  // would never reach end of file. The copy that dup2 makes for the child's standard input does
  // not carry the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  // Output goes to files rather than pipes because the input is written in full before anything is
  // read back. With output pipes, a child blocked on a full one would stop reading, and both sides
  // would wait for each other. Each run truncates the files of the run before.
  const std::string outPath = dir + "/shell_out.txt";
  const std::string errPath = dir + "/shell_err.txt";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the SIG_IGN set above would pass to the child.
  // Resetting SIGPIPE here lets the shell start with the default action, as it would from a
  // command line.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // The strings own the bytes that argv points into. The pointers are taken only after the last
  // insertion, because growing the vector would move the strings and leave earlier pointers
  // dangling. The same holds for envStrings and envp below.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The environment is built from nothing, so settings of the person running the tests do not leak
  // in. HOME is the test's directory, which also keeps files that the programs look for or write
  // there apart from the real home.
  std::vector<std::string> envStrings{"HOME=" + dir};
  if (const char* path = getenv("PATH")) envStrings.push_back(std::string("PATH=") + path);
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence the strerror of the
  // result below.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must give up its copy of the read end. While it stayed open, writing to a shell
  // that had already exited would not fail, and the loop below would block for good once the pipe
  // was full.
  close(pipeFds[0]);
  if (spawned != 0) {
    close(pipeFds[1]);
    ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(spawned);
    return run;
  }
  // A pipe may take less than it is offered, so the loop goes on from what was accepted. A failed
  // write just ends it without a test failure: a shell that stops at an error in the script
  // legitimately leaves the rest unread.
  for (size_t done = 0; done < input.size();) {
    const ssize_t put = write(pipeFds[1], input.data() + done, input.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  // Closing the last write end is what tells the shell that its script is over. It has to come
  // before WaitFor, or a shell reading standard input would wait for more until the deadline kills
  // it.
  close(pipeFds[1]);
  run.exitCode = WaitFor(pid);
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

// The rows and texts every output mode is checked with: NULL, the empty
// text, numbers, and texts holding the characters that separate fields or
// lines in one mode or another.
constexpr char kSampleTable[] =
    "CREATE TABLE t(id INTEGER, v);"
    "INSERT INTO t VALUES (1, NULL), (2, ''), (3, 'a,b'), (4, 'say \"hi\"'),"
    " (5, 'two' || char(10) || 'lines'), (6, 'tab' || char(9) || 'x'), (7, 'p|q'), (8, -2.5);";

// Every test runs twice: with the protocol's extension (typed values,
// SQLite's error texts), and as a client of the original protocol alone
// (KELM_CLIENT_EXTENSIONS=off), against the same server.
class KelmsqlTest : public ::testing::TestWithParam<bool> {
 protected:
  // Expectations that differ between the two protocols branch on this; all others must hold for
  // both.
  bool Typed() const { return GetParam(); }

  // The environment of a kelmsql run: the password, and the extension off
  // for the original protocol.
  std::vector<std::string> Env(const std::string& password = "p") const {
    std::vector<std::string> env{"KELM_PASSWORD=" + password};
    if (!Typed()) env.push_back("KELM_CLIENT_EXTENSIONS=off");
    return env;
  }

  // Each test has its own fixture object and so starts a server of its own. The second database,
  // copy.db, is there for the dump test to load into. A failed ASSERT here makes googletest skip
  // the test body, so tests may take a running server for granted.
  void SetUp() override {
    ASSERT_TRUE(server_.Start({.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|p",
                                               "DATABASENAME=copy.db", "SECURITY=u|p"})}))
        << server_.error();
  }

  // Runs kelmsql as user u with password p on t.db, then `args`.
  ShellRun Run(const std::vector<std::string>& args, const std::string& input = "",
               const std::string& password = "p") {
    // The connection options come first and the test's own arguments last, so that a trailing SQL
    // text or FILE remains the final argument. Tests that need another port, database or
    // environment call Spawn directly.
    std::vector<std::string> all{"-p", std::to_string(server_.port()), "-u", "u", "-d", "t.db"};
    all.insert(all.end(), args.begin(), args.end());
    return Spawn(server_.dir(), kShell, all, input, Env(password));
  }

  // Runs `sql` on t.db (or `database`) through the client library.
  void Exec(const std::string& sql, const std::string& database = "t.db") {
    kelm::Client client = ConnectTo(server_);
    uint32_t db = 0;
    // An ASSERT leaves this function only. The calling test goes on, already marked as failed, so
    // later mismatches in the same test may just follow from a set-up statement that did not run.
    ASSERT_TRUE(client.Use("u", "p", database, &db).ok());
    const kelm::Status status = client.Exec(db, sql);
    ASSERT_TRUE(status.ok()) << status.ToString() << " for " << sql;
    EXPECT_TRUE(client.Disconnect(db).ok());
  }

  // The value of a one-row, one-column query, through the client library.
  std::string Value(const std::string& sql) {
    kelm::Client client = ConnectTo(server_);
    uint32_t db = 0;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The checks
    // therefore do not stop the function, and the test below on the status and the shape guards
    // the access to the row.
    EXPECT_TRUE(client.Use("u", "p", "t.db", &db).ok());
    kelm::ResultSet result;
    const kelm::Status status = client.QueryAll(db, sql, &result);
    EXPECT_TRUE(client.Disconnect(db).ok());
    EXPECT_TRUE(status.ok()) << status.ToString() << " for " << sql;
    // Anything but exactly one row of one column becomes "?", which no test expects. Callers can
    // thus compare the result directly, and a query that yields two rows fails as surely as one
    // that yields none.
    if (!status.ok() || result.rows.size() != 1 || result.rows[0].size() != 1) return "?";
    return result.rows[0][0];
  }

  TestServer server_;
};

// The generator gives false and true, and the lambda names them, so a single case can be picked
// with a filter such as Protocols/KelmsqlTest.AnErrorStopsTheScript/Original.
INSTANTIATE_TEST_SUITE_P(Protocols, KelmsqlTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Extension" : "Original";
                         });

TEST_P(KelmsqlTest, OutputModesThroughAPipe) {
  Exec(kSampleTable);
  struct Case {
    const char* mode;
    const char* expected;
  };
  // The texts are those of the original protocol, and the loop below adapts them for typed values.
  // The tab and the line feed show how modes differ: table and box spell the tab as \t but break
  // the cell at the line feed, tsv spells both so that a row stays one line, and csv and line
  // write both raw.
  const Case cases[] = {
      {"table",
       "+----+----------+\n"
       "| id | v        |\n"
       "+----+----------+\n"
       "| 1  |          |\n"
       "| 2  |          |\n"
       "| 3  | a,b      |\n"
       "| 4  | say \"hi\" |\n"
       "| 5  | two      |\n"
       "|    | lines    |\n"
       "| 6  | tab\\tx   |\n"
       "| 7  | p|q      |\n"
       "| 8  | -2.5     |\n"
       "+----+----------+\n"},
      {"box",
       "┌────┬──────────┐\n"
       "│ id │ v        │\n"
       "├────┼──────────┤\n"
       "│ 1  │          │\n"
       "│ 2  │          │\n"
       "│ 3  │ a,b      │\n"
       "│ 4  │ say \"hi\" │\n"
       "│ 5  │ two      │\n"
       "│    │ lines    │\n"
       "│ 6  │ tab\\tx   │\n"
       "│ 7  │ p|q      │\n"
       "│ 8  │ -2.5     │\n"
       "└────┴──────────┘\n"},
      // As the sqlite3 shell writes CSV: the empty text is "", and a field
      // with a space, a quote or a control character is quoted.
      {"csv",
       "id,v\n"
       "1,\"\"\n"
       "2,\"\"\n"
       "3,\"a,b\"\n"
       "4,\"say \"\"hi\"\"\"\n"
       "5,\"two\nlines\"\n"
       "6,\"tab\tx\"\n"
       "7,p|q\n"
       "8,-2.5\n"},
      {"tsv",
       "id\tv\n"
       "1\t\n"
       "2\t\n"
       "3\ta,b\n"
       "4\tsay \"hi\"\n"
       "5\ttwo\\nlines\n"
       "6\ttab\\tx\n"
       "7\tp|q\n"
       "8\t-2.5\n"},
      {"json",
       "[{\"id\":\"1\",\"v\":\"\"},\n"
       "{\"id\":\"2\",\"v\":\"\"},\n"
       "{\"id\":\"3\",\"v\":\"a,b\"},\n"
       "{\"id\":\"4\",\"v\":\"say \\\"hi\\\"\"},\n"
       "{\"id\":\"5\",\"v\":\"two\\nlines\"},\n"
       "{\"id\":\"6\",\"v\":\"tab\\tx\"},\n"
       "{\"id\":\"7\",\"v\":\"p|q\"},\n"
       "{\"id\":\"8\",\"v\":\"-2.5\"}]\n"},
      {"line",
       "   id = 1\n    v = \n\n   id = 2\n    v = \n\n   id = 3\n    v = a,b\n\n   id = 4\n    v = say "
       "\"hi\"\n\n"
       "   id = 5\n    v = two\nlines\n\n   id = 6\n    v = tab\tx\n\n   id = 7\n    v = p|q\n\n"
       "   id = 8\n    v = -2.5\n"},
  };
  // Typed values give JSON its null and numbers, as in the sqlite3 shell.
  constexpr char kTypedJson[] =
      "[{\"id\":1,\"v\":null},\n"
      "{\"id\":2,\"v\":\"\"},\n"
      "{\"id\":3,\"v\":\"a,b\"},\n"
      "{\"id\":4,\"v\":\"say \\\"hi\\\"\"},\n"
      "{\"id\":5,\"v\":\"two\\nlines\"},\n"
      "{\"id\":6,\"v\":\"tab\\tx\"},\n"
      "{\"id\":7,\"v\":\"p|q\"},\n"
      "{\"id\":8,\"v\":-2.5}]\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const ShellRun run = Run({"--mode", c.mode}, "SELECT id, v FROM t ORDER BY id;\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // A copy, because the typed CSV text is patched below. The first match of 1,"" is the row with
    // id 1, whose value is NULL, and its four characters become 1, with nothing after the comma.
    // Row 2 keeps its quotes, as its value really is the empty text.
    std::string expected = Typed() && std::string(c.mode) == "json" ? kTypedJson : c.expected;
    // Typed, NULL is no text: CSV writes nothing for it.
    if (Typed() && std::string(c.mode) == "csv") expected.replace(expected.find("1,\"\""), 4, "1,");
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
}

TEST_P(KelmsqlTest, DotCommandsSwitchModeHeadersAndOutput) {
  Exec(kSampleTable);
  WriteFile(server_.Path("more.sql"), "SELECT v FROM t WHERE id = 3;\n");
  // Each command must affect only what follows it. With headers off the first query prints 1 and
  // 2; the next goes to the file; .output without a name returns to standard output; the file read
  // by .read then prints with headers again; and nothing after .quit runs.
  const ShellRun run = Run({},
                           ".mode csv\n"
                           ".headers off\n"
                           "SELECT id FROM t WHERE id < 3 ORDER BY id;\n"
                           ".output " +
                               server_.Path("out.csv") +
                               "\n"
                               "SELECT v FROM t WHERE id = 4;\n"
                               ".output\n"
                               ".headers on\n"
                               ".read " +
                               server_.Path("more.sql") +
                               "\n"
                               ".timer on\n"
                               "VALUES (1);\n"
                               ".quit\n"
                               "SELECT 'not reached';\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // .mode csv ends lines with CR LF, as in the sqlite3 shell.
  EXPECT_EQ(run.out, "1\r\n2\r\nv\r\n\"a,b\"\r\ncolumn1\r\n1\r\n");
  // The file gets one line without a header, since .headers off was still in force, and with the
  // CR LF that .mode csv sets.
  EXPECT_EQ(ReadFile(server_.Path("out.csv")), "\"say \"\"hi\"\"\"\r\n");
  // The timing is looked for on standard error, so standard output can still be compared exactly.
  // Its figures vary from run to run, so just the fixed beginning is searched for.
  EXPECT_NE(run.err.find("Run Time: real "), std::string::npos) << run.err;
}

TEST_P(KelmsqlTest, JsonEscapesControlCharactersAndBytesThatAreNotUtf8) {
  const ShellRun run =
      Run({"--mode", "json"}, "SELECT 'é' || char(1) || CAST(x'c328' AS TEXT) || '\\' AS \"k\"\"ey\";\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "[{\"k\\\"ey\":\"é\\u0001\\u00c3(\\\\\"}]\n");
}

TEST_P(KelmsqlTest, EmptyResultsStillShowTheirColumns) {
  Exec("CREATE TABLE e(a, b);");
  struct Case {
    const char* mode;
    const char* expected;
  };
  const Case cases[] = {
      {"table", "+---+---+\n| a | b |\n+---+---+\n"},
      {"tsv", "a\tb\n"},
      // The sqlite3 shell's modes write nothing at all, as it does.
      {"csv", ""},
      {"json", ""},
      {"line", ""},
      {"column", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The SQL has no closing semicolon: the last statement given with -c runs without one.
    const ShellRun run = Run({"--mode", c.mode, "-c", "SELECT a, b FROM e"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
  }
}

TEST_P(KelmsqlTest, TableWidensColumnsForALaterBatch) {
  // The first batch sets the widths; a wider value in a later batch widens
  // the column from there on, after a separator line, and nothing above is
  // printed again.
  const ShellRun run =
      Run({"--batch", "2"}, "WITH x(v) AS (VALUES ('a'), ('bb'), ('a much longer one')) SELECT v FROM x;\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // With --batch 2 the first batch holds 'a' and 'bb', so the column is 2 wide. The third value
  // has 17 characters, and the new separator has 19 dashes: the value and one blank on each side.
  EXPECT_EQ(run.out,
            "+----+\n"
            "| v  |\n"
            "+----+\n"
            "| a  |\n"
            "| bb |\n"
            "+-------------------+\n"
            "| a much longer one |\n"
            "+-------------------+\n");
}

TEST_P(KelmsqlTest, AnErrorStopsTheScript) {
  const std::string script =
      "SELECT 1 AS a;\n"
      "SELEC 2;\n"
      "CREATE TABLE after_error(x);\n"
      "SELECT 3 AS c;\n";
  const ShellRun run = Run({"--mode", "csv"}, script);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "a\n1\n");
  // Both protocols carry SQLite's text for a syntax error; they differ in whether the code 1 is
  // shown. The line is that of the failing statement in the script, counted from 1.
  EXPECT_EQ(run.err,
            std::string(Typed() ? "Error:" : "Error 1:") + " near \"SELEC\": syntax error (line 2)\n");
  // A CREATE TABLE prints nothing, so the output alone could not show whether the statement after
  // the error ran. The catalogue can.
  EXPECT_EQ(Value("SELECT count(*) FROM sqlite_master WHERE name = 'after_error'"), "0");
}

TEST_P(KelmsqlTest, ContinueRunsTheRestAndStillFails) {
  const std::string script =
      "SELECT 1 AS a;\n"
      "INSERT INTO no_such_table VALUES (1);\n"
      "CREATE TABLE after_error(x);\n"
      "SELECT 3 AS c;\n";
  const ShellRun run = Run({"--mode", "csv", "--continue"}, script);
  // Running on does not hide the failure: the last statement succeeds and the exit code is still
  // 1.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "a\n1\nc\n3\n");
  // No syntax error here: through the original commands the server's code
  // is shown with SQLite's text for it.
  EXPECT_EQ(run.err, Typed() ? "Error: no such table: no_such_table (line 2)\n"
                             : "Error 1: SQL logic error (line 2)\n");
  EXPECT_EQ(Value("SELECT count(*) FROM sqlite_master WHERE name = 'after_error'"), "1");
}

TEST_P(KelmsqlTest, CommandOptionRunsItsStatements) {
  // The semicolon within 'x;y' must not split the statement, and SQLite names the column of a bare
  // VALUES column1. Two results follow one another with no separator, each under its own header.
  const ShellRun run = Run({"--mode", "csv", "-c", "SELECT 6 * 7 AS answer; VALUES ('x;y')"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "answer\n42\ncolumn1\nx;y\n");

  // The second statement fails because x exists by then, and the third must not run, so the
  // catalogue holds x without y. An error from -c carries no line number.
  const ShellRun failing = Run({"-c", "CREATE TABLE x(a); CREATE TABLE x(a); CREATE TABLE y(a)"});
  EXPECT_EQ(failing.exitCode, 1);
  EXPECT_EQ(failing.err, Typed() ? "Error: table x already exists\n" : "Error 1: SQL logic error\n");
  EXPECT_EQ(Value("SELECT count(*) FROM sqlite_master WHERE name IN ('x', 'y')"), "1");
}

TEST_P(KelmsqlTest, ErrorsCarrySqlitesTextThroughTheExtension) {
  // One constraint of each kind, and one row with a = 1, so that each INSERT below breaks exactly
  // one rule: a repeated 1 the UNIQUE, c = -1 the CHECK, and an explicit NULL the NOT NULL, for
  // which the default does not step in.
  Exec("CREATE TABLE u(a UNIQUE, b NOT NULL DEFAULT 0, c CHECK (c > 0)); INSERT INTO u(a) VALUES (1);");
  struct Case {
    const char* sql;
    const char* typed;     // with the extension: SQLite's message
    const char* original;  // through the original commands: the code's text
  };
  const Case cases[] = {
      {"SELECT * FROM nosuch;", "Error: no such table: nosuch", "Error 1: SQL logic error"},
      {"INSERT INTO u(a) VALUES (1);", "Error 19: UNIQUE constraint failed: u.a",
       "Error 19: constraint failed"},
      {"INSERT INTO u(a, c) VALUES (3, -1);", "Error 19: CHECK constraint failed: c > 0",
       "Error 19: constraint failed"},
      {"INSERT INTO u(a, b) VALUES (2, NULL);", "Error 19: NOT NULL constraint failed: u.b",
       "Error 19: constraint failed"},
      {"SELEC 2;", "Error: near \"SELEC\": syntax error", "Error 1: near \"SELEC\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const ShellRun run = Run({"-c", c.sql});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, std::string(Typed() ? c.typed : c.original) + "\n");
  }
  // The refusal at login reads the same in both protocols, so this expectation does not branch.
  const ShellRun denied = Run({"-c", "SELECT 1"}, "", "wrong");
  EXPECT_EQ(denied.err, "Error 1020: access denied\n");
}

TEST_P(KelmsqlTest, NullvalueAndBlobsInEveryMode) {
  if (!Typed()) GTEST_SKIP() << "the original commands send every value as text";
  const std::string query =
      ".nullvalue NULL\nSELECT NULL AS n, '' AS e, x'00ff' AS b, x'' AS z, 1.5 AS r, 7 AS i;\n";
  struct Case {
    const char* mode;
    const char* expected;
  };
  // .nullvalue applies to the modes meant for reading and to csv and tsv. The modes that write
  // literals, quote, insert and json, keep a real NULL whatever it is set to, because the word
  // would read back as something else.
  const Case cases[] = {
      {"table",
       "+------+---+---------+-----+-----+---+\n"
       "| n    | e | b       | z   | r   | i |\n"
       "+------+---+---------+-----+-----+---+\n"
       "| NULL |   | X'00FF' | X'' | 1.5 | 7 |\n"
       "+------+---+---------+-----+-----+---+\n"},
      {"csv", "n,e,b,z,r,i\nNULL,\"\",\"X'00FF'\",\"X''\",1.5,7\n"},
      {"tsv", "n\te\tb\tz\tr\ti\nNULL\t\tX'00FF'\tX''\t1.5\t7\n"},
      {"line", "    n = NULL\n    e = \n    b = X'00FF'\n    z = X''\n    r = 1.5\n    i = 7\n"},
      {"list", "n|e|b|z|r|i\nNULL||X'00FF'|X''|1.5|7\n"},
      {"html",
       "<TR><TH>n</TH>\n<TH>e</TH>\n<TH>b</TH>\n<TH>z</TH>\n<TH>r</TH>\n<TH>i</TH>\n</TR>\n"
       "<TR><TD>NULL</TD>\n<TD></TD>\n<TD>X&#39;00FF&#39;</TD>\n<TD>X&#39;&#39;</TD>\n<TD>1.5</TD>\n"
       "<TD>7</TD>\n</TR>\n"},
      // Literals that read back as the values, blobs in lower-case hex as
      // the sqlite3 shell writes them.
      {"quote", "'n','e','b','z','r','i'\nNULL,'',X'00ff',X'',1.5,7\n"},
      {"insert", "INSERT INTO \"table\"(n,e,b,z,r,i) VALUES(NULL,'',X'00ff',X'',1.5,7);\n"},
      // As the sqlite3 shell: null whatever .nullvalue says, a blob as a
      // string of its bytes.
      {"json", "[{\"n\":null,\"e\":\"\",\"b\":\"\\u0000\\u00ff\",\"z\":\"\",\"r\":1.5,\"i\":7}]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const ShellRun run = Run({"--mode", c.mode}, query);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
  }
  // The byte 0xFF and a leading NUL no longer break a row.
  const ShellRun expanded = Run({}, ".expanded on\nSELECT x'ff' AS v, 2 AS w, NULL AS x;\n");
  EXPECT_EQ(expanded.exitCode, 0) << expanded.err;
  // Without .nullvalue a NULL shows as nothing, and the line then ends at the bar with no blank
  // after it.
  EXPECT_EQ(expanded.out, "-[ RECORD 1 ]\nv | X'FF'\nw | 2\nx |\n");
}

TEST_P(KelmsqlTest, FileArgumentRunsTheFileAndNamesItInErrors) {
  const std::string path = server_.Path("script.sql");
  WriteFile(path, "CREATE TABLE f(a);\nINSERT INTO f VALUES (5);\n\nSELECT a FROM f;\nSELECT nope FROM f;\n");
  const ShellRun run = Run({"--mode", "csv", path});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "a\n5\n");
  EXPECT_EQ(run.err, std::string(Typed() ? "Error: no such column: nope" : "Error 1: SQL logic error") +
                         " (line 5 of " + path + ")\n");

  const ShellRun missing = Run({server_.Path("missing.sql")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

TEST_P(KelmsqlTest, MultiLineStatementsQuotesCommentsAndTriggers) {
  // Semicolons stand where they must not end a statement: in the trigger's body, in both kinds of
  // comment, in a string and in two styles of quoted names. The INSERT that begins with WITH must
  // be run as a write. The trigger logs y and y * 10, so 1 and 2 give 1, 10, 2, 20, which ORDER BY
  // prints as 1, 2, 10, 20.
  const std::string script =
      "CREATE TABLE src(y);\n"
      "CREATE TABLE log(x);\n"
      "CREATE TRIGGER copy AFTER INSERT ON src BEGIN\n"
      "  INSERT INTO log VALUES (new.y);\n"
      "  INSERT INTO log VALUES (new.y * 10);\n"
      "END;\n"
      "INSERT INTO src\n"
      "  VALUES (1);\n"
      "WITH more(v) AS (VALUES (2)) INSERT INTO src SELECT v FROM more;\n"
      "SELECT x /* a ; in a comment */\n"
      "  FROM log -- and ; here\n"
      "  ORDER BY x;\n"
      "SELECT 'a;b' AS \"c;d\", '' AS [e;f]; SELECT 'same line' AS s;\n";
  const ShellRun run = Run({"--mode", "csv"}, script);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // As in the sqlite3 shell, CSV quotes the empty text and text with a space.
  EXPECT_EQ(run.out, "x\n1\n2\n10\n20\nc;d,e;f\na;b,\"\"\ns\n\"same line\"\n");
}

TEST_P(KelmsqlTest, WrongPasswordIsAccessDenied) {
  const ShellRun run = Run({"-c", "SELECT 1"}, "", "wrong");
  EXPECT_NE(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error 1020: access denied\n");
}

// With the extension the shell logs in by SCRAM, which --no-clear-password
// allows; as a client of the original protocol it has only the clear login,
// which --no-clear-password refuses before the password is sent.
TEST_P(KelmsqlTest, NoClearPasswordLogsInOnlyByScram) {
  const ShellRun run = Run({"--no-clear-password", "-list", "-noheader", "-c", "SELECT 6 * 7"});
  if (Typed()) {
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "42\n");
  } else {
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(
        run.err,
        "Error: the server offers no SCRAM login, and --no-clear-password forbids sending the password\n");
    // The error text alone would not show when the shell gave up. The server's log is searched
    // too: a login that had been sent and turned down is not to be found there.
    EXPECT_EQ(server_.Stderr().find("Refused a login"), std::string::npos) << server_.Stderr();
  }
}

TEST_P(KelmsqlTest, ConnectionFailureSaysWhere) {
  // A port that was free a moment ago: nothing listens there.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  // Port 0, from the zeroed struct, lets the kernel pick a free port, and getsockname then reads
  // which one. The socket never listens and is closed before the shell starts, so the connection
  // is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  close(probe);

  // Spawned directly because Run would add the port of the live server. No host is given, so the
  // message also shows which address the shell uses by default.
  const ShellRun run = Spawn(server_.dir(), kShell, {"-p", port, "-d", "t.db", "-c", "SELECT 1"}, "", Env());
  EXPECT_EQ(run.exitCode, 1);
  // rfind with position 0 matches at the very start or not at all, so this is a test for a prefix.
  // The rest of the message is the reason for the failure and is left unchecked.
  EXPECT_EQ(run.err.rfind("Error: cannot connect to 127.0.0.1:" + port + ": ", 0), 0u) << run.err;
}

TEST_P(KelmsqlTest, StreamsALongResult) {
  // The result spans 40 batches of 5000 rows. The LIMIT inside the recursive query is what ends
  // the recursion, as the query has no other condition.
  const ShellRun run = Run({"--mode", "csv", "--batch", "5000"},
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 200000)\n"
                           "SELECT i, 'row ' || i AS label FROM n;\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  size_t lines = 0;
  size_t sum = 0;
  std::istringstream in(run.out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "i,label");
  while (std::getline(in, line)) {
    ++lines;
    // stoul reads the digits up to the comma and ignores the rest. The line is then compared with
    // the text rebuilt from that number, and the first bad line ends the loop, since one message
    // is enough where 200000 could follow.
    const size_t i = std::stoul(line);
    sum += i;
    if (line != std::to_string(i) + ",\"row " + std::to_string(i) + "\"") {
      ADD_FAILURE() << "bad line " << line;
      break;
    }
  }
  EXPECT_EQ(lines, 200000u);
  // Every line may be well formed and rows still be lost and others repeated; the count and the
  // sum together would show that. The sum is 20000100000, more than 32 bits hold, hence the size_t
  // arithmetic.
  EXPECT_EQ(sum, size_t{200000} * 200001 / 2);
}

// --- Catalogue commands, statements that return rows whatever their first
// word, and the settings.

TEST_P(KelmsqlTest, TablesSchemaAndIndexesShowTheCatalogue) {
  Exec(
      "CREATE TABLE shop(id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
      "CREATE TABLE shelf(n);"
      "CREATE INDEX shelf_n ON shelf(n);"
      "CREATE VIEW shop_names AS SELECT name FROM shop;");
  struct Case {
    const char* command;
    const char* expected;
  };
  // Names are padded to the longest plus two blanks: shop_names has 10 characters, so columns
  // begin every 12. SQLite makes sqlite_autoindex_shop_1 for the UNIQUE column by itself and
  // stores no SQL for it, so .indexes lists it and .schema does not. An argument is a LIKE
  // pattern, and a pattern that matches nothing is no error.
  const Case cases[] = {
      {".tables", "shelf       shop        shop_names\n"},
      {".tables sho%", "shop        shop_names\n"},
      {".schema shelf",
       "CREATE TABLE shelf(n);\n"
       "CREATE INDEX shelf_n ON shelf(n);\n"},
      {".schema",
       "CREATE TABLE shop(id INTEGER PRIMARY KEY, name TEXT UNIQUE);\n"
       "CREATE TABLE shelf(n);\n"
       "CREATE INDEX shelf_n ON shelf(n);\n"
       "CREATE VIEW shop_names AS SELECT name FROM shop;\n"},
      {".indexes", "shelf_n                  sqlite_autoindex_shop_1\n"},
      {".indexes shop", "sqlite_autoindex_shop_1\n"},
      {".tables nothing%", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ShellRun run = Run({}, std::string(c.command) + "\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
  }
}

TEST_P(KelmsqlTest, PragmaAndExplainPrintTheirRowsAndReturningWrites) {
  Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL DEFAULT 'x');");
  const ShellRun run = Run({"--mode", "csv"},
                           "PRAGMA table_info(t);\n"
                           "PRAGMA user_version = 7;\n"
                           "PRAGMA user_version;\n"
                           "INSERT INTO t(v) VALUES ('new') RETURNING id;\n"
                           "EXPLAIN QUERY PLAN SELECT v FROM t WHERE id = 1;\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The NULL default is the empty text through the original commands,
  // which CSV writes as "".
  EXPECT_EQ(run.out, std::string("cid,name,type,notnull,dflt_value,pk\n") +
                         (Typed() ? "0,id,INTEGER,0,,1\n" : "0,id,INTEGER,0,\"\",1\n") +
                         "1,v,TEXT,1,\"'x'\",0\n"
                         "user_version\n"
                         "7\n"
                         "id,parent,notused,detail\n"
                         "2,0,0,\"SEARCH t USING INTEGER PRIMARY KEY (rowid=?)\"\n");
  EXPECT_EQ(run.err, "");
  // Shows that the INSERT took effect, and just once: with two rows in the table Value would
  // return "?".
  EXPECT_EQ(Value("SELECT v FROM t"), "new");
}

TEST_P(KelmsqlTest, OnceEchoBailAndNullvalue) {
  Exec("CREATE TABLE t(a);");
  const std::string once = server_.Path("once.txt");
  const ShellRun run = Run({"--mode", "csv"}, ".once " + once +
                                                  "\n"
                                                  "SELECT 'to the file' AS a;\n"
                                                  "SELECT 'to the output' AS b;\n"
                                                  ".echo on\n"
                                                  "INSERT INTO t VALUES (1);\n"
                                                  ".echo off\n"
                                                  ".bail off\n"
                                                  "INSERT INTO no_such_table VALUES (1);\n"
                                                  "INSERT INTO t VALUES (2);\n"
                                                  ".bail on\n"
                                                  "INSERT INTO no_such_table VALUES (1);\n"
                                                  "INSERT INTO t VALUES (3);\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(ReadFile(once), "a\n\"to the file\"\n");
  // .once redirected a single statement, so the second query is back on standard output. Echoing
  // starts after .echo on, which is not echoed itself, and still covers the .echo off that ends
  // it.
  EXPECT_EQ(run.out, "b\n\"to the output\"\nINSERT INTO t VALUES (1);\n.echo off\n");
  const std::string noTable = Typed() ? "Error: no such table: no_such_table" : "Error 1: SQL logic error";
  EXPECT_EQ(run.err, noTable + " (line 8)\n" + noTable + " (line 11)\n");
  EXPECT_EQ(Value("SELECT group_concat(a) FROM t"), "1,2");

  // Through the original commands NULL arrives as the empty text, and the
  // shell says so.
  const ShellRun nullvalue = Run({}, ".nullvalue NULL\n");
  EXPECT_EQ(nullvalue.exitCode, 0);
  // Compares two bools, so the note must appear through the original protocol and must be absent
  // with the extension.
  EXPECT_EQ(nullvalue.err.find("sends NULL as the empty text") != std::string::npos, !Typed())
      << nullvalue.err;

  const ShellRun wrong = Run({}, ".expanded sideways\n.bail maybe\n.once\n");
  EXPECT_EQ(wrong.exitCode, 1);
  // All three commands in the script are wrong, but a script stops at its first error, so just the
  // first is reported.
  EXPECT_EQ(wrong.err, "Error: .expanded takes on, off or auto, not \"sideways\" (line 1)\n");
}

TEST_P(KelmsqlTest, ExpandedDisplayShowsAColumnPerLine) {
  const ShellRun run = Run({},
                           ".expanded on\n"
                           "SELECT 1 AS id, 'two' || char(10) || 'lines' AS body, '' AS empty\n"
                           "UNION ALL SELECT 2, 'x', 'y';\n"
                           ".mode box\n"
                           "SELECT 3 AS n;\n"
                           ".expanded off\n"
                           "SELECT 4 AS n;\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Names are padded to the longest one, here the 5 characters of empty, and the second line of a
  // value leaves the name blank but keeps the bar. Records are counted anew for each result. The
  // line characters follow the mode: ASCII under table, drawn lines once .mode box is set.
  EXPECT_EQ(run.out,
            "-[ RECORD 1 ]\n"
            "id    | 1\n"
            "body  | two\n"
            "      | lines\n"
            "empty |\n"
            "-[ RECORD 2 ]\n"
            "id    | 2\n"
            "body  | x\n"
            "empty | y\n"
            "─[ RECORD 1 ]\n"
            "n │ 3\n"
            "┌───┐\n"
            "│ n │\n"
            "├───┤\n"
            "│ 4 │\n"
            "└───┘\n");
}

// --- .import and .dump

TEST_P(KelmsqlTest, ImportReadsQuotesLineEndsAndManyRows) {
  constexpr int kRows = 100000;
  std::string csv = "id,name,note\r\n";
  for (int i = 1; i <= kRows; ++i) {
    const std::string n = std::to_string(i);
    // Four shapes of record by turns: a plain one with an empty last field, commas and doubled
    // quotes within quotes, line breaks within quotes, and apostrophes, which CSV does not treat
    // as quotes. The last shape ends with LF where the others use CR LF, so one file mixes both.
    switch (i % 4) {
      case 0:
        csv += n + ",plain " + n + ",\r\n";
        break;
      case 1:
        csv += n + ",\"with, comma\",\"say \"\"" + n + "\"\"\"\r\n";
        break;
      case 2:
        csv += n + ",\"two\nlines " + n + "\",\"crlf\r\ninside\"\r\n";
        break;
      case 3:
        csv += n + ",'single',\"\"\n";
        break;
    }
  }
  WriteFile(server_.Path("big.csv"), csv);
  // The table does not exist yet, so the import makes it and takes the column names from the first
  // record.
  const ShellRun run = Run({}, ".import " + server_.Path("big.csv") + " people\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Value("SELECT count(*) FROM people"), std::to_string(kRows));
  // Multiplied as int64_t, since the sum 5000050000 does not fit in 32 bits.
  EXPECT_EQ(Value("SELECT sum(id) FROM people"), std::to_string(int64_t{kRows} * (kRows + 1) / 2));
  // The first four rows cover each branch of the switch once, in the order 1, 2, 3, 0.
  EXPECT_EQ(Value("SELECT group_concat(name || '|' || note, '#') FROM people WHERE rowid <= 4"),
            "with, comma|say \"1\"#two\nlines 2|crlf\r\ninside#'single'|#plain 4|");
  // A table that the import makes has TEXT columns, so the ids are stored as text; sum() above
  // converted them to numbers.
  EXPECT_EQ(Value("SELECT group_concat(DISTINCT typeof(id)) FROM people"), "text");

  // Into a table that exists, every record is a row; the columns' types
  // apply. Records of the wrong length are warned about.
  Exec("CREATE TABLE nums(n INTEGER, label);");
  WriteFile(server_.Path("nums.csv"), "1,one\n2\n3,three,extra\n");
  const ShellRun into = Run({}, ".import " + server_.Path("nums.csv") + " nums\n");
  EXPECT_EQ(into.exitCode, 0) << into.err;
  EXPECT_EQ(into.err, server_.Path("nums.csv") + ":2: expected 2 columns but found 1: the rest are NULL\n" +
                          server_.Path("nums.csv") +
                          ":3: expected 2 columns but found 3: the extra ones are left out\n");
  // quote() turns the missing label into the word NULL. Joined directly, a NULL would make the
  // whole piece NULL, and group_concat would silently leave that row out.
  EXPECT_EQ(Value("SELECT group_concat(typeof(n) || ':' || n || ':' || quote(label)) FROM nums"),
            "integer:1:'one',integer:2:NULL,integer:3:'three'");

  // A broken file leaves nothing behind, not even the table it would make.
  WriteFile(server_.Path("broken.csv"), "a,b\n1,2\n3,\"open\n");
  const ShellRun broken = Run({}, ".import " + server_.Path("broken.csv") + " never\n");
  EXPECT_EQ(broken.exitCode, 1);
  // Two line numbers with different meanings: 3 is where the open quote begins in the CSV file,
  // and 1 is the .import command's own line in the script.
  EXPECT_EQ(broken.err, "Error: \"" + server_.Path("broken.csv") +
                            "\": the quoted field that begins on line 3 has no closing quote "
                            "(line 1)\n");
  EXPECT_EQ(Value("SELECT count(*) FROM sqlite_schema WHERE name = 'never'"), "0");
}

// Every row of every table of the database file at `path`, read directly
// with SQLite: each value's type and bytes, row by row.
std::vector<std::string> Contents(const std::string& path) {
  // The result is meant for comparing two databases, so it must not depend on how they were
  // filled: catalogue entries come by name and rows by rowid. A rebuilt database equals the
  // original only if schema texts, rowids, storage classes and bytes all agree.
  std::vector<std::string> contents;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  std::vector<std::string> tables;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name, type, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_stat%' "
                     "ORDER BY name",
                     -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto text = [&](int c) {
      // The catalogue's SQL column is NULL for the indexes SQLite makes itself, and building a
      // string from a null pointer is not allowed.
      const unsigned char* value = sqlite3_column_text(statement, c);
      return std::string(value ? reinterpret_cast<const char*>(value) : "(null)");
    };
    contents.push_back(text(1) + " " + text(0) + ": " + text(2));
    // This includes sqlite_sequence, so the AUTOINCREMENT counters are compared like any other
    // rows, and also virtual tables with the shadow tables behind them.
    if (text(1) == "table") tables.push_back(text(0));
  }
  sqlite3_finalize(statement);
  for (const std::string& table : tables) {
    std::string quoted = "\"";
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    const std::string sql = "SELECT rowid, * FROM " + quoted + " ORDER BY rowid";
    // A table without a rowid makes the first statement fail to compile. The fallback needs no
    // ORDER BY of its own to be stable, because such a table is stored in the order of its primary
    // key.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      // WITHOUT ROWID
      const std::string plain = "SELECT * FROM " + quoted;
      EXPECT_EQ(sqlite3_prepare_v2(db, plain.c_str(), -1, &statement, nullptr), SQLITE_OK) << plain;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row = table + ":";
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        // Read before the value is fetched: sqlite3_column_text may convert the value, after which
        // its type is no longer defined.
        const int type = sqlite3_column_type(statement, c);
        row += " " + std::to_string(type) + "=";
        if (type == SQLITE_FLOAT) {
          char exact[40];
          // %a writes every bit of the double in hexadecimal, so 0.1 becomes 0x1.999999999999ap-4.
          // A shorter decimal form could make two neighbouring values look equal and hide a loss
          // in the dump.
          std::snprintf(exact, sizeof exact, "%a", sqlite3_column_double(statement, c));
          row += exact;
        } else if (type != SQLITE_NULL) {
          const void* bytes =
              type == SQLITE_BLOB ? sqlite3_column_blob(statement, c) : sqlite3_column_text(statement, c);
          // The length comes from sqlite3_column_bytes, so text and blobs with NUL bytes inside
          // are compared to their end.
          row += "[" +
                 std::string(static_cast<const char*>(bytes),
                             static_cast<size_t>(sqlite3_column_bytes(statement, c))) +
                 "]";
        }
      }
      contents.push_back(row);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return contents;
}

TEST_P(KelmsqlTest, DumpRebuildsTablesRowsAndTypesExactly) {
  // Seven rows go into kinds, row 2 is deleted, and row 8 is added and deleted again. The counter
  // thus stands at 8 while the largest id is 7, so a dump that leaves the counter out is caught.
  // The trigger on pairs would overwrite every t with 'fired' if it existed while rows are loaded.
  // The generated column must not appear in an INSERT, since SQLite refuses a value for it.
  Exec(
      "CREATE TABLE kinds(id INTEGER PRIMARY KEY AUTOINCREMENT, v, r REAL, t TEXT);"
      "INSERT INTO kinds(v, r, t) VALUES"
      " (NULL, 0.1, ''), ('', 1.0 / 3, NULL), (x'00ff', 1e300, 'it''s'),"
      " (x'', -2.5e-300, 'two' || char(10) || 'lines' || char(13)),"
      " (x'ff00ff', 9e999, char(0) || 'after a NUL'), (9223372036854775807, -9e999, '1.5'),"
      " (-1.0, 123456789.123456789, '\xC3\xA9');"
      "DELETE FROM kinds WHERE id = 2; INSERT INTO kinds(v) VALUES (42); DELETE FROM kinds WHERE id = 8;"
      "CREATE TABLE pairs(k TEXT PRIMARY KEY, n) WITHOUT ROWID;"
      "INSERT INTO pairs VALUES ('b', 2), ('a', 1);"
      "CREATE TABLE \"odd \"\"name\"\"\"(\"col one\", x INTEGER GENERATED ALWAYS AS (length(\"col one\")));"
      "INSERT INTO \"odd \"\"name\"\"\" VALUES ('abc');"
      "CREATE VIRTUAL TABLE docs USING fts5(body);"
      "INSERT INTO docs(rowid, body) VALUES (7, 'hello world'), (9, 'second');"
      "CREATE INDEX kinds_t ON kinds(t);"
      "CREATE VIEW kind_count AS SELECT count(*) AS n FROM kinds;"
      "CREATE TRIGGER pairs_log AFTER INSERT ON pairs BEGIN UPDATE kinds SET t = 'fired'; END;");
  const ShellRun dump = Run({}, ".dump\n");
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  // The dump must recreate the full-text table with an ordinary statement, not by editing the
  // catalogue, and must leave its shadow tables, such as docs_data, to that statement.
  EXPECT_EQ(dump.out.find("writable_schema"), std::string::npos);
  EXPECT_EQ(dump.out.find("docs_data"), std::string::npos) << "a shadow table was dumped";
  const std::string original = server_.Path("t.db");
  const std::vector<std::string> expected = Contents(original);
  // Guards the comparisons below: two lists that were both empty would be equal and prove nothing.
  ASSERT_GT(expected.size(), 15u);

  // Fed to kelmsql, into a fresh database of the server's.
  WriteFile(server_.Path("dump.sql"), dump.out);
  // Run always connects to t.db, so the load into copy.db is spelled out. The dump is given as a
  // FILE, which also takes it through the shell's own splitting into statements.
  const ShellRun load =
      Spawn(server_.dir(), kShell,
            {"-p", std::to_string(server_.port()), "-u", "u", "-d", "copy.db", server_.Path("dump.sql")}, "",
            Env());
  ASSERT_EQ(load.exitCode, 0) << load.err;
  EXPECT_EQ(Contents(server_.Path("copy.db")), expected);

  // Fed to SQLite itself.
  const std::string direct = server_.Path("direct.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(direct.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // sqlite3_exec understands SQL alone, so this also proves that the dump holds no dot commands or
  // other forms known just to the shell.
  EXPECT_EQ(sqlite3_exec(db, dump.out.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(db);
  EXPECT_EQ(Contents(direct), expected);

  // One table: its rows, its index, its counter, nothing of the others.
  const ShellRun one = Run({}, ".dump kinds\n");
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_NE(one.out.find("CREATE INDEX kinds_t"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("INSERT INTO sqlite_sequence(name,seq) VALUES('kinds',8);"), std::string::npos)
      << one.out;
  // The word is part of the other table's name and of its trigger's, so neither may appear,
  // although the trigger's body updates kinds.
  EXPECT_EQ(one.out.find("pairs"), std::string::npos) << one.out;
}

TEST(KelmsqlArgs, ABadArgumentIsOneLineThatNamesIt) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // what the line says before "; try ..."
  };
  // Most cases name a database so that its absence is not what the shell complains about. The ones
  // with just -x or -c show that a bad option is reported ahead of the missing database.
  const Case cases[] = {
      {{"--mode", "fancy", "-d", "t.db"},
       "unknown output mode 'fancy' "
       "(table, box, csv, tsv, json, line, list, tabs, column, markdown, html, insert or quote)"},
      {{"--batch", "0", "-d", "t.db"}, "the batch size must be a number from 1 to 1000000, not '0'"},
      {{"-p", "70000", "-d", "t.db"}, "the port must be a number from 1 to 65535, not '70000'"},
      {{"-h", "db1,,db2", "-d", "t.db"}, "an empty server in the list \"db1,,db2\""},
      {{"-h", "db1,db2:0", "-d", "t.db"}, "the port of \"db2:0\" must be a number from 1 to 65535"},
      {{"--password", "-d", "t.db"},
       "the password is never taken from the command line: set KELM_PASSWORD or type it when "
       "asked"},
      {{"--bogus", "-d", "t.db"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-c"}, "option '-c' needs a value"},
      {{"--compress=yes", "-d", "t.db"}, "option '--compress=yes' takes no value"},
      {{"-c", "SELECT 1"}, "no database given (-d DATABASE)"},
      {{"-d", "t.db", "-c", "SELECT 1", "file.sql"}, "give either -c SQL or a FILE, not both"},
      {{"-d", "t.db", "-c", "SELECT 1", "SELECT 2"}, "give either -c SQL or SQL, not both"},
      {{"-d", "t.db", "SELECT 1", "SELECT 2"}, "only one FILE or SQL may be given"},
      {{"-d", "t.db", "-cmd"}, "option '-cmd' needs a value"},
  };
  // No server is needed: the shell refuses before it connects.
  char pattern[] = "/tmp/kelmsql_args_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
  const std::string dir = pattern;
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    const ShellRun run = Spawn(dir, kShell, c.args, "", {"KELM_PASSWORD=p"});
    // Exit code 2 keeps a wrong command line apart from a failed statement or connection, which
    // give 1.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("kelmsql: ") + c.message + "; try 'kelmsql --help'\n");
  }
  const ShellRun help = Spawn(dir, kShell, {"--help"}, "", {});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: kelmsql", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  std::filesystem::remove_all(dir);
}

// --- An interactive session on a pseudo-terminal made by tmux.

// Runs a command through the shell and returns its standard output.
std::string Capture(const std::string& command) {
  // The exit status is dropped and a failed popen gives the empty string. Callers judge by the
  // output alone, and those that want error messages too add 2>&1 to the command.
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
  }
  return output;
}

// A tmux server of the test's own, its socket in `dir`, with one session
// running `command`; ended with the test.
class Tmux {
 public:
  Tmux(const std::string& dir, const std::string& command) : tmux_("tmux -S " + dir + "/tmux.socket ") {
    // The command stands between single quotes, so it must not contain one; in return, a $? inside
    // it reaches the session's shell unexpanded. The size of 120 by 40 is fixed because the tests
    // of .expanded auto and of the pager depend on it. A socket of its own keeps the session apart
    // from any other tmux server.
    Capture(tmux_ + "new-session -d -s shell -x 120 -y 40 '" + command + "' 2>&1");
  }
  // Ends the session together with whatever still runs in it, such as the sleep that the tests
  // append to their command.
  ~Tmux() { Capture(tmux_ + "kill-server 2>&1"); }

  // Types `keys` (bytes, sent as hexadecimal so that nothing is taken for
  // a tmux key name or separator).
  void Type(const std::string& keys) {
    std::string hex;
    char byte[4];
    // unsigned char, because a negative char would be widened and print as more than two digits. A
    // blank, two digits and the closing NUL fill the four bytes: "a\r" is sent as 61 0d.
    for (unsigned char c : keys) {
      std::snprintf(byte, sizeof byte, " %02x", c);
      hex += byte;
    }
    Capture(tmux_ + "send-keys -t shell -H" + hex);
  }

  std::string Screen() { return Capture(tmux_ + "capture-pane -p -t shell 2>&1"); }

  // Polls the screen until it shows `text`; false at the deadline. The
  // screen comes without the blanks at the ends of its lines.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // The whole visible screen is searched, earlier output and echoed input included. Callers
      // therefore wait for text that the typed line does not contain in that form, for example a
      // header and its value on two lines.
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string tmux_;
};

TEST(KelmsqlInteractive, PromptMultiLineStatementAndQuit) {
  if (Capture("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|s3cret-pw"})}))
      << server.error();
  // env -u makes sure that no inherited password is used, so the shell has to ask. The echo puts
  // the exit code on the screen, and the sleep keeps the session alive afterwards: tmux closes it
  // when its command ends, and the text would be gone.
  const std::string command = "env -u KELM_PASSWORD HOME=" + server.dir() + " " + kShell + " -p " +
                              std::to_string(server.port()) + " -u u -d t.db; echo EXITED $?; sleep 60";
  // Declared after the server, so it is destroyed first, and the shell is gone before its server
  // stops.
  Tmux tmux(server.dir(), command);

  ASSERT_TRUE(tmux.WaitFor("Password:")) << tmux.Screen();
  tmux.Type("s3cret-pw\r");
  ASSERT_TRUE(tmux.WaitFor("kelmsql>")) << tmux.Screen();
  EXPECT_EQ(tmux.Screen().find("s3cret-pw"), std::string::npos) << "the password was echoed";
  EXPECT_NE(tmux.Screen().find("as u, not encrypted, password proved by SCRAM.\n"), std::string::npos)
      << tmux.Screen();

  tmux.Type("SELECT 1 AS one,\r");
  ASSERT_TRUE(tmux.WaitFor("   ...>")) << tmux.Screen();
  tmux.Type("  'two' AS two;\r");
  ASSERT_TRUE(tmux.WaitFor("| one | two |\n+-----+-----+\n| 1   | two |\n")) << tmux.Screen();

  // Ctrl-C drops a half-typed statement; the next one runs alone.
  tmux.Type("SELECT 'dropped");
  ASSERT_TRUE(tmux.WaitFor("SELECT 'dropped")) << tmux.Screen();
  tmux.Type("\x03");
  // The prompt must follow the abandoned text directly. A prompt for continuation would mean that
  // the open quote was still being read, and the lines typed next would land inside the string.
  ASSERT_TRUE(tmux.WaitFor("SELECT 'dropped\nkelmsql>")) << tmux.Screen();
  tmux.Type(".mode csv\rSELECT 42 AS answer;\r");
  ASSERT_TRUE(tmux.WaitFor("answer\n42\n")) << tmux.Screen();

  tmux.Type(".quit\r");
  ASSERT_TRUE(tmux.WaitFor("EXITED 0")) << tmux.Screen();

  // Read after EXITED has appeared, when the shell has surely finished with the file. HOME was set
  // to the test's directory, so the history is found there. The answered statement must be in it,
  // the password and the dropped line must not.
  const std::string history = ReadFile(server.dir() + "/.kelmsql_history");
  EXPECT_NE(history.find("answer"), std::string::npos) << history;
  EXPECT_EQ(history.find("s3cret-pw"), std::string::npos) << history;
  EXPECT_EQ(history.find("dropped"), std::string::npos) << history;
}

// Ctrl-C during a long query stops it on the server: the prompt comes back
// with the interrupt reported, and the session goes on.
TEST(KelmsqlInteractive, CtrlCCancelsARunningQueryOnTheServer) {
  if (Capture("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|p"})}))
      << server.error();
  const std::string command = "env KELM_PASSWORD=p HOME=" + server.dir() + " " + kShell + " -p " +
                              std::to_string(server.port()) + " -u u -d t.db; echo EXITED $?; sleep 60";
  Tmux tmux(server.dir(), command);
  ASSERT_TRUE(tmux.WaitFor("kelmsql>")) << tmux.Screen();
  // Counting to 10^9 takes minutes; the test's deadlines are seconds.
  tmux.Type(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000)"
      " SELECT count(*) AS n FROM c;\r");
  // Waiting for the echoed text and then a little longer gives the query time to start. Ctrl-C
  // sent too early would just drop the typed line, and no interrupt would be reported.
  ASSERT_TRUE(tmux.WaitFor("x < 1000000000)")) << tmux.Screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tmux.Type("\x03");
  ASSERT_TRUE(tmux.WaitFor("Error 9: interrupted\nkelmsql>")) << tmux.Screen();
  tmux.Type(".mode csv\rSELECT 42 AS after;\r");
  ASSERT_TRUE(tmux.WaitFor("after\n42\n")) << tmux.Screen();
  tmux.Type(".quit\r");
  ASSERT_TRUE(tmux.WaitFor("EXITED 0")) << tmux.Screen();
}

// A session on a 120-column, 40-line terminal whose $PAGER is a script that
// notes each start and passes its input on to a file.
TEST(KelmsqlInteractive, DotCommandsExpandedAutoAndThePager) {
  if (Capture("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|p"})}))
      << server.error();
  const std::string pager = server.dir() + "/pager.sh";
  // Both files are appended to: each start adds a line to the first, so the test can tell how
  // often the pager ran, and all that was piped to it collects in the second.
  WriteFile(pager, "#!/bin/sh\necho started >> " + server.dir() + "/pager.starts\ncat >> " + server.dir() +
                       "/paged.txt\n");
  chmod(pager.c_str(), 0755);
  WriteFile(server.dir() + "/small.csv", "k,v\n1,\"a,b\"\n2,\"multi\nline\"\n");
  const std::string command = "env KELM_PASSWORD=p HOME=" + server.dir() + " PAGER=" + pager + " " + kShell +
                              " -p " + std::to_string(server.port()) +
                              " -u u -d t.db; echo EXITED $?; sleep 60";
  Tmux tmux(server.dir(), command);
  ASSERT_TRUE(tmux.WaitFor("kelmsql>")) << tmux.Screen();
  const auto starts = [&] { return ReadFile(server.dir() + "/pager.starts"); };

  // All three commands are typed at once, and the shell must take them one by one. The waits below
  // match output that comes from .tables and .schema, not the echo of what was typed.
  tmux.Type(".import " + server.dir() + "/small.csv small\r.tables\r.schema small\r");
  ASSERT_TRUE(tmux.WaitFor("\nsmall\n")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("CREATE TABLE \"small\"(\"k\" TEXT, \"v\" TEXT);")) << tmux.Screen();
  tmux.Type(".mode csv\rPRAGMA table_info(small);\r");
  ASSERT_TRUE(tmux.WaitFor("cid,name,type,notnull,dflt_value,pk\n0,k,TEXT,0,,0\n1,v,TEXT,0,,0\n"))
      << tmux.Screen();
  tmux.Type(".dump small\r");
  // The 2 is quoted because imported columns are TEXT, and the line break in the value is written
  // raw.
  ASSERT_TRUE(tmux.WaitFor("INSERT INTO \"small\"(\"k\",\"v\") VALUES('2','multi\nline');\n"))
      << tmux.Screen();

  // auto: a row wider than the terminal is shown a column per line; a
  // narrow one keeps its frame.
  tmux.Type(".mode table\r.expanded auto\rSELECT 'narrow' AS n;\r");
  ASSERT_TRUE(tmux.WaitFor("| narrow |")) << tmux.Screen();
  // SQLite's printf repeats the character 130 times for %.130c, which is more than the 120 columns
  // of the terminal and so forces the display with a column per line.
  tmux.Type("SELECT 1 AS id, printf('%.130c', 'w') AS wide;\r");
  ASSERT_TRUE(tmux.WaitFor("-[ RECORD 1 ]")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("id   | 1\nwide | www")) << tmux.Screen();
  tmux.Type(".expanded off\r");

  // A result that fits the screen is written as it is; a longer one goes
  // through the pager, whole.
  tmux.Type("VALUES ('fits');\r");
  ASSERT_TRUE(tmux.WaitFor("| fits")) << tmux.Screen();
  // The short result leaves the log file unmade, and ReadFile gives "" for that.
  EXPECT_EQ(starts(), "");
  tmux.Type(
      ".mode list\rWITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 100)"
      " SELECT i AS paged FROM n;\r");
  std::string expected = "paged\n";
  for (int i = 1; i <= 100; ++i) expected += std::to_string(i) + "\n";
  // The pager is a process of its own and may still be writing, so the file is polled until it
  // holds the header and all 100 rows, 101 lines on a screen of 40. Once it does, the log must
  // show exactly one start.
  EXPECT_TRUE(Eventually([&] { return ReadFile(server.dir() + "/paged.txt") == expected; }))
      << ReadFile(server.dir() + "/paged.txt");
  EXPECT_EQ(starts(), "started\n");

  // .pager off writes long results to the terminal.
  tmux.Type(
      ".pager off\rWITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 100)"
      " SELECT 'unpaged ' || i FROM n;\r");
  ASSERT_TRUE(tmux.WaitFor("unpaged 100\n")) << tmux.Screen();
  // The count is unchanged after another result of 100 rows, so .pager off was obeyed.
  EXPECT_EQ(starts(), "started\n");
  tmux.Type(".quit\r");
  ASSERT_TRUE(tmux.WaitFor("EXITED 0")) << tmux.Screen();
}

TEST_P(KelmsqlTest, NoPagerWithoutATerminal) {
  const std::string pager = server_.Path("pager.sh");
  WriteFile(pager, "#!/bin/sh\ntouch " + server_.Path("pager.ran") + "\ncat\n");
  chmod(pager.c_str(), 0755);
  // Spawned directly, since Run offers no way to add PAGER to the environment. The result is as
  // long as one that would be paged on a terminal; here both ends of the shell are a pipe and a
  // file.
  const ShellRun run = Spawn(server_.dir(), kShell,
                             {"-p", std::to_string(server_.port()), "-u", "u", "-d", "t.db", "--mode", "csv"},
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 500)"
                             " SELECT i FROM n;\n",
                             [&] {
                               std::vector<std::string> env = Env();
                               env.push_back("PAGER=" + pager);
                               return env;
                             }());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The header and 500 rows. The check on the marker file that follows matters too, because the
  // pager script passes its input through, and the output would look right even if it had run.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 501);
  EXPECT_FALSE(std::filesystem::exists(server_.Path("pager.ran")));
}

}  // namespace

// What the sqlite3 program prints for `args` (flags, then -cmd dot
// commands) over the local copy of a fixture, then `sql`.
ShellRun RunSqlite3(const std::string& dir, const std::string& database, std::vector<std::string> args,
                    const std::string& sql) {
  // The sqlite3 program takes its options first, then the database, then the SQL, so -batch goes
  // to the front and the other two to the end. The arguments are taken by value because they are
  // extended here.
  args.insert(args.begin(), "-batch");
  args.push_back(database);
  args.push_back(sql);
  return Spawn(dir, "/usr/bin/sqlite3", args, "", {});
}

// Compared with the whole of standard error, so the note must come once and alone.
constexpr char kNullNote[] =
    "Note: the server sends NULL as the empty text, so NULL prints as nothing whatever .nullvalue says\n";

// The fixture that kelmsql's sqlite3 modes are compared over: NULL and the
// empty text, integers at the ends of their range, reals that 15 digits
// cannot hold, unicode and wide text, text longer than a wrapped column,
// and the characters that each mode quotes or escapes.
constexpr char kCompareFixture[] =
    "CREATE TABLE f(id INTEGER, t TEXT, r REAL, \"odd name\" ANY);"
    "INSERT INTO f VALUES"
    " (1, NULL, NULL, ''),"
    " (2, '', 0.1, 'plain'),"
    " (3, 'héllo wörld', 1e300, 'a,b'),"
    " (4, '漢字テキスト', -2.5e-10, 'say \"hi\" it''s'),"
    " (5, 'two' || char(10) || 'lines', 100.0, 'cr' || char(13) || char(10) || 'lf'),"
    " (6, 'tab' || char(9) || 'x', 1.0 / 3, '<b>&amp;</b>'),"
    " (7, 'The quick brown fox jumps over the lazy dog; the lazy dog sleeps on regardless of it all.',"
    "  1e20, 9223372036854775807),"
    " (8, ' lead and trail ', 123456789.123456789, -9223372036854775808),"
    " (9, 'p|q;r', 9e999, -9e999),"
    " (10, 'ctl' || char(1) || 'x' || char(127), 2.0, 0.30000000000000004),"
    " (11, 'edges', 9223372036854775808.0, 1e19),"
    " (12, -0.0, -9223372036854775808.0, 4.5e15);";

TEST_P(KelmsqlTest, ModesPrintWhatTheSqlite3ProgramPrints) {
  Exec(kCompareFixture);
  const std::string local = server_.Path("local.db");
  {
    // The sqlite3 program fills its own file from the same SQL that Exec sends to the server, so a
    // difference in output comes from the shells and not from the data.
    const ShellRun made = RunSqlite3(server_.dir(), local, {}, kCompareFixture);
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  // Several results in one text: the fixture; one without rows (nothing
  // is printed for it); names that are unicode, wide or long; one column.
  const std::string query =
      "SELECT id, t, r, \"odd name\" FROM f ORDER BY id;"
      "SELECT * FROM f WHERE id < 0;"
      "SELECT t AS \"名前\", id AS \"a much longer column name than any value\", r AS \"é\" FROM f"
      " WHERE id BETWEEN 2 AND 5 ORDER BY id;"
      "SELECT 'only' AS \"\"";
  // The original commands carry texts alone, and NULL as '': compared over
  // values that are texts in both programs, none of them NULL or empty.
  const std::string textQuery =
      "SELECT CAST(id AS TEXT) AS id, coalesce(nullif(t, ''), '-') AS t, CAST(r AS TEXT) AS r,"
      " CAST(\"odd name\" AS TEXT) AS \"odd name\" FROM f WHERE r IS NOT NULL AND \"odd name\" <> ''"
      " ORDER BY id;"
      "SELECT * FROM f WHERE id < 0";
  // Flags and dot commands, given alike to both programs.
  const std::vector<std::vector<std::string>> cases = {
      {"-list", "-header"},
      {"-list", "-noheader"},
      {"-csv", "-header"},
      {"-csv", "-noheader", "-cmd", ".nullvalue NULL"},
      {"-tabs", "-header"},
      {"-line", "-header"},
      {"-line", "-noheader", "-cmd", ".nullvalue (null)"},
      {"-column", "-header"},
      {"-column", "-noheader"},
      {"-markdown", "-header"},
      {"-html", "-header"},
      {"-html", "-noheader"},
      {"-quote", "-header"},
      {"-quote", "-noheader"},
      {"-json", "-header"},
      {"-header", "-cmd", ".mode insert"},
      {"-noheader", "-cmd", ".mode insert copy"},
      {"-header", "-cmd", ".mode column"},
      {"-header", "-cmd", ".mode markdown"},
      {"-header", "-cmd", ".mode column", "-cmd", ".width 3 -12 0 5"},
      {"-header", "-cmd", ".mode markdown", "-cmd", ".width -4 6"},
      {"-noheader", "-cmd", ".mode column", "-cmd", ".width 1 1 1 1"},
      {"-list", "-header", "-cmd", ".separator ; +"},
      {"-header", "-cmd", ".mode csv", "-cmd", ".separator \\t \\n"},
      {"-header", "-cmd", ".mode quote", "-cmd", ".separator \" | \""},
      {"-list", "-header", "-separator", "::", "-newline", "<>\\n", "-nullvalue", "-"},
      {"-header", "-cmd", ".mode csv"},
      {"-noheader", "-cmd", ".mode quote"},
      {"-header", "-cmd", ".mode line"},
      {"-header", "-cmd", ".mode html"},
      {"-header", "-cmd", ".mode json"},
      {"-header", "-cmd", ".mode list"},
      {"-noheader", "-markdown"},
      {"-noheader", "-json", "-cmd", ".nullvalue N"},
      {"-header", "-cmd", ".mode html", "-cmd", ".nullvalue <n>"},
      {"-header", "-cmd", ".mode insert \"new table\"", "-cmd", ".nullvalue N"},
      {"-header", "-cmd", ".mode column", "-cmd", ".nullvalue NULL", "-cmd", ".width 0 -8"},
      {"-header", "-cmd", ".mode csv", "-cmd", ".mode line"},
      {"-header", "-cmd", ".mode tabs", "-cmd", ".nullvalue \\\\N"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string name;
    for (const std::string& arg : args) name += arg + " ";
    SCOPED_TRACE(name);
    // The dot commands and flags are the same for both protocols; just the query differs, because
    // through the original commands numbers and NULL could not match what sqlite3 prints for them.
    const std::string& sql = Typed() ? query : textQuery;
    const ShellRun expected = RunSqlite3(server_.dir(), local, args, sql);
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    // Without this, two programs that both printed nothing would count as agreeing.
    ASSERT_NE(expected.out, "");
    std::vector<std::string> shellArgs = args;
    shellArgs.push_back(sql);
    const ShellRun run = Run(shellArgs);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, expected.out);
    // Through the original commands .nullvalue is noted as having no effect.
    const bool noted = !Typed() && name.find(".nullvalue") != std::string::npos;
    // The search includes the dot, so the -nullvalue option in one of the cases does not match,
    // and no note is expected for it.
    EXPECT_EQ(run.err, noted ? kNullNote : "");
  }
}

TEST_P(KelmsqlTest, LeavingInsideATransactionRollsItBack) {
  Exec("CREATE TABLE q(a); INSERT INTO q VALUES (1), (2);");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
  };
  // The ways to leave with a transaction open: the end of -c, of an SQL argument or of piped
  // input, .quit, an error that stops the run, a savepoint without BEGIN, a transaction opened by
  // -cmd, and a second one after a ROLLBACK. Each deletes all rows, so a single committed case
  // would leave the table empty.
  const Case cases[] = {
      {{"-c", "BEGIN; DELETE FROM q;"}, "", 0},
      {{"BEGIN; DELETE FROM q;"}, "", 0},
      {{}, "BEGIN;\nDELETE FROM q;\n", 0},
      {{}, "BEGIN;\nDELETE FROM q;\n.quit\n", 0},
      {{"-c", "SAVEPOINT s; DELETE FROM q;"}, "", 0},
      {{"-c", "BEGIN; DELETE FROM q; ROLLBACK TO nosuch;"}, "", 1},
      {{"-c", "BEGIN; DELETE FROM q; SELEC 1;"}, "", 1},
      {{"-cmd", "BEGIN", "-c", "DELETE FROM q"}, "", 0},
      {{"-c", "BEGIN; DELETE FROM q; ROLLBACK; BEGIN; DELETE FROM q;"}, "", 0},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& arg : c.args) name += arg + " ";
    SCOPED_TRACE(name + c.input);
    const ShellRun run = Run(c.args, c.input);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Not on a terminal: the roll-back goes unsaid.
    EXPECT_EQ(run.err.find("rolled back"), std::string::npos) << run.err;
    // Asked over a separate connection once the shell has ended. The table is shared by all the
    // cases, so each one must leave both rows for the next.
    EXPECT_EQ(Value("SELECT count(*) FROM q"), "2");
  }
  // What was committed stays.
  const ShellRun committed = Run({"-c", "BEGIN; DELETE FROM q WHERE a = 1; COMMIT; BEGIN; DELETE FROM q;"});
  EXPECT_EQ(committed.exitCode, 0) << committed.err;
  EXPECT_EQ(Value("SELECT group_concat(a) FROM q"), "2");
}

TEST_P(KelmsqlTest, Sqlite3CommandLineForms) {
  Exec(kSampleTable);
  WriteFile(server_.Path("script.sql"), "SELECT 'from the file' AS f;\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* out;
  };
  // The csv cases show two line ends: .mode csv ends its lines with CR LF, while the -csv option
  // uses LF. In JSON a real is written with enough digits to show what the double holds, so 0.1
  // becomes 0.10000000000000000555, and an infinity becomes 1e999, which reads back as one.
  const Case cases[] = {
      // The SQL as the last argument.
      {{"-list", "SELECT id FROM t WHERE id < 3 ORDER BY id"}, "", "id\n1\n2\n"},
      {{"-noheader", "-list", "SELECT 1; SELECT 2"}, "", "1\n2\n"},
      {{"-list", ".mode"}, "", "current output mode: list\n"},
      {{"-list", server_.Path("script.sql")}, "", "f\nfrom the file\n"},
      // -cmd runs first, in order, then the input.
      {{"-cmd", ".mode csv", "-cmd", ".headers off"}, "SELECT 'a b', 3;\n", "\"a b\",3\r\n"},
      {{"-cmd", "CREATE TABLE made(x)", "-list", "SELECT count(*) AS n FROM made"}, "", "n\n0\n"},
      {{"-json", "-c", "SELECT 0.1 AS r, 1e308 * 10 AS i, -3 AS n"},
       "",
       "[{\"r\":0.10000000000000000555,\"i\":1e999,\"n\":-3}]\n"},
      {{"-header", "-csv", "SELECT 1 AS one"}, "", "one\n1\n"},
      {{"-echo", "-list", "-noheader"}, "SELECT 5;\n", "SELECT 5;\n5\n"},
      {{"-list", "-separator", "~", "-nullvalue", "<null>", "SELECT NULL, 'x'"}, "", "NULL~'x'\n<null>~x\n"},
      {{"-batch", "-quote", "-noheader"}, "SELECT 'it''s', x'01';\n", "'it''s',X'01'\n"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& arg : c.args) name += arg + " ";
    SCOPED_TRACE(name);
    const ShellRun run = Run(c.args, c.input);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Three cases hold values that are not text and so look different through the original
    // commands. They are recognised by words in the joined arguments, which a new case with the
    // same words would also match. In the last, the first line is unchanged, since NULL and 'x'
    // there are column names taken from the SQL.
    std::string expected = c.out;
    // The original commands carry every value as text, NULL as ''.
    if (!Typed() && name.find("-json") != std::string::npos) {
      expected = "[{\"r\":\"0.1\",\"i\":\"Inf\",\"n\":\"-3\"}]\n";
    }
    if (!Typed() && name.find("-quote") != std::string::npos) expected = "'it''s','\x01'\n";
    if (!Typed() && name.find("<null>") != std::string::npos) expected = "NULL~'x'\n~x\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
  // -bail stops at the first failure, as scripts do by default.
  const ShellRun bail = Run({"-bail", "-list"}, "SELECT 1;\nSELEC 2;\nSELECT 3;\n");
  EXPECT_EQ(bail.exitCode, 1);
  // One header and one row: the column of SELECT 1 is itself named 1.
  EXPECT_EQ(bail.out, "1\n1\n");
  // A failing -cmd stops the run there.
  const ShellRun failing = Run({"-cmd", "SELEC 1", "-list", "SELECT 'not run'"});
  EXPECT_EQ(failing.exitCode, 1);
  EXPECT_EQ(failing.out, "");
}

TEST_P(KelmsqlTest, ShowPrintSeparatorAndImportSkip) {
  // Single quotes keep the backslash of N\A as it is, and .show prints it doubled; in double
  // quotes, as without quotes, \t, \r and \n are resolved to the characters. The comparison stops
  // before the bail line, and the rest of the listing is not checked.
  const ShellRun show =
      Run({}, ".mode column\n.width 4 -2\n.separator \\t \"\\r\\n\"\n.nullvalue 'N\\A'\n.show\n");
  EXPECT_EQ(show.exitCode, 0) << show.err;
  EXPECT_EQ(show.out.substr(0, show.out.find("        bail:")),
            "        echo: off\n"
            "     headers: on\n"
            "        mode: column --wrap 60\n"
            "   nullvalue: \"N\\\\A\"\n"
            "      output: stdout\n"
            "colseparator: \"\\t\"\n"
            "rowseparator: \"\\r\\n\"\n"
            "       width: 4 -2 \n")
      << show.out;

  // Dot commands may be shortened, as in sqlite3, where one command alone
  // begins so.
  const ShellRun shortened =
      Run({"-list"}, ".header off\n.sep ;\n.nullv N\nSELECT NULL, 2;\n.q\nSELECT 3;\n");
  EXPECT_EQ(shortened.exitCode, 0) << shortened.err;
  EXPECT_EQ(shortened.out, Typed() ? "N;2\n" : ";2\n");
  // Both .echo and .expanded begin with .e, so the short form names neither and is refused.
  const ShellRun ambiguous = Run({}, ".e on\n");
  EXPECT_EQ(ambiguous.exitCode, 1);
  EXPECT_EQ(ambiguous.err,
            "Error: unknown command or invalid arguments: \".e on\". Enter \".help\" for help (line 1)\n");

  const ShellRun print = Run({}, ".print one 'two  three' \"tab\\there\"\n.print\n");
  EXPECT_EQ(print.exitCode, 0) << print.err;
  EXPECT_EQ(print.out, "one two  three tab\there\n\n");

  WriteFile(server_.Path("skip.csv"), "a comment line\nanother one\nk,v\n1,one\n2,\"two, too\"\n");
  // The first import skips two comment lines, takes k,v as the names and makes the table with two
  // rows. Now that the table exists, the second would store every record as a row, so it skips
  // three to pass over the names as well and adds the same two rows, giving 4.
  const ShellRun import =
      Run({"-list"}, ".import --csv --skip 2 " + server_.Path("skip.csv") +
                         " made\nSELECT k, v FROM made ORDER BY k;\n"
                         ".import --skip 3 " +
                         server_.Path("skip.csv") + " made\nSELECT count(*) AS n FROM made;\n");
  EXPECT_EQ(import.exitCode, 0) << import.err;
  EXPECT_EQ(import.out, "k|v\n1|one\n2|two, too\nn\n4\n");

  const ShellRun wrong =
      Run({"--continue"}, ".width wide\n.import --skip x f t\n.import --tsv f t\n.import f\n.separator\n");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(
      wrong.err,
      "Error: .width takes numbers from -1000000 to 1000000, not \"wide\" (line 1)\n"
      "Error: --skip takes a number of records, not \"x\" (line 2)\n"
      "Error: .import knows --csv and --skip N, not \"--tsv\" (line 3)\n"
      "Error: usage: .import [--csv] [--skip N] FILE TABLE (line 4)\n"
      "Error: unknown command or invalid arguments: \".separator\". Enter \".help\" for help (line 5)\n");
}

TEST_P(KelmsqlTest, ALostConnectionIsMadeAgainOnceOutsideATransaction) {
  Exec("CREATE TABLE r(a);");
  // The shell connects to the relay instead of the server, and a statement that contains the
  // marker makes the relay cut the connection. The script can thus choose the very statement at
  // which the connection is lost, while Value still reaches the server directly.
  MarkerRelay relay(server_.port(), "kelmsql-drop-here", MarkerRelay::OnMarker::kDrop);
  auto run = [&](const std::string& script) {
    return Spawn(server_.dir(), kShell,
                 {"-p", std::to_string(relay.port()), "-u", "u", "-d", "t.db", "--continue", "-list"}, script,
                 Env());
  };
  const ShellRun outside =
      run("SELECT 1 AS a;\n"
          "SELECT 'kelmsql-drop-here';\n"
          "INSERT INTO r VALUES (1);\n"
          "SELECT 2 AS b;\n");
  EXPECT_EQ(outside.exitCode, 1);
  // The statement that was cut off prints nothing and is not repeated; the two after it run over
  // the new connection, which the single row in r confirms.
  EXPECT_EQ(outside.out, "a\n1\nb\n2\n");
  EXPECT_EQ(outside.err.rfind("Error: the connection to the server was lost: ", 0), 0u) << outside.err;
  EXPECT_NE(outside.err.find(" (line 2)\nConnected to the server again.\n"), std::string::npos)
      << outside.err;
  EXPECT_EQ(Value("SELECT count(*) FROM r"), "1");

  // Inside a transaction the shell never connects again: what the
  // transaction did is gone, and it says so.
  const ShellRun inside =
      run("BEGIN;\n"
          "INSERT INTO r VALUES (2);\n"
          "SELECT 'kelmsql-drop-here';\n"
          "INSERT INTO r VALUES (3);\n"
          "SELECT 'not reached';\n");
  EXPECT_EQ(inside.exitCode, 1);
  // --continue is given here as well, yet the script ends at the lost connection. Running on would
  // carry out the next INSERT outside the transaction it was written for.
  EXPECT_EQ(inside.out, "");
  EXPECT_NE(inside.err.find("; the open transaction is lost (line 3)\n"), std::string::npos) << inside.err;
  EXPECT_EQ(inside.err.find("again"), std::string::npos) << inside.err;
  // Polled, because the server may take a moment to notice the lost connection and undo its
  // transaction. The 1 is the row from the first script.
  EXPECT_TRUE(Eventually([&] { return Value("SELECT group_concat(a) FROM r") == "1"; }));
}

TEST_P(KelmsqlTest, SeveralServersAreTriedInOrderAndALostRequestIsNotRunAgain) {
  Exec("CREATE TABLE r(a);");
  // The relay drops the connection as the INSERT reaches it: it never runs,
  // which the shell cannot know.
  MarkerRelay relay(server_.port(), "kelmsql-drop-here", MarkerRelay::OnMarker::kDrop);
  const std::string relayed = "127.0.0.1:" + std::to_string(relay.port());
  const std::string refused = "127.0.0.1:" + std::to_string(RefusingLoopbackPort());
  // The first server in the list refuses the connection, so the shell has to go on to the relay,
  // and no error is shown for the first.
  const ShellRun run = Spawn(server_.dir(), kShell,
                             {"-h", refused + "," + relayed, "-u", "u", "-d", "t.db", "--continue", "-list"},
                             "INSERT INTO r VALUES ('kelmsql-drop-here');\n"
                             "SELECT 'after' AS a;\n"
                             ".show\n",
                             Env());
  EXPECT_EQ(run.exitCode, 1);
  // For a write the shell cannot tell whether it took effect before the connection went, so it
  // says that the outcome is unknown and does not run it again. The count of 0 at the end confirms
  // that nothing was repeated.
  EXPECT_EQ(run.err,
            "Error: the connection to the server was lost: unknown outcome, the write may have committed "
            "(line 1)\nConnected to the server again.\n");
  EXPECT_EQ(run.out.rfind("a\nafter\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("      server: " + relayed + "\n"), std::string::npos) << run.out;
  EXPECT_EQ(Value("SELECT count(*) FROM r"), "0");
}

TEST(KelmsqlInteractive, TransactionPromptCompletionAndRollBackAtExit) {
  if (Capture("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|p"})}))
      << server.error();
  {
    kelm::Client client = ConnectTo(server);
    uint32_t db = 0;
    ASSERT_TRUE(client.Use("u", "p", "t.db", &db).ok());
    ASSERT_TRUE(
        client.Exec(db, "CREATE TABLE small_table(alpha_col, beta); INSERT INTO small_table VALUES (7, 8);")
            .ok());
    EXPECT_TRUE(client.Disconnect(db).ok());
  }
  const std::string command = "env KELM_PASSWORD=p HOME=" + server.dir() + " " + kShell + " -p " +
                              std::to_string(server.port()) + " -u u -d t.db; echo EXITED $?; sleep 60";
  Tmux tmux(server.dir(), command);
  ASSERT_TRUE(tmux.WaitFor("kelmsql>")) << tmux.Screen();

  // Tab completes dot commands, then table and column names.
  tmux.Type(".sh\t");
  ASSERT_TRUE(tmux.WaitFor("kelmsql> .show")) << tmux.Screen();
  tmux.Type("\r");
  ASSERT_TRUE(tmux.WaitFor("colseparator: \"|\"")) << tmux.Screen();
  // The completion also adds the blank after the name: FROM is typed next without one, and the
  // statement still runs.
  tmux.Type("SELECT alpha_\t");
  ASSERT_TRUE(tmux.WaitFor("SELECT alpha_col")) << tmux.Screen();
  tmux.Type("FROM small_t\t");
  ASSERT_TRUE(tmux.WaitFor("FROM small_table")) << tmux.Screen();
  tmux.Type(";\r");
  ASSERT_TRUE(tmux.WaitFor("| alpha_col |\n+-----------+\n| 7         |")) << tmux.Screen();

  // After a dot command, a word completes as a file name.
  WriteFile(server.dir() + "/script_to_read.sql", "SELECT 'read from the file' AS r;\n");
  tmux.Type(".read " + server.dir() + "/script_to_r\t");
  ASSERT_TRUE(tmux.WaitFor("script_to_read.sql")) << tmux.Screen();
  tmux.Type("\r");
  ASSERT_TRUE(tmux.WaitFor("| read from the file |")) << tmux.Screen();

  // The prompt shows an open transaction until it ends.
  tmux.Type("BEGIN;\r");
  ASSERT_TRUE(tmux.WaitFor("kelmsql*>")) << tmux.Screen();
  tmux.Type("COMMIT;\r");
  ASSERT_TRUE(tmux.WaitFor("COMMIT;\nkelmsql>")) << tmux.Screen();
  // The prompt follows the server's word, which also sees a transaction
  // that SQLite ended by itself.
  tmux.Type("BEGIN; INSERT OR ROLLBACK INTO small_table(rowid) SELECT rowid FROM small_table;\r");
  ASSERT_TRUE(tmux.WaitFor("small_table.rowid\nkelmsql>")) << tmux.Screen();
  // The shell is left with a delete pending. On a terminal it says that it rolled back, while the
  // runs without a terminal stay silent, and the exit code is still 0.
  tmux.Type("BEGIN;\rDELETE FROM small_table;\r.quit\r");
  ASSERT_TRUE(tmux.WaitFor("The open transaction was rolled back.\nEXITED 0")) << tmux.Screen();

  kelm::Client client = ConnectTo(server);
  uint32_t db = 0;
  ASSERT_TRUE(client.Use("u", "p", "t.db", &db).ok());
  kelm::ResultSet result;
  ASSERT_TRUE(client.QueryAll(db, "SELECT count(*) FROM small_table", &result).ok());
  ASSERT_EQ(result.rows.size(), 1u);
  // The row from the set-up is still there, seen over a fresh connection after the shell has
  // ended.
  EXPECT_EQ(result.rows[0][0], "1");
}

TEST(KelmsqlInteractive, BatchReadsTheTerminalAsAScript) {
  if (Capture("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TestServer server;
  ASSERT_TRUE(server.Start({.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|p"})}))
      << server.error();
  const std::string command = "env KELM_PASSWORD=p HOME=" + server.dir() + " " + kShell + " -p " +
                              std::to_string(server.port()) +
                              " -u u -d t.db -batch -list; echo EXITED $?; sleep 60";
  Tmux tmux(server.dir(), command);
  // No banner and no prompt: the lines typed are a script's.
  tmux.Type("SELECT 6 * 7 AS answer;\r");
  ASSERT_TRUE(tmux.WaitFor("answer\n42\n")) << tmux.Screen();
  tmux.Type("SELEC 1;\r");
  ASSERT_TRUE(tmux.WaitFor("EXITED 1")) << tmux.Screen();
  const std::string screen = tmux.Screen();
  EXPECT_EQ(screen.find("kelmsql>"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(".help"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Error: near \"SELEC\": syntax error (line 2)"), std::string::npos) << screen;
}
