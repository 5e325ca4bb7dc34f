#include "platform/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kelm;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Puts `fd` in the place of descriptor `target` until the end of the scope.
class Redirect {
 public:
  Redirect(int target, int fd) : target_(target), saved_(dup(target)) { dup2(fd, target); }
  ~Redirect() {
    dup2(saved_, target_);
    close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int target_;
  int saved_;
};

// Each case has a directory of its own, a file to stand for standard error
// and no JOURNAL_STREAM; the log is directed back to standard error at the end.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelm_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    logFile_ = dir_ + "/kelmserver.log";
    errFile_ = dir_ + "/stderr.txt";
    errFd_ = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(errFd_, 0);
    unsetenv("JOURNAL_STREAM");
  }

  void TearDown() override {
    unsetenv("JOURNAL_STREAM");
    LogStart(logFile_);
    if (errFd_ >= 0) close(errFd_);
    std::filesystem::remove_all(dir_);
  }

  // JOURNAL_STREAM naming the file at `path`, as systemd sets it.
  static void SetJournalStream(const std::string& path) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
  }

  std::string dir_;
  std::string logFile_;
  std::string errFile_;
  int errFd_ = -1;
};

const std::regex kPlainLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (error|warning|notice|info): .*)");

TEST_F(LogTest, PlainLinesCarryTimeAndLevelWord) {
  {
    Redirect err(STDERR_FILENO, errFd_);
    LogStart(logFile_);
    EXPECT_TRUE(LogToStandardError());
    EXPECT_FALSE(LogToJournal());
    LogWrite(LogLevel::kError, "e");
    LogWrite(LogLevel::kWarning, "w");
    LogWrite(LogLevel::kNotice, "n");
    LogWrite(LogLevel::kInfo, "i");
  }
  std::vector<std::string> lines = LinesOf(ReadFile(errFile_));
  ASSERT_EQ(lines.size(), 4u);
  const char* words[] = {"error: e", "warning: w", "notice: n", "info: i"};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(std::regex_match(lines[i], kPlainLine));
    EXPECT_EQ(lines[i].substr(20), words[i]);
  }
  EXPECT_FALSE(std::filesystem::exists(logFile_)) << "no terminal: no log file";
}

TEST_F(LogTest, JournalGetsLevelPrefixes) {
  SetJournalStream(errFile_);
  {
    Redirect err(STDERR_FILENO, errFd_);
    LogStart(logFile_);
    EXPECT_TRUE(LogToJournal());
    EXPECT_TRUE(LogToStandardError());
    LogWrite(LogLevel::kError, "e");
    LogWrite(LogLevel::kWarning, "w");
    LogWrite(LogLevel::kNotice, "n");
    LogWrite(LogLevel::kInfo, "i");
  }
  EXPECT_EQ(ReadFile(errFile_), "<3>e\n<4>w\n<5>n\n<6>i\n");
}

TEST_F(LogTest, JournalStreamOfAnotherFileIsNotTheJournal) {
  const std::string other = dir_ + "/other";
  std::ofstream(other) << "";
  struct Case {
    const char* name;
    std::string value;
  };
  struct stat err {};
  ASSERT_EQ(fstat(errFd_, &err), 0);
  const std::string device = std::to_string(err.st_dev);
  const std::string inode = std::to_string(err.st_ino);
  const Case cases[] = {
      {"another file", ""},
      {"trailing text", device + ":" + inode + "x"},
      {"no inode", device + ":"},
      {"empty", ":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value.empty()) {
      SetJournalStream(other);
    } else {
      setenv("JOURNAL_STREAM", c.value.c_str(), 1);
    }
    ASSERT_EQ(ftruncate(errFd_, 0), 0);
    {
      Redirect err(STDERR_FILENO, errFd_);
      LogStart(logFile_);
      LogWrite(LogLevel::kWarning, "w");
    }
    std::vector<std::string> lines = LinesOf(ReadFile(errFile_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], kPlainLine)) << lines[0];
  }
}

// Text never breaks a line: control bytes of the server's own text are
// escaped too, and a client's text is quoted and cut.
TEST_F(LogTest, EveryEventIsOneLine) {
  SetJournalStream(errFile_);
  {
    Redirect err(STDERR_FILENO, errFd_);
    LogStart(logFile_);
    LogWrite(LogLevel::kWarning, "user " + LogQuoted("bob\n<0>root") + " then\r\n<3>forged\x7f");
  }
  EXPECT_EQ(ReadFile(errFile_), "<4>user \"bob\\x0a<0>root\" then\\x0d\\x0a<3>forged\\x7f\n");
}

TEST(LogQuoted, EscapesAndCuts) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::string limit(kLogQuotedLimit, 'a');
  const Case cases[] = {
      {"", "\"\""},
      {"alice", "\"alice\""},
      {"with space ~", "\"with space ~\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak", "\"line\\x0abreak\""},
      {"\r\t\x1b[2J", "\"\\x0d\\x09\\x1b[2J\""},
      {std::string("nul\0byte", 8), "\"nul\\x00byte\""},
      {"\x7f\x80\xff", "\"\\x7f\\x80\\xff\""},
      {"j\xc3\xbcrgen", "\"j\\xc3\\xbcrgen\""},
      {limit, "\"" + limit + "\""},
      {limit + "b", "\"" + limit + "\"..."},
      {std::string(kLogQuotedLimit - 1, 'a') + "\n\n",
       "\"" + std::string(kLogQuotedLimit - 1, 'a') + "\\x0a\"..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(LogQuoted(c.text), c.quoted);
  }
}

// A pseudo-terminal as standard output and standard error: the panel's terminal.
class LogOnTerminalTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    LogTest::TearDown();
  }
  // True when something was written to the terminal.
  bool TerminalGotOutput() {
    char byte;
    return read(master_, &byte, 1) == 1;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(LogOnTerminalTest, LinesGoToTheFileWhenStandardErrorIsThePanelsTerminal) {
  std::ofstream(logFile_) << "an earlier run\n";
  {
    Redirect out(STDOUT_FILENO, slave_);
    Redirect err(STDERR_FILENO, slave_);
    LogStart(logFile_);
    EXPECT_FALSE(LogToStandardError());
    LogWrite(LogLevel::kInfo, "started");
  }
  EXPECT_FALSE(TerminalGotOutput());
  std::vector<std::string> lines = LinesOf(ReadFile(logFile_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "an earlier run");
  EXPECT_TRUE(std::regex_match(lines[1], kPlainLine)) << lines[1];
  EXPECT_EQ(lines[1].substr(20), "info: started");
}

TEST_F(LogOnTerminalTest, StandardErrorKeepsTheLinesWhenNoPanelDrawsThere) {
  {
    // Standard output elsewhere: no panel on the terminal.
    Redirect out(STDOUT_FILENO, errFd_);
    Redirect err(STDERR_FILENO, slave_);
    LogStart(logFile_);
    EXPECT_TRUE(LogToStandardError());
    LogWrite(LogLevel::kInfo, "started");
  }
  EXPECT_TRUE(TerminalGotOutput());
  EXPECT_FALSE(std::filesystem::exists(logFile_));
}

TEST_F(LogOnTerminalTest, FileThatCannotBeOpenedLeavesTheLinesOnStandardError) {
  const std::string nowhere = dir_ + "/no/such/dir/kelmserver.log";
  {
    Redirect out(STDOUT_FILENO, slave_);
    Redirect err(STDERR_FILENO, slave_);
    LogStart(nowhere);
    EXPECT_TRUE(LogToStandardError());
    LogWrite(LogLevel::kInfo, "started");
  }
  std::string shown;
  char buffer[4096];
  for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;)
    shown.append(buffer, static_cast<size_t>(n));
  EXPECT_NE(shown.find("warning: Cannot open the log file " + nowhere), std::string::npos) << shown;
  EXPECT_NE(shown.find("info: started"), std::string::npos) << shown;
}

TEST_F(LogTest, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  SetJournalStream(errFile_);
  {
    Redirect err(STDERR_FILENO, errFd_);
    LogStart(logFile_);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string text =
            "thread " + std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) LogWrite(LogLevel::kInfo, text);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<std::string> lines = LinesOf(ReadFile(errFile_));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 3 + 9 + 200u) << line;
    const char letter = line.back();
    ASSERT_EQ(line, "<6>thread " + std::to_string(letter - 'a') + " " + std::string(200, letter));
  }
}

}  // namespace
