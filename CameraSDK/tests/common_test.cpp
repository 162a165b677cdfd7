// Address helpers, system and text utilities, and the ping test.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "cam_test_util.h"
#include "common.h"

using namespace ZTAPI;

// An address needs exactly four parts of digits, each at most 255, with nothing before, between or
// after them. Leading zeros are allowed and read as decimal, so 010 passes and 0256 fails as 256.
// A part too long for an integer is refused rather than wrapped.
TEST(AddressText, CheckIp) {
  struct Case {
    const char* text;
    int expect;
  };
  for (Case c :
       {Case{"192.168.1.5", 1}, Case{"192.168.1", 0}, Case{"192.168.1.256", 0}, Case{"192.168..5", 0},
        Case{"a.1.2.3", 0}, Case{"", 0}, Case{"1.2.3.4.", 0}, Case{"1.2.3.4.5", 0}, Case{"001.002.003.004", 1},
        Case{"010.001.1.1", 1}, Case{".1.2.3", 0}, Case{"1.2.3.4 ", 0}, Case{"99999999999999999999.1.1.1", 0},
        // 255 is the largest part, in any place; 256 is refused in any place.
        Case{"10.0.255.7", 1}, Case{"255.1.2.3", 1}, Case{"1.2.3.255", 1}, Case{"255.255.255.255", 1},
        Case{"256.1.2.3", 0}, Case{"1.2.3.256", 0}, Case{"1.2.0256.3", 0}}) {
    EXPECT_EQ(c.expect, CheckIP(c.text)) << c.text;
  }
  EXPECT_EQ(0, CheckIP(nullptr));
}

TEST(AddressText, NetMask) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (Case c :
       {Case{"255.255.255.0", true}, Case{"255.255.0.255", false}, Case{"255.255.255", false}, Case{"256.0.0.0", false},
        Case{"0.0.0.0", true}, Case{"255.255.255.255", true}, Case{"255.0.255.0", false}, Case{"255.255.255.x", false},
        Case{"255.255.255.99999999999", false}, Case{"255.255.255.", false}, Case{"255.255.-1.0", false}}) {
    EXPECT_EQ(c.valid, IsValidNetMask(c.text)) << c.text;
  }
}

TEST(AddressText, SameSubnet) {
  EXPECT_TRUE(isInSameSubnet("192.168.1.5", "255.255.255.0*eth0", "192.168.1.200", "255.255.255.0"));
  EXPECT_FALSE(isInSameSubnet("192.168.1.5", "255.255.255.0*eth0", "192.168.2.200", "255.255.255.0"));
  EXPECT_FALSE(isInSameSubnet("192.168.1.5", "255.255.255.0", "192.168.1.200", ""));
  EXPECT_FALSE(isInSameSubnet("", "255.255.255.0", "192.168.1.200", "255.255.255.0"));
  EXPECT_TRUE(isInSameSubnet("localhost", "255.0.0.0", "127.1.2.3", "255.0.0.0"));
  EXPECT_FALSE(isInSameSubnet("no-such-host.invalid", "255.0.0.0", "127.1.2.3", "255.0.0.0"));
}

TEST(AddressText, FormatAndHex) {
  struct Case {
    std::string in, formatted, unformatted;
  };
  // formatIp pads each part to three digits and unformatIp removes the padding. Bad input does not
  // fail in one way: a letter gives empty text, while a part of four digits stops the work and
  // leaves the parts already done, here "001.". unformatIp drops the letter and leaves the long
  // part as it is.
  for (const Case& c : {Case{"10.0.0.1", "010.000.000.001", "10.0.0.1"}, Case{"1.2a.3.4", "", "1.2.3.4"},
                        Case{"1.2345.3.4", "001.", "1.2345.3.4"}, Case{"", "", ""},
                        Case{"010.000.000.001", "010.000.000.001", "10.0.0.1"},
                        Case{"192.168.001.005", "192.168.001.005", "192.168.1.5"}}) {
    EXPECT_EQ(c.formatted, formatIp(c.in)) << c.in;
    EXPECT_EQ(c.unformatted, unformatIp(c.in)) << c.in;
  }
  EXPECT_EQ("0x00001000", toHexString(4096));
  // A negative value prints as its 32-bit two's complement pattern, at the same width of eight
  // digits.
  EXPECT_EQ("0xFFFFFFFF", toHexString(-1));
  EXPECT_EQ("0x00000A00", toHexString(0xA00));
  std::vector<std::string> list{"keep"};
  // Broadcast addresses are appended after what the list already holds: first the general one,
  // then those for 8, 16 and 24 network bits.
  getBroadArray(list, "192.168.1.5");
  EXPECT_EQ(
      (std::vector<std::string>{"keep", "255.255.255.255", "192.255.255.255", "192.168.255.255", "192.168.1.255"}),
      list);
}

TEST(LocalInterfaces, LoopbackOnlyNamespace) {
  CAM_ENTER_NETNS();
  // The old entry must go even when nothing is found, and the loopback address is not listed.
  std::vector<std::string> list{"stale"};
  getLocalIpList(list);
  EXPECT_TRUE(list.empty());
}

TEST(LocalInterfaces, TwoAddressesOnOneInterface) {
  CAM_ENTER_NETNS();
  // Creating a veth pair depends on the kernel and on privileges, so the test is skipped where it
  // cannot be done.
  if (camtest::Run("ip link add ovv0 type veth peer name ovv1 2>/dev/null") != 0) GTEST_SKIP() << "no veth";
  // A fixed hardware address gives the map a key known in advance.
  ASSERT_EQ(0, camtest::Run("ip link set ovv0 address 02:00:00:00:00:0a && ip link set ovv0 up"));
  ASSERT_EQ(0, camtest::Run("ip addr add 10.1.0.1/24 dev ovv0 && ip addr add 10.2.0.1/16 dev ovv0"));
  camtest::LogCapture cap;
  std::map<std::string, std::vector<std::string>> macs{{"ff:ff:ff:ff:ff:ff", {}}};
  std::map<std::string, std::string> masks;
  ASSERT_EQ(0, getLocalMacIpList(macs, masks));
  ASSERT_TRUE(macs.count("02:00:00:00:00:0a"));
  EXPECT_EQ((std::vector<std::string>{"10.1.0.1", "10.2.0.1"}), macs["02:00:00:00:00:0a"]);
  EXPECT_FALSE(macs.count("ff:ff:ff:ff:ff:ff"));  // empty entries are dropped
  EXPECT_EQ("255.255.255.0", masks["10.1.0.1"]);
  EXPECT_EQ("255.255.0.0", masks["10.2.0.1"]);
  // Several addresses on one interface are logged as an error, yet the call returns 0 and lists
  // them all.
  EXPECT_EQ(1u, cap.Count("error|getLocalMacIpList detect multi ip [10.1.0.1,10.2.0.1]"));
  std::vector<std::string> list;
  getLocalIpList(list);
  EXPECT_EQ((std::vector<std::string>{"10.1.0.1", "10.2.0.1"}), list);
}

// Linux holds 15 characters and a terminator for a thread name and rejects a longer one outright,
// so the name has to be cut before it is set. An empty name becomes "worker".
TEST(SystemUtil, ThreadNames) {
  struct Case {
    std::string given, expect;
  };
  for (const Case& c : {Case{"abcdefghijklmnopqrst", "abcdefghijklmno"}, Case{"", "worker"}, Case{"short", "short"}}) {
    // Keeps the thread running until its name has been read, since a thread that has ended may no
    // longer give one.
    std::atomic<bool> go{false};
    std::thread t([&] {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    setThreadName(t, c.given);
    char name[32] = {0};
    pthread_getname_np(t.native_handle(), name, sizeof(name));
    go = true;
    t.join();
    EXPECT_EQ(c.expect, name);
  }
}

TEST(SystemUtil, DirectoryListings) {
  ASSERT_EQ(0, mkdir("params", 0755));
  ASSERT_EQ(0, mkdir("params/camera_a", 0755));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // listing.
  std::ofstream("params/one.xml") << "x";
  std::ofstream("params/two.json") << "y";
  // Neither the link nor the subfolder may appear among the files, although the link points to a
  // regular file.
  ASSERT_EQ(0, symlink("one.xml", "params/link.xml"));
  std::vector<std::string> with_slash, without_slash, names;
  GetAllFileNameUnderPath("./params/", with_slash, false);
  GetAllFileNameUnderPath("./params", without_slash, false);
  GetAllFileNameUnderPath("./params", names, true);
  // A directory is read in no fixed order, so the lists are sorted before comparing.
  std::sort(with_slash.begin(), with_slash.end());
  std::sort(without_slash.begin(), without_slash.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"./params/one.xml", "./params/two.json"}), with_slash);
  // A slash at the end of the path is not doubled in the results.
  EXPECT_EQ(with_slash, without_slash);
  EXPECT_EQ((std::vector<std::string>{"one.xml", "two.json"}), names);
  std::vector<std::string> dirs{"kept"};
  GetAllDirUnderPath("params", dirs);
  EXPECT_EQ((std::vector<std::string>{"kept", "params/camera_a"}), dirs);
  std::vector<std::string> none{"kept"};
  GetAllFileNameUnderPath("missing", none, false);
  GetAllDirUnderPath("missing", none);
  // A missing folder adds nothing and leaves the list as it was.
  EXPECT_EQ(1u, none.size());
  EXPECT_TRUE(File::Exists("params/one.xml"));
  EXPECT_FALSE(File::Exists("params/none.xml"));
  EXPECT_EQ(1, File::GetSize("params/one.xml"));
  EXPECT_EQ(-1, File::GetSize("params/none.xml"));
  std::ofstream("lines.txt") << "a\r\nb\n\nc";
  // The CR before a line feed is dropped, an empty line is kept, and the last line counts without
  // a line feed.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "", "c"}), File::ReadLines("lines.txt"));
  EXPECT_TRUE(File::ReadLines("missing.txt").empty());
}

TEST(TextUtil, StringsAndReturnCode) {
  EXPECT_EQ("a b", String::Trim(" \ta b \t"));
  EXPECT_EQ("x", String::Trim(" x\r \t"));
  // Blanks are cut from the ends first, then one CR. Here the CR shields the blanks before it, so
  // they stay; in the line above the blanks come last, and the CR is left at the end and removed.
  EXPECT_EQ("x \t", String::Trim("  x \t\r"));  // only the ends, then one CR
  EXPECT_EQ("", String::Trim(" \t "));
  // Each piece is trimmed, and a separator at the end yields one more, empty piece.
  EXPECT_EQ((std::vector<std::string>{"a", "b c", ""}), String::SeparateDelimited(" a , b c ,", ','));
  EXPECT_EQ("ABC1", String::ToUpperCase("aBc1"));
  EXPECT_EQ("abc1", String::ToLowerCase("aBC1"));
  // Character types print as numbers, and an unsigned 200 does not turn negative.
  EXPECT_EQ("65", Number::ToString('A'));
  EXPECT_EQ("200", Number::ToString(static_cast<unsigned char>(200)));
  ReturnCode rc;
  rc.AddError("e1");
  rc.AddWarning("w1");
  // Empty text is not recorded, so the error count below stays at 2.
  rc.AddError("");
  ReturnCode other;
  other.AddError("e2");
  other.AddWarning("w2");
  rc.Add(other);
  // Adding an object to itself changes nothing: after other is merged there are two errors and two
  // warnings, and both counts stay at 2.
  rc.Add(rc);
  EXPECT_EQ(2u, rc.GetErrorCount());
  EXPECT_EQ(2u, rc.GetWarningCount());
  EXPECT_TRUE(rc.ContainsError("e2"));
  EXPECT_FALSE(rc.ContainsWarning("e2"));
  // Errors are joined with nothing between them, while each warning starts a new line with its
  // prefix.
  EXPECT_EQ("e1e2\nWARNING: w1\nWARNING: w2", rc.ToString());
  // Set discards the earlier errors and warnings; with empty text it leaves no error at all.
  rc.Set("only");
  EXPECT_EQ("only", rc.ToString());
  rc.Set("");
  EXPECT_FALSE(rc.hasErrors());
}

// The ping test runs `ping` by argument vector: a fake ping in PATH records the
// arguments it got; text that would be shell syntax never runs.
TEST(PingTest, ArgumentVectorAndRefusedInput) {
  ASSERT_EQ(0, mkdir("bin", 0755));
  {
    // The inner scope closes the script before it is run. It writes one argument per line, so an
    // argument split or joined on the way would show in args.txt.
    std::ofstream f("bin/ping");
    f << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> args.txt; done\n"
         "echo \"2 packets transmitted, 2 received, 0% packet loss\"\n";
  }
  chmod("bin/ping", 0755);
  char cwd[512];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  // The test's own folder comes first in PATH, so the fake is found before the system's ping.
  std::string path = std::string(cwd) + "/bin:" + getenv("PATH");
  setenv("PATH", path.c_str(), 1);

  EXPECT_TRUE(PingTest("lo", "127.0.0.1", 2500, 2));
  // The timeout is passed in whole seconds, rounded down: 2500 ms becomes 2.
  EXPECT_EQ((std::vector<std::string>{"-c", "2", "-W", "2", "-s", "32", "-I", "lo", "127.0.0.1"}),
            File::ReadLines("args.txt"));
  // With the file gone, its absence after the loop proves that the refused inputs did not even
  // start ping.
  unlink("args.txt");
  struct Case {
    std::string eth, ip;
  };
  // The last two cases hold no shell command: "-f" would be read by ping as an option, and "host
  // name" contains a space.
  for (const Case& c : {Case{"lo", "127.0.0.1; touch pwned"}, Case{"lo;touch pwned", "127.0.0.1"},
                        Case{"$(touch pwned)", "127.0.0.1"}, Case{"-f", "127.0.0.1"}, Case{"lo", "host name"}}) {
    EXPECT_FALSE(PingTest(c.eth, c.ip, 200, 1)) << c.eth << " " << c.ip;
  }
  EXPECT_FALSE(File::Exists("pwned"));
  EXPECT_FALSE(File::Exists("args.txt"));
  {
    // Rewriting the file keeps its execute permission, so no second chmod is needed.
    std::ofstream f("bin/ping");
    f << "#!/bin/sh\necho \"1 packets transmitted, 0 received, 100% packet loss\"\n";
  }
  EXPECT_FALSE(PingTest("127.0.0.1", "127.0.0.2", 200, 1));
}

TEST(LocalInterfaces, ChooseLocalAddressBySubnet) {
  CAM_ENTER_NETNS();
  if (camtest::Run("ip link add ovv0 type veth peer name ovv1 2>/dev/null") != 0) GTEST_SKIP() << "no veth";
  ASSERT_EQ(0, camtest::Run("ip link set ovv0 up && ip addr add 10.1.0.1/24 dev ovv0"));
  std::string local = "192.168.9.9";
  EXPECT_TRUE(CheckIsSmoothNetWork(local, "10.1.0.77", "255.255.255.0"));
  EXPECT_EQ("10.1.0.1", local);
  local.clear();
  EXPECT_TRUE(CheckIsSmoothNetWork(local, "127.0.0.1", "255.0.0.0"));
  EXPECT_EQ("127.0.0.1", local);
  // No subnet holds the device and ping (a stand-in that fails) finds nothing.
  ASSERT_EQ(0, mkdir("bin", 0755));
  std::ofstream("bin/ping") << "#!/bin/sh\necho \"2 packets transmitted, 0 received\"\n";
  chmod("bin/ping", 0755);
  char cwd[512];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  setenv("PATH", (std::string(cwd) + "/bin:" + getenv("PATH")).c_str(), 1);
  local = "keep";
  EXPECT_FALSE(CheckIsSmoothNetWork(local, "172.16.5.5", "255.255.0.0"));
  // On failure the caller's address is left untouched.
  EXPECT_EQ("keep", local);
}

// Kernel network settings: plain files in the test's own folder stand for the
// three kernel settings and the sysctl configuration, so the tests hold in
// any network namespace and never touch the host.
namespace {

// The defaults lie below what the tests ask for, so a plain SysFiles makes each setting need
// raising. The texts end in a line feed, as the kernel's own do.
struct SysFiles {
  std::string rmem_default = "212992\n";
  std::string rmem_max = "212992\n";
  std::string backlog = "1000\n";
  std::string conf = "# host settings\n";
};

// A file that cannot be opened gives empty text, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string WorkDir() {
  char buf[4096];
  return getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string(".");
}

// The files of one test, made from their texts.
class SysCoreFixture {
 public:
  explicit SysCoreFixture(const SysFiles& texts) {
    const std::string dir = WorkDir() + "/syscore/";
    // The result is not checked because the folder already exists when a test makes a second
    // fixture. The writes below replace the old files, so no case sees values from the one before.
    mkdir(dir.c_str(), 0755);
    paths.rmem_default = dir + "rmem_default";
    paths.rmem_max = dir + "rmem_max";
    paths.netdev_backlog = dir + "netdev_max_backlog";
    paths.sysctl_conf = dir + "sysctl.conf";
    WriteAll(paths.rmem_default, texts.rmem_default);
    WriteAll(paths.rmem_max, texts.rmem_max);
    WriteAll(paths.netdev_backlog, texts.backlog);
    WriteAll(paths.sysctl_conf, texts.conf);
  }
  bool Set(int size) const { return SetLinuxSysCoreParam(size, paths); }
  // The level of the only captured line holding text ("" when not one line).
  static std::string LevelOf(const camtest::LogCapture& cap, const std::string& text) {
    // Each line starts with its level, up to the first bar. Counting goes on after the first
    // match, so a message logged twice gives "" and fails the test just as a missing one does.
    std::string level;
    int n = 0;
    for (const std::string& l : cap.Lines())
      if (l.find(text) != std::string::npos && ++n == 1) level = l.substr(0, l.find('|'));
    return n == 1 ? level : "";
  }
  // A setting's text without its line end.
  static std::string Value(const std::string& path) {
    // Comparing without trailing white space lets a test hold whether or not the writer ends the
    // value with a line feed.
    std::string text = ReadAll(path);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  }
  // Open to change, so that a test can point one setting elsewhere before calling Set.
  SysCoreFiles paths;
};

}  // namespace

TEST(SysCoreParam, DefaultFilesAreTheKernelsAndSysctls) {
  const SysCoreFiles files;
  // This test compares the path texts and does not write to the real files.
  EXPECT_EQ("/proc/sys/net/core/rmem_default", files.rmem_default);
  EXPECT_EQ("/proc/sys/net/core/rmem_max", files.rmem_max);
  EXPECT_EQ("/proc/sys/net/core/netdev_max_backlog", files.netdev_backlog);
  EXPECT_EQ("/etc/sysctl.conf", files.sysctl_conf);
}

TEST(SysCoreParam, RaisesLowerValuesAndRecordsThemOnce) {
  SysCoreFixture fx(SysFiles{});  // both buffers and the backlog start lower
  const SysCoreFiles& p = fx.paths;
  camtest::LogCapture cap;
  EXPECT_TRUE(fx.Set(8388608));
  EXPECT_EQ("info", fx.LevelOf(cap, " get netcore rmem_default:212992 rmem_max:212992 netdev_backlog:1000"));
  EXPECT_EQ("info", fx.LevelOf(cap, "success to write file:" + p.sysctl_conf));
  EXPECT_EQ("8388608", fx.Value(p.rmem_default));
  EXPECT_EQ("8388608", fx.Value(p.rmem_max));
  // The running backlog is raised to 2500, while the configuration records 3000. The two numbers
  // differ, so a change to one does not carry over to the other.
  EXPECT_EQ("2500", fx.Value(p.netdev_backlog));
  const std::string expect_conf =
      "# host settings\nnet.core.rmem_max=8388608\nnet.core.rmem_default=8388608\n"
      "net.core.netdev_max_backlog=3000\n";
  EXPECT_EQ(expect_conf, ReadAll(p.sysctl_conf));
  // A second call (the next camera open) adds nothing.
  EXPECT_TRUE(fx.Set(8388608));
  EXPECT_EQ(expect_conf, ReadAll(p.sysctl_conf));
  // A larger size later is recorded again, after the older lines.
  EXPECT_TRUE(fx.Set(16777216));
  EXPECT_EQ("16777216", fx.Value(p.rmem_default));
  EXPECT_EQ("16777216", fx.Value(p.rmem_max));
  // No second backlog line appears, because the recorded 3000 still suffices. sysctl applies the
  // file from top to bottom, so the later, larger sizes take effect.
  EXPECT_EQ(expect_conf + "net.core.rmem_max=16777216\nnet.core.rmem_default=16777216\n", ReadAll(p.sysctl_conf));
}

TEST(SysCoreParam, LeavesHigherValuesAndExistingSettings) {
  SysFiles files;
  files.rmem_default = "33554432\n";
  files.rmem_max = "67108864\n";
  files.backlog = "2500\n";
  // Spaces, the slash form and an unterminated last line are all sysctl's own.
  files.conf = "net.core.rmem_max = 67108864\nnet/core/netdev_max_backlog=5000\nnet.core.rmem_default=100";
  SysCoreFixture fx(files);
  const SysCoreFiles& p = fx.paths;
  EXPECT_TRUE(fx.Set(8388608));
  EXPECT_EQ("33554432", fx.Value(p.rmem_default));
  EXPECT_EQ("67108864", fx.Value(p.rmem_max));
  EXPECT_EQ("2500", fx.Value(p.netdev_backlog));
  EXPECT_EQ(
      "net.core.rmem_max = 67108864\nnet/core/netdev_max_backlog=5000\nnet.core.rmem_default=100\n"
      "net.core.rmem_default=8388608\n",
      ReadAll(p.sysctl_conf));
}

TEST(SysCoreParam, Thresholds) {
  struct Case {
    const char* rmem_before;
    const char* rmem_after;
    const char* backlog_before;
    const char* backlog_after;
  };
  // A value is raised when it is below the limit and left when equal or above: 2499 becomes 2500,
  // while 2500 and 2501 stay. Empty text and text that is no number are treated like 0 and raised.
  for (Case c : {Case{"1023\n", "1024", "2499\n", "2500"}, Case{"1024\n", "1024", "2500\n", "2500"},
                 Case{"1025\n", "1025", "2501\n", "2501"}, Case{"0\n", "1024", "0\n", "2500"},
                 Case{"", "1024", "not a number\n", "2500"}}) {
    SysFiles files;
    files.rmem_default = files.rmem_max = c.rmem_before;
    files.backlog = c.backlog_before;
    SysCoreFixture fx(files);
    EXPECT_TRUE(fx.Set(1024));
    EXPECT_EQ(c.rmem_after, fx.Value(fx.paths.rmem_default)) << "before " << c.rmem_before;
    EXPECT_EQ(c.rmem_after, fx.Value(fx.paths.rmem_max)) << "before " << c.rmem_before;
    EXPECT_EQ(c.backlog_after, fx.Value(fx.paths.netdev_backlog)) << "before " << c.backlog_before;
  }
}

// A write fails on a folder (even for root) and on a full device.
TEST(SysCoreParam, FailedWriteGivesFalseAndTheOthersAreStillRaised) {
  // The two fail at different points: a folder cannot be opened for writing, whereas /dev/full
  // opens and fails when the data is written out. A check of the open alone would miss the second.
  for (const char* unwritable : {"folder", "/dev/full"}) {
    SysCoreFixture fx(SysFiles{});
    if (std::string(unwritable) == "folder") {
      fx.paths.rmem_max += ".d";
      ASSERT_EQ(0, mkdir(fx.paths.rmem_max.c_str(), 0755));
    } else {
      fx.paths.rmem_max = unwritable;
    }
    // A failed write shows in the result but does not end the work, so the settings handled before
    // and after it are still raised.
    EXPECT_FALSE(fx.Set(8388608)) << unwritable;
    EXPECT_EQ("8388608", fx.Value(fx.paths.rmem_default)) << unwritable;
    EXPECT_EQ("2500", fx.Value(fx.paths.netdev_backlog)) << unwritable;
  }
}

// In a network namespace other than the first the kernel offers no
// netdev_max_backlog: the setting is left alone, said so, and is no failure.
TEST(SysCoreParam, AbsentSettingIsLoggedAndLeftAlone) {
  struct Case {
    // A pointer to member names the path to remove, so one loop body serves both settings and is
    // applied to each new fixture.
    std::string SysCoreFiles::*absent;
    // A setting whose file is missing is reported as 0, the same number as a real 0; the warning
    // checked below tells the two apart.
    const char* read_line;
  };
  for (Case c : {Case{&SysCoreFiles::netdev_backlog, "rmem_default:212992 rmem_max:212992 netdev_backlog:0"},
                 Case{&SysCoreFiles::rmem_max, "rmem_default:212992 rmem_max:0 netdev_backlog:1000"}}) {
    SysCoreFixture fx(SysFiles{});
    std::string& gone = fx.paths.*c.absent;
    ASSERT_EQ(0, unlink(gone.c_str()));
    camtest::LogCapture cap;
    // Absence counts as success, unlike a write that fails.
    EXPECT_TRUE(fx.Set(8388608)) << gone;
    EXPECT_EQ("info", fx.LevelOf(cap, " get netcore " + std::string(c.read_line))) << cap.Text();
    EXPECT_EQ("warning", fx.LevelOf(cap, "no " + gone + " here (another network namespace has none): left alone"))
        << cap.Text();
    struct stat st;
    // Opening a missing file for writing would create it, so the setting must be found absent
    // before any write.
    EXPECT_NE(0, stat(gone.c_str(), &st)) << "an absent setting is not made";
    for (const std::string* other : {&fx.paths.rmem_default, &fx.paths.rmem_max, &fx.paths.netdev_backlog})
      if (*other != gone) {
        EXPECT_NE(fx.Value(*other), "212992");
      }
    // It is still recorded for the next start.
    EXPECT_NE(std::string::npos, ReadAll(fx.paths.sysctl_conf).find("net.core.netdev_max_backlog=3000"));
  }
}
