// Module loggers, the default logger and the rotation settings. Each test
// runs in a fresh working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/RateLimitedWarner.h"
#include "log/Log.h"
#include "log/OvLogger.h"

namespace fs = std::filesystem;
using namespace algPlatform;

namespace {

// A file that cannot be opened reads as an empty string, just like an empty file, so a later
// search in the text simply finds nothing and its check fails there.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Steps on by one character after a hit, not by the length of the hit, so overlapping matches
// count too: "aa" in "aaa" gives 2. The strings counted below cannot overlap themselves, so there
// the result is the plain number of occurrences.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Every test starts without loggers and with the rotation settings unset:
// the library's shutdown drops the default logger and every module logger.
class FreshLogging : public ::testing::Test {
 protected:
  // The variables go first, so that a logger made after the shutdown finds the default rotation
  // limits.
  void SetUp() override {
    unsetenv("QZ5_LOG_MAX_MB");
    unsetenv("QZ5_LOG_MAX_FILES");
    Log::Shutdown();
  }
  // Cleaning up after the test as well keeps a variable set by a rotation test, or a logger still
  // registered, from reaching tests outside these fixtures in the same process.
  void TearDown() override { SetUp(); }
};
// TEST_F takes the suite name from the fixture class, so these empty classes exist to give the
// suites separate names over one shared set-up.
class Rotation : public FreshLogging {};
class ModuleLogger : public FreshLogging {};
class DefaultLogger : public FreshLogging {};
class Warner : public FreshLogging {};

// The limit is 5 MiB when the variable is unset, empty or holds no number, and is otherwise kept
// within 1 to 512 MiB. "0" is raised to 1 MiB and "100000" is cut to 512. Reading stops at the
// first character that is not part of the number, so "10MB" gives 10, and a leading blank is
// skipped. "-1" ends at the upper limit, not at the lower one.
TEST_F(Rotation, MaxBytesFromEnvironment) {
  constexpr uint64_t MiB = 1048576;
  struct Case {
    const char* value;  // nullptr: unset
    uint64_t bytes;
  } cases[] = {{nullptr, 5 * MiB}, {"", 5 * MiB},      {"abc", 5 * MiB},
               {"0", MiB},         {"1", MiB},         {"2", 2 * MiB},
               {"511", 511 * MiB}, {"512", 512 * MiB}, {"100000", 512 * MiB},
               {"10MB", 10 * MiB}, {"-1", 512 * MiB},  {" 3", 3 * MiB}};
  for (const auto& c : cases) {
    // The cases run in one process, so the function has to read the environment at the call; a
    // value remembered from the first case would fail the later ones. The last argument of setenv
    // lets a case overwrite the value of the one before.
    if (c.value)
      setenv("QZ5_LOG_MAX_MB", c.value, 1);
    else
      unsetenv("QZ5_LOG_MAX_MB");
    EXPECT_EQ(LogRotateMaxBytes(), c.bytes) << (c.value ? c.value : "(unset)");
  }
}

// Same scheme with a default of 2 and a range of 1 to 50: "0" becomes 1 and "1000" becomes 50,
// while 49 and 50 pass unchanged.
TEST_F(Rotation, MaxFilesFromEnvironment) {
  struct Case {
    const char* value;
    uint64_t files;
  } cases[] = {{nullptr, 2}, {"x", 2}, {"", 2}, {"0", 1}, {"1", 1}, {"49", 49}, {"50", 50}, {"1000", 50}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("QZ5_LOG_MAX_FILES", c.value, 1);
    else
      unsetenv("QZ5_LOG_MAX_FILES");
    EXPECT_EQ(LogRotateMaxFiles(), c.files) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(ModuleLogger, WritesItsOwnFileWithDefaultLayout) {
  auto log = initOvLogger("ModA", "logs/ModA.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->name(), "ModA");
  // Module loggers start at trace, unlike the default logger, which starts at info; that is why
  // the trace line below reaches the file.
  EXPECT_EQ(log->level(), spdlog::level::trace);
  log->info("hello {}", 42);
  log->trace("fine detail");
  // Lines may still sit in the stream's buffer; without the flush the file could be read before
  // they arrive.
  log->flush();
  fs::path file = fs::current_path() / "logs" / "ModA.log";
  std::string text = ReadFile(file);
  // The path was given relative, but the first line of the log names the absolute one, built from
  // the working directory.
  EXPECT_NE(text.find("QZ_LOG initialized module=ModA file=" + file.string()), std::string::npos) << text;
  EXPECT_NE(text.find("[ModA] [info] hello 42"), std::string::npos) << text;
  EXPECT_NE(text.find("[ModA] [trace] fine detail"), std::string::npos) << text;
  EXPECT_EQ(spdlog::get("ModA"), log);
}

// The module name decides: a second request, direct or through an OvLogger, returns the registered
// logger instead of opening the file again.
TEST_F(ModuleLogger, SameModuleTwiceSharesOneLogger) {
  auto a = initOvLogger("Shared", "logs/Shared.log");
  auto b = initOvLogger("Shared", "logs/Shared.log");
  OvLogger holder("Shared", "logs/Shared.log");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, holder.logger());
  a->info("one line");
  a->flush();
  std::string text = ReadFile("logs/Shared.log");
  EXPECT_EQ(Count(text, "one line"), 1u);
  // The initialization line belongs to the making of the logger, so the two later requests add
  // none.
  EXPECT_EQ(Count(text, "QZ_LOG initialized"), 1u);
}

// An empty name becomes "qz5" and an empty path becomes logs/<name>.log, here logs/qz5.log.
TEST_F(ModuleLogger, EmptyNameAndPath) {
  auto log = initOvLogger("", "");
  EXPECT_EQ(log->name(), "qz5");
  log->info("x");
  log->flush();
  EXPECT_TRUE(fs::exists(fs::current_path() / "logs" / "qz5.log"));
}

// None of a, a/b and a/b/c exists in the fresh working directory, so the whole chain has to be
// created before the file can be opened.
TEST_F(ModuleLogger, RelativePathGetsItsDirectories) {
  auto log = initOvLogger("Deep", "a/b/c/deep.log");
  log->info("deep line");
  log->flush();
  fs::path file = fs::current_path() / "a" / "b" / "c" / "deep.log";
  std::string text = ReadFile(file);
  EXPECT_NE(text.find("file=" + file.string()), std::string::npos);
  EXPECT_NE(text.find("deep line"), std::string::npos);
}

// On Linux no directory can be made under /proc, not even by root, so this path fails whatever
// user runs the test. The logger must still be usable and writes to logs/<name>.log instead.
TEST_F(ModuleLogger, UncreatableDirectoryFallsBack) {
  testing::internal::CaptureStderr();
  auto log = initOvLogger("Fall", "/proc/no_such_dir/x/fall.log");
  std::string err = testing::internal::GetCapturedStderr();
  // A match of rfind at position 0 means "starts with". The system's reason follows the prefix and
  // differs between machines, so it is left out of the comparison.
  EXPECT_EQ(err.rfind("[QZ_LOG] Fall cannot open log file '/proc/no_such_dir/x/fall.log': ", 0), 0u) << err;
  EXPECT_NE(err.find("; using logs/Fall.log\n"), std::string::npos) << err;
  log->info("after fallback");
  log->flush();
  EXPECT_NE(ReadFile("logs/Fall.log").find("after fallback"), std::string::npos);
}

TEST_F(ModuleLogger, RotatesBySize) {
  // Both limits are set before the logger is made, so that it is built with them.
  setenv("QZ5_LOG_MAX_MB", "1", 1);
  setenv("QZ5_LOG_MAX_FILES", "2", 1);
  auto log = initOvLogger("Rot", "logs/Rot.log");
  std::string line(1000, 'r');
  // 2500 lines of 1000 characters are at least 2,500,000 bytes, more than two files of 1,048,576
  // bytes can hold. The output therefore spreads over Rot.log and the two older files .1 and .2.
  for (int i = 0; i < 2500; ++i) log->debug("{}", line);
  log->flush();
  EXPECT_TRUE(fs::exists("logs/Rot.1.log"));
  EXPECT_TRUE(fs::exists("logs/Rot.2.log"));
  EXPECT_FALSE(fs::exists("logs/Rot.3.log"));
  EXPECT_LE(fs::file_size("logs/Rot.log"), 1048576u);
}

TEST_F(ModuleLogger, Release) {
  // Null is accepted and does nothing.
  releaseOvLogger(nullptr);
  auto def = Log::Get();
  // The default logger is exempt: it stays registered after a release, since other code reaches it
  // through Log::Get.
  releaseOvLogger(def);
  EXPECT_EQ(spdlog::get("qz5"), def);

  auto old = initOvLogger("Rel", "logs/Rel.log");
  // Release takes the name out of spdlog's registry; the logger itself lives on as long as someone
  // holds the shared pointer.
  releaseOvLogger(old);
  EXPECT_EQ(spdlog::get("Rel"), nullptr);
  old->info("still writes");  // holders keep a working logger
  old->flush();
  EXPECT_NE(ReadFile("logs/Rel.log").find("still writes"), std::string::npos);

  auto newer = initOvLogger("Rel", "logs/Rel.log");
  // The old logger is still held here, so its address cannot be reused and the comparison really
  // tells two objects apart.
  EXPECT_NE(newer, old);
  releaseOvLogger(old);  // a newer logger under the name stays
  EXPECT_EQ(spdlog::get("Rel"), newer);
}

TEST_F(DefaultLogger, InitUsesPatternAndDirectory) {
  // An empty directory means "logs". The level is given as debug, so the debug line below is
  // written and the trace line is not.
  Log::Init("MyApp", "", spdlog::level::debug);
  auto log = Log::Get();
  EXPECT_EQ(log->name(), "MyApp");
  EXPECT_EQ(spdlog::default_logger(), log);
  log->debug("dbg {}", 1);
  log->trace("hidden");
  log->flush();
  std::string text = ReadFile(fs::current_path() / "logs" / "MyApp.log");
  // The default logger puts the level before the name, the other way round from the module
  // loggers' "[ModA] [info]".
  EXPECT_NE(text.find("] [debug] [MyApp] dbg 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("QZ_LOG initialized module=MyApp"), std::string::npos);
  // A second Init replaces the default logger.
  Log::Init("", "other", spdlog::level::info);
  // The second Init was given an empty name, which becomes "qz5", and its file goes into the
  // directory passed, "other".
  EXPECT_EQ(Log::Get()->name(), "qz5");
  EXPECT_TRUE(fs::exists("other/qz5.log"));
}

TEST_F(DefaultLogger, SetLevelBeforeInitCreatesIt) {
  // No Init came before, so this call has to make the default logger itself, with the name "qz5"
  // and its file under logs.
  Log::SetLevel(spdlog::level::warn);
  auto log = Log::Get();
  EXPECT_EQ(log->name(), "qz5");
  EXPECT_EQ(log->level(), spdlog::level::warn);
  EXPECT_TRUE(fs::exists("logs/qz5.log"));
  Log::Shutdown();
  EXPECT_EQ(spdlog::get("qz5"), nullptr);
  auto again = Log::Get();
  EXPECT_NE(again, log);
  // The warn level went away with the shut-down logger; the one made by the next Get starts at
  // info again.
  EXPECT_EQ(again->level(), spdlog::level::info);
}

// Get looks for a registered "qz5" before making one. The adopted logger keeps its trace level,
// where a newly made default logger would have info.
TEST_F(DefaultLogger, AdoptsARegisteredModuleLoggerNamedQz5) {
  auto module = initOvLogger("", "");
  auto def = Log::Get();
  EXPECT_EQ(def, module);
  EXPECT_EQ(def->level(), spdlog::level::trace);
}

}  // namespace

// A level set before a module logger exists holds from its first line on:
// at "off" not even the initialization line is written; loggers made before
// keep their level.
TEST_F(ModuleLogger, LevelSetBeforeTheLoggerIsMade) {
  auto before = initOvLogger("Before", "logs/Before.log");
  SetModuleLogLevel(spdlog::level::off);
  auto quiet = initOvLogger("Quiet", "logs/Quiet.log");
  // Put back to trace before the checks. That "quiet" still reports off afterwards shows that a
  // logger takes the level when it is made and does not follow later changes.
  SetModuleLogLevel(spdlog::level::trace);
  EXPECT_EQ(before->level(), spdlog::level::trace);
  EXPECT_EQ(quiet->level(), spdlog::level::off);
  quiet->error("not written");
  quiet->flush();
  EXPECT_EQ(ReadFile("logs/Quiet.log"), "");
  EXPECT_EQ(initOvLogger("Later", "logs/Later.log")->level(), spdlog::level::trace);
}

// One line per period, the count of lines held back in the next one written;
// a clock handed in stands for the time.
TEST_F(Warner, OneLineAPeriodWithTheCountHeldBack) {
  auto log = initOvLogger("WarnerMod", "logs/WarnerMod.log");
  int64_t now = 0;
  // The warner gets its logger and its time through functions. The clock captures "now" by
  // reference, so assigning to that variable moves the time without any waiting.
  result_dispatcher::RateLimitedWarner warner([log] { return log; }, 1000, [&now] { return now; });
  struct Step {
    int64_t at;
    bool written;
  };
  // With a period of 1000, the lines at 1 and 999 are held back and the one at 1000 is written: a
  // gap of exactly one period is enough. It reports the 2 before it. The line at 2000 reports the
  // one from 1500, and the one at 5000 has nothing to report, so it carries no count.
  const Step steps[] = {{0, true}, {1, false}, {999, false}, {1000, true}, {1500, false}, {2000, true}, {5000, true}};
  int i = 0;
  for (const Step& s : steps) {
    now = s.at;
    // Warn returns whether the line was written. The number goes up for held lines too, so the
    // text in the file shows which call it came from: the calls at 0, 1000, 2000 and 5000 are
    // failures 0, 3, 5 and 6.
    EXPECT_EQ(warner.Warn("failure " + std::to_string(i++)), s.written) << "at " << s.at;
  }
  log->flush();
  const std::string text = ReadFile("logs/WarnerMod.log");
  EXPECT_NE(text.find("[warning] failure 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[warning] failure 3; 2 more held back\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[warning] failure 5; 1 more held back\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[warning] failure 6\n"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "[warning]"), 4u) << text;
}

// A warner that ends (its publisher or endpoint stopped) writes the last
// line it held back with the count of the others; nothing when none was
// held. Flush does the same while it lives.
TEST_F(Warner, HeldBackLinesAreToldWhenItEnds) {
  auto log = initOvLogger("WarnerEnd", "logs/WarnerEnd.log");
  int64_t now = 0;
  {
    result_dispatcher::RateLimitedWarner warner([log] { return log; }, 1000, [&now] { return now; });
    EXPECT_TRUE(warner.Warn("no reply"));
    now = 10;
    EXPECT_FALSE(warner.Warn("refused"));
    EXPECT_FALSE(warner.Warn("cut short by a stop"));
    // Two lines are held: the last is written in full and the other counted, giving "cut short by
    // a stop; 1 more held back". The second Flush finds nothing held and writes nothing.
    warner.Flush();
    warner.Flush();
    now = 20;
    // Held alone, so the warner's destructor at the end of the block writes it without a count.
    EXPECT_FALSE(warner.Warn("cut short again"));
  }
  {
    result_dispatcher::RateLimitedWarner quiet([log] { return log; }, 1000, [&now] { return now; });
    EXPECT_TRUE(quiet.Warn("alone"));
  }
  log->flush();
  const std::string text = ReadFile("logs/WarnerEnd.log");
  EXPECT_NE(text.find("[warning] cut short by a stop; 1 more held back\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[warning] cut short again\n"), std::string::npos) << text;
  // The four are "no reply", the flushed line, the destructor's line and "alone"; the quiet warner
  // adds nothing when it ends.
  EXPECT_EQ(Count(text, "[warning]"), 4u) << text;
}

// Each warner keeps its own period: one failing peer does not silence another.
TEST_F(Warner, EachWarnerHasItsOwnPeriod) {
  auto log = initOvLogger("WarnerTwo", "logs/WarnerTwo.log");
  // The clock stands still, so no period ever ends and a second line of the same warner stays
  // held.
  const auto clock = [] { return int64_t{0}; };
  result_dispatcher::RateLimitedWarner a([log] { return log; }, 1000, clock);
  result_dispatcher::RateLimitedWarner b([log] { return log; }, 1000, clock);
  // The message is text, not a format string: its braces must reach the file as they are.
  EXPECT_TRUE(a.Warn("a {} braces stay"));
  EXPECT_TRUE(b.Warn("b"));
  EXPECT_FALSE(a.Warn("a again"));
  log->flush();
  EXPECT_NE(ReadFile("logs/WarnerTwo.log").find("a {} braces stay"), std::string::npos);
}

// The lines about a request's bytes quote its first 64 of them unless the
// host switched that off: then they keep the endpoint, the peer and the
// sizes, and say the bytes were not logged.
TEST_F(Warner, RequestBytesAreQuotedUnlessSwitchedOff) {
  auto log = initOvLogger("WarnerBytes", "logs/WarnerBytes.log");
  const auto clock = [] { return int64_t{0}; };
  // 40 characters up to the opening quote of the pad, 40 times x and 2 closing characters make 82
  // bytes, the size in the "dropped" lines. The cut at 64 falls inside the pad, so the password
  // lies in the quoted part.
  const std::string request = "{\"user\":\"op\",\"password\":\"s3cret\",\"pad\":\"" + std::string(40, 'x') + "\"}";
  for (const bool on : {true, false}) {
    result_dispatcher::SetLogRequestBytes(on);
    // New warners for each pass, one per kind of line; a shared one would hold back lines, as the
    // clock does not move.
    result_dispatcher::RateLimitedWarner refusals([log] { return log; }, 1000, clock);
    result_dispatcher::RateLimitedWarner held([log] { return log; }, 1000, clock);
    // The 90 in the log line is this argument, not the length of the bytes handed over, which are
    // 82.
    result_dispatcher::WarnOverLimit(refusals, "trigger t (persistent_tcp)", "127.0.0.1:5", 90, 64, request);
    result_dispatcher::WarnHeldBack(held, "trigger t (persistent_tcp)", "127.0.0.1:5", request, false);
  }
  // The switch is not tied to a warner but holds for the process, so it is turned on again for the
  // tests that follow.
  result_dispatcher::SetLogRequestBytes(true);
  log->flush();
  const std::string text = ReadFile("logs/WarnerBytes.log");
  const std::string shown = request.substr(0, 64) + "...";
  EXPECT_NE(text.find("refused an over-limit request from 127.0.0.1:5: 90 bytes, limit 64: " + shown + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("refused an over-limit request from 127.0.0.1:5: 90 bytes, limit 64: (bytes not logged)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dropped 82 bytes received from 127.0.0.1:5 and not yet cut into a request, at its close: " +
                      shown + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dropped 82 bytes received from 127.0.0.1:5 and not yet cut into a request, at its close: "
                      "(bytes not logged)\n"),
            std::string::npos)
      << text;
  // One hit for each of the two lines written with the switch on, and none from the two written
  // with it off.
  EXPECT_EQ(Count(text, "s3cret"), 2u) << text;
}
