// Runs the built Tollervy program from outside, in the test's own working
// directory, and compares what it prints byte for byte.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_test_util.h"
#include "rd_net_peer.h"
#include "rules/RuleRegistry.h"

namespace fs = std::filesystem;

namespace {

// Drives the command-line program through a shell and checks its exit code and standard output for
// rule checks, folder scans and dry runs. RunTool builds one shell command from quoted arguments,
// a working directory and environment settings, and returns the captured output and exit code in a
// Result. Tests put rule files on disk with Write first and usually pass relative paths, which the
// program echoes in its reports. Files stay on disk between the steps of a test, so the order of
// writes matters where search locations are compared. One test also loads rules in this process
// through the RuleRegistry singleton and has to undo its environment change.
struct Result {
  // Remains -1 when popen fails and is set to -1 when the shell did not exit normally, so neither
  // case can be mistaken for a real exit status from 0 to 255.
  int rc = -1;
  std::string out;
};

// Wraps the text in single quotes, inside which the shell expands nothing. A single quote cannot
// be escaped there, so it closes the string, adds an escaped quote and reopens the string: a'b
// becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

std::string Program() { return ovtest::BinaryDir() + "/bin/Tollervy"; }

// envRules: value of QZ5_PROTOCOL_RULES_DIR, or unset when null. tmp: the
// value of TMPDIR, when given.
Result RunTool(const std::vector<std::string>& args, const char* envRules = nullptr, const std::string& cwd = ".",
               const std::string& tmp = std::string()) {
  // With && a missing working directory ends in the shell's own failure status instead of a run in
  // the wrong folder.
  std::string cmd = "cd " + Quote(cwd) + " && ";
  // Shell assignments count only in front of the command word, so this has to precede both the env
  // call and the program.
  if (!tmp.empty()) cmd += "TMPDIR=" + Quote(tmp) + " ";
  // An empty string still sets the variable, to nothing, while null removes whatever value the
  // test process inherited. RuleDirectorySearch uses both.
  cmd += envRules ? "QZ5_PROTOCOL_RULES_DIR=" + Quote(envRules) + " " : std::string("env -u QZ5_PROTOCOL_RULES_DIR ");
  cmd += Quote(Program());
  for (const auto& a : args) cmd += " " + Quote(a);
  // Standard error is dropped, so the expected texts cover standard output alone.
  cmd += " 2>/dev/null";
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  // pclose waits for the child and returns a wait status, not an exit code; WEXITSTATUS has a
  // meaning only if WIFEXITED holds.
  const int st = pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void Write(const fs::path& p, const std::string& text) {
  // A bare name such as gate.json has no parent to create. For d/1.json the folder must exist
  // first, because an ofstream does not create folders and would fail silently here.
  if (!p.parent_path().empty()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The three rules cover trigger only, forward only and both directions; the sections present
// decide the dry-run hints and the missing-section messages expected below.
const char* const kTrigger = R"({"id":"gate","trigger":{"commands":[{"action":"trigger"}]}})";
const char* const kForward = R"({"id":"relay","forward":{"payload":{"code":"${res.code}"}}})";
const char* const kBoth = R"({"id":"both","forward":{"payload":"x"},"trigger":{"commands":[{}]}})";

}  // namespace

TEST(TollervyCli, HelpExactText) {
  const std::string help =
      "用法:\n"
      "  Tollervy [<规则目录>|<规则.json>]              体检\n"
      "  Tollervy --forward <规则.json> <算法结果> [--algo N] [--source C]\n"
      "           [--host H] [--port P] [--name 名字] [--log-root 目录]\n"
      "  Tollervy --trigger <规则.json> <请求报文> [--result R] [--code N]\n"
      "           [--message M] [--target T] [--port P] [--name 名字] [--log-root 目录]\n"
      "           [--cache-result R --cache-algo A --cache-source C]\n"
      "\n"
      "<算法结果>/<请求报文> 既可以写文件路径，也可以直接写内容。\n"
      "--log-root: 干跑的日志写到这个目录下（不给就写到临时目录，跑完即删）。\n";
  // No file called ignored is written, so treating the second argument as a target would give exit
  // 1 and a different text.
  for (const char* flag : {"-h", "--help"}) {
    Result r = RunTool({flag, "ignored"});
    EXPECT_EQ(r.rc, 0) << flag;
    EXPECT_EQ(r.out, help) << flag;
  }
  // help anywhere but first is not help: the file is checked
  Write("gate.json", kTrigger);
  Result r = RunTool({"gate.json", "--help"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("协议 id : gate"), std::string::npos);
}

TEST(TollervyCli, SingleFileReports) {
  Write("both.json", kBoth);
  Write("gate.json", kTrigger);
  Write("relay.json", kForward);
  // Two warnings, for the schema version and for an unknown value source, but no error: the result
  // stays a pass and the exit code 0.
  Write("warn.json", R"({"id":"w","schema_version":3,"trigger":{"commands":[{"request":{"target":"${now}"}}]}})");
  // Three mistakes in one rule, in id, transport and commands. The report lists all three, so the
  // check must not stop at the first.
  Write("bad.json", R"({"id":"bad id","trigger":{"transport":"serial","commands":[]}})");
  Write("empty.json", "");

  struct Case {
    std::string file;
    int rc;
    std::string out;
  };
  // The hints after a report follow the sections present: both.json gets two dry-run lines, a rule
  // with one direction gets one, and a failed rule gets none. The blank belongs to the forward
  // entry itself, so the relay direction line ends with one.
  const std::vector<Case> cases = {
      {"both.json", 0,
       "\n--- both.json ---\n  协议 id : both\n  结果   : 通过\n"
       "\n可用方向: 结果转发(publishers[].type) 外部触发(triggers[].type)\n"
       "干跑试试:\n"
       "  Tollervy --forward both.json <算法结果.json>\n"
       "  Tollervy --trigger both.json <请求报文> --result <算法结果.json>\n"},
      {"gate.json", 0,
       "\n--- gate.json ---\n  协议 id : gate\n  结果   : 通过\n"
       "\n可用方向: 外部触发(triggers[].type)\n"
       "干跑试试:\n"
       "  Tollervy --trigger gate.json <请求报文> --result <算法结果.json>\n"},
      {"relay.json", 0,
       "\n--- relay.json ---\n  协议 id : relay\n  结果   : 通过\n"
       "\n可用方向: 结果转发(publishers[].type) \n"
       "干跑试试:\n"
       "  Tollervy --forward relay.json <算法结果.json>\n"},
      {"warn.json", 0,
       "\n--- warn.json ---\n  协议 id : w\n"
       "  [提醒] schema_version: 本版本只认识 schema_version=1，高版本字段会被忽略\n"
       "  [提醒] trigger.commands[0].request.target: 未知取值源 "
       "\"now\"（可用：req/res/ctx/var/item/block/index/count）\n"
       "  结果   : 通过\n"
       "\n可用方向: 外部触发(triggers[].type)\n"
       "干跑试试:\n"
       "  Tollervy --trigger warn.json <请求报文> --result <算法结果.json>\n"},
      {"bad.json", 1,
       "\n--- bad.json ---\n  协议 id : bad id\n"
       "  [错误] id: 只能用字母、数字、下划线、短横线和点\n"
       "  [错误] trigger.transport: 只能是 tcp_server / udp_server / http_server / modbus_server\n"
       "  [错误] trigger.commands: 必填：至少写一条命令（最简单的写法是一条 when 省略、action=trigger 的命令）\n"
       "  结果   : 不可用（先修掉上面的错误）\n"},
      {"empty.json", 1, "读不到文件或文件为空: empty.json\n"},
  };
  for (const auto& c : cases) {
    Result r = RunTool({c.file});
    EXPECT_EQ(r.rc, c.rc) << c.file;
    EXPECT_EQ(r.out, c.out) << c.file;
  }
}

TEST(TollervyCli, ReportWithoutIdOmitsIdLine) {
  // A missing id drops the id line altogether, while an invalid one, as in bad.json above, is
  // still printed.
  Write("noid.json", R"({"trigger":{"commands":[{}]}})");
  Result r = RunTool({"noid.json"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out,
            "\n--- noid.json ---\n"
            "  [错误] id: 必填：协议唯一标识，配置里 publishers[].type / triggers[].type 就填它\n"
            "  结果   : 不可用（先修掉上面的错误）\n");
}

TEST(TollervyCli, DirectoryOrderAndSkippedFiles) {
  // Written b before a; the report must still list a first, so its order is by name.
  Write("rules/b.json", kForward);
  Write("rules/a.json", kTrigger);
  // This name and the next four must not count as rule files: a leading underscore or dot, an
  // upper-case extension, a further suffix, a file in a subfolder. An empty object has no id and
  // would fail the check, so picking one up would change the totals and the exit code.
  Write("rules/_off.json", "{}");
  Write("rules/.hidden.json", "{}");
  Write("rules/c.JSON", "{}");
  Write("rules/d.json.bak", "{}");
  Write("rules/sub/e.json", "{}");
  // A folder named like a rule file is skipped too, so the extension alone does not decide.
  fs::create_directories("rules/dir.json");
  Result r = RunTool({"rules"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out,
            "规则目录: rules\n"
            "共 2 份规则文件，通过 2 份，失败 0 份。\n"
            "\n--- rules/a.json ---\n  协议 id : gate\n  结果   : 通过\n"
            "\n--- rules/b.json ---\n  协议 id : relay\n  结果   : 通过\n");
}

TEST(TollervyCli, DirectoryWithFailures) {
  Write("d/1.json", kTrigger);
  // Within a folder an empty file gets a normal report block with an error. Given by itself it
  // yields the one-line message seen in SingleFileReports.
  Write("d/2.json", "");
  // Valid JSON, but an array: the top level has to be an object.
  Write("d/3.json", "[]");
  // A null payload is accepted and the newer schema version merely warns, so 1, 4 and 5 are the
  // three files that pass.
  Write("d/4.json", R"({"id":"ok4","schema_version":2,"forward":{"payload":null}})");
  // A relative link target is resolved from the link's own folder, so d/1.json would mean
  // d/d/1.json; hence the absolute path. The link repeats the id gate and still passes, so equal
  // ids in two files are no failure here.
  fs::create_symlink(fs::absolute("d/1.json"), "d/5.json");
  // The trailing slash is echoed as typed in the heading but not doubled in the file names.
  Result r = RunTool({"d/"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out,
            "规则目录: d/\n"
            "共 5 份规则文件，通过 3 份，失败 2 份。\n"
            "\n--- d/1.json ---\n  协议 id : gate\n  结果   : 通过\n"
            "\n--- d/2.json ---\n  [错误] <file>: 文件为空或读不出来\n  结果   : 不可用（先修掉上面的错误）\n"
            "\n--- d/3.json ---\n  [错误] <root>: 规则文件必须是一个 JSON 对象\n  结果   : 不可用（先修掉上面的错误）\n"
            "\n--- d/4.json ---\n  协议 id : ok4\n"
            "  [提醒] schema_version: 本版本只认识 schema_version=1，高版本字段会被忽略\n"
            "  结果   : 通过\n"
            "\n--- d/5.json ---\n  协议 id : gate\n  结果   : 通过\n");
}

TEST(TollervyCli, EmptyDirectoryPasses) {
  fs::create_directories("none");
  // No files means no failures, so the exit code is 0, in contrast to a folder that does not
  // exist.
  Result r = RunTool({"none"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "规则目录: none\n共 0 份规则文件，通过 0 份，失败 0 份。\n");
}

TEST(TollervyCli, MissingTargetFails) {
  Result r = RunTool({"no/such/rules"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "找不到规则文件或目录: no/such/rules\n");
  // A missing path gets the same message whether it looks like a folder or like a rule file.
  r = RunTool({"missing.json"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "找不到规则文件或目录: missing.json\n");
}

TEST(TollervyCli, RuleDirectorySearch) {
  // nothing found: every candidate is listed, the env value first
  Write("not_a_dir", "x");
  // Without arguments the program searches for a rule folder. The variable names a regular file
  // here, which does not qualify as a folder but still appears in the list.
  Result r = RunTool({}, "not_a_dir");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out,
            "没找到规则目录。找过这些位置:\n"
            "  not_a_dir\n  ./config/protocols\n  ../config/protocols\n  ./protocols\n"
            "新建其中任意一个目录，把规则 json 放进去即可。\n");
  // An empty value adds no candidate, so the list has three entries and no blank first one.
  r = RunTool({}, "");
  EXPECT_EQ(r.out,
            "没找到规则目录。找过这些位置:\n"
            "  ./config/protocols\n  ../config/protocols\n  ./protocols\n"
            "新建其中任意一个目录，把规则 json 放进去即可。\n");

  // ./protocols is the last candidate
  Write("protocols/a.json", kTrigger);
  // This step has to come after the two failing searches, since the folder stays on disk from here
  // on.
  r = RunTool({});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "规则目录: ./protocols");

  // ../config/protocols beats ./protocols
  Write("work/protocols/a.json", kTrigger);
  // Seen from work, ../config/protocols is this folder. Its empty file makes the check fail, so
  // exit 1 with 0 of 1 passed can come only from here; work/protocols holds a rule that passes.
  Write("config/protocols/x.json", "");
  r = RunTool({}, nullptr, "work");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("规则目录: ../config/protocols\n共 1 份规则文件，通过 0 份，失败 1 份。"), std::string::npos);

  // the environment beats them all
  Write("mine/z.json", kForward);
  // The path is absolute because the child runs in work, where a relative mine would mean
  // work/mine.
  r = RunTool({}, fs::absolute("mine").c_str(), "work");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("规则目录: " + fs::absolute("mine").string() + "\n"), std::string::npos);
}

// The 64-dash line that dry runs print above and below a block of bytes.
const std::string kDash(64, '-');

TEST(TollervyCli, DryRunUsageAndMissingSections) {
  Write("gate.json", kTrigger);
  Write("relay.json", kForward);
  // Two cases leave out required arguments, two name a rule lacking the section asked for, and two
  // give an unusable port. 99999999999 consists of digits but exceeds a 32-bit integer, and is
  // answered just like 90x.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--forward", "relay.json"},
       "用法: Tollervy --forward <规则.json> <算法结果> [--algo 名字] [--source 相机名]\n"},
      {{"--trigger"},
       "用法: Tollervy --trigger <规则.json> <请求报文> [--result 算法结果] [--code N] [--message M] [--target "
       "相机名]\n"
       "      轮询型(action=latest_result/list)再加: [--cache-result 算法结果] [--cache-algo 算法名] [--cache-source "
       "相机名]\n"},
      {{"--forward", "gate.json", "{}"}, "这份规则没有 forward 节（它只能当触发协议用）。\n"},
      {{"--trigger", "relay.json", "x"}, "这份规则没有 trigger 节（它只能当转发协议用）。\n"},
      {{"--forward", "relay.json", "{}", "--port", "90x"}, "--port 不是十进制整数: 90x\n"},
      {{"--trigger", "gate.json", "x", "--port", "99999999999"}, "--port 不是十进制整数: 99999999999\n"},
  };
  for (const auto& c : cases) {
    Result r = RunTool(c.args);
    EXPECT_EQ(r.rc, 1) << c.args[0];
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(TollervyCli, DryRunForwardPrintsBytesOrFilterLine) {
  Write("f.json", R"({"id":"f1","display_name":"转发","forward":{"algorithms":["A"],
        "payload":{"type":"text","text":"${ctx.algo}/${ctx.source}=${res.raw}"},"frame":{"suffix":"\n"}}})");
  Write("res.txt", "42");
  // res.txt exists, so its content is the result, while the later call passes 42 itself as literal
  // text. The frame is A/cam9=42 plus the line feed suffix: 9 + 1 = 10 bytes.
  Result r = RunTool({"--forward", "f.json", "res.txt", "--algo", "A", "--source", "cam9"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("协议: f1（转发）  传输: tcp_client\n算法: A   相机: cam9\n\n实际发出的字节（10 字节）\n" +
                       kDash + "\nA/cam9=42\n" + kDash + "\n"),
            std::string::npos)
      << r.out;
  // A line feed does not bring up the hex dump; the zero byte in the next test does.
  EXPECT_EQ(r.out.find("十六进制"), std::string::npos);
  r = RunTool({"--forward", "f.json", "42"});  // default algo Tarnquill is filtered
  // Being filtered out is a valid outcome of a dry run, so the exit code is still 0.
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("算法: Tarnquill   相机: virt_0\n\n>>> 这条结果【不会】被转发（被 algorithms / sources / when "
                       "过滤掉了，或 send_mode 节流了）。\n"),
            std::string::npos)
      << r.out;
}

TEST(TollervyCli, DryRunHexDumpBoundary) {
  // 16 bytes with a zero byte: the dump ends with a line of two blanks
  Write("h.json",
        R"({"id":"h1","forward":{"payload":{"type":"text","text":"${res.raw}"},"frame":{"prefix":"\u0000"}}})");
  // The prefix adds one zero byte to 15 letters, which fills exactly one row of 16.
  Result r = RunTool({"--forward", "h.json", "ABCDEFGHIJKLMNO"});
  EXPECT_EQ(r.rc, 0) << r.out;
  // The zero byte is built by count, because a C string beginning with it would be taken as empty.
  const std::string bytes = std::string(1, '\0') + "ABCDEFGHIJKLMNO";
  EXPECT_NE(r.out.find("实际发出的字节（16 字节）\n" + kDash + "\n" + bytes + "\n" + kDash +
                       "\n十六进制（含不可见字节，按 16 字节一行）:\n  \n  00 41 42 43 44 45 46 47 48 49 4A 4B 4C "
                       "4D 4E 4F \n  \n"),
            std::string::npos)
      << r.out;
  // In UTF-8 this letter is the two bytes C3 A9; with the prefix that makes 3, so the length shown
  // is in bytes, not characters.
  r = RunTool({"--forward", "h.json", "é"});
  EXPECT_NE(r.out.find("（3 字节）"), std::string::npos);
  EXPECT_NE(r.out.find("\n  00 C3 A9 \n"), std::string::npos) << r.out;
}

TEST(TollervyCli, DryRunTriggerRequestReplyAndCache) {
  // The request text selects the command: go replies from the result or the failure message, poll
  // answers from the cache, and quiet suppresses its reply on success.
  Write("t.json", R"({"id":"t1","display_name":"触发","trigger":{"commands":[
        {"name":"go","when":{"expr":"${req.text}","op":"eq","value":"GO"},"action":"trigger",
         "reply":{"on_success":{"type":"text","text":"R:${res.raw}"},"on_failure":{"type":"text","text":"F:${res.message}"}}},
        {"name":"poll","when":{"expr":"${req.text}","op":"eq","value":"POLL"},"action":"latest_result",
         "reply":{"on_success":{"type":"text","text":"C:${res.raw}"}}},
        {"name":"quiet","when":{"expr":"${req.text}","op":"eq","value":"QUIET"},"action":"trigger",
         "reply":{"on_success":{"type":"none"}}}]}})");
  // The request counts 3 bytes with its line feed, yet it equals GO in the condition, because
  // req.text is trimmed.
  Result r = RunTool({"--trigger", "t.json", "GO\n", "--result", "ok7"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(
      r.out.find("协议: t1（触发）  传输: tcp_server\n\n收到的请求（3 字节）\n" + kDash + "\nGO\n" + kDash + "\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n解析出的触发请求:\n  目标相机   : virt_0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n算法返回: code=0, message=ok, result 长度=3\n\n回给对方的字节（5 字节）\n" + kDash +
                       "\nR:ok7\n" + kDash + "\n"),
            std::string::npos)
      << r.out;
  // A non-zero code without --message brings a default message, without --result an empty result,
  // and the reply is taken from on_failure.
  r = RunTool({"--trigger", "t.json", "GO", "--code", "3"});
  EXPECT_NE(r.out.find("算法返回: code=3, message=algorithm failed, result 长度=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nF:algorithm failed\n"), std::string::npos) << r.out;
  // Text that is not a number leaves the algorithm code at 0, unlike --port, which rejects such
  // text.
  r = RunTool({"--trigger", "t.json", "GO", "--code", "abc"});
  EXPECT_NE(r.out.find("算法返回: code=0, message=ok,"), std::string::npos) << r.out;
  // Without --cache-algo and --cache-source the entry goes under a default algorithm and camera,
  // and the poll command finds it there.
  r = RunTool({"--trigger", "t.json", "POLL", "--cache-result", "cached!"});
  EXPECT_NE(r.out.find("已预置缓存: 算法=FernoVask, 相机=virt_0, 结果长度=7\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nC:cached!\n"), std::string::npos) << r.out;
  r = RunTool({"--trigger", "t.json", "QUIET"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\n>>> 规则决定【不回包】（payload type=none，或没有命令命中且没配 default_reply）。\n"),
            std::string::npos)
      << r.out;
  r = RunTool({"--trigger", "t.json", "NOTHING"});  // no command: the handler never ran
  EXPECT_EQ(r.rc, 0);
  // These are the untouched defaults, such as work_id -1 and an empty camera; a command that runs
  // fills in virt_0, as in the GO case above.
  EXPECT_NE(r.out.find("\n解析出的触发请求:\n  目标相机   : (空)\n  算法类型   : 0\n  工位 work_id: -1\n  超时(ms)   : "
                       "5000\n  相机软触发 : 否\n  算法参数   : (空)\n"),
            std::string::npos)
      << r.out;
}

// A filter refusing a request value: the dry run shows the error reply the
// live trigger sends and a line naming the filter and the value, not an
// internal error.
TEST(TollervyCli, DryRunTriggerFilterErrors) {
  // The comma split makes field 0 choose the command and field 1 the number to pack. One filter
  // belongs to a request parameter and the other to a reply, so an error is covered in both
  // places.
  Write("f.json", R"({"id":"f1","trigger":{"request":{"encoding":"text","split":","},"commands":[
        {"name":"pack","when":"${req.field.0} == TRIGGER","request":{"param":"${req.field.1|pack_int:8:big:signed}"}},
        {"name":"read","when":"${req.field.0} == READ","action":"ack","reply":"${req.raw|read_int:999999:8}"}]}})");
  // READ,1 is 6 bytes long, and 8 bytes from offset 999999 would end at 999999 + 8 - 1 = 1000006.
  // The long decimal number lies beyond the signed 64-bit range.
  const struct {
    const char* request;
    std::string error;
  } cases[] = {
      {"TRIGGER,99999999999999999999",
       R"(pack_int:8:big:signed: value "99999999999999999999" does not fit 8 signed bytes)"},
      {"READ,1", "read_int:999999:8: bytes 999999..1000006 lie past the end of the 6-byte value"},
  };
  for (const auto& c : cases) {
    const Result r = RunTool({"--trigger", "f.json", c.request});
    // The refusal is answered like any other request, so the dry run itself succeeds.
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out.find("内部错误"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n>>> 过滤器出错，按 error 结果回包: " + c.error + "\n"), std::string::npos) << r.out;
    // nlohmann::json keeps object keys sorted, so dump writes code, data, message in the order the
    // reply has.
    const std::string reply = nlohmann::json{{"code", -1}, {"data", ""}, {"message", c.error}}.dump();
    EXPECT_NE(r.out.find("\n" + kDash + "\n" + reply + "\n" + kDash + "\n"), std::string::npos) << r.out;
  }
}

TEST(TollervyCli, ShippedSampleRulesPass) {
  Result r = RunTool({ovtest::SourceDir() + "/ResultDispatcher/tollervy/protocols"});
  EXPECT_EQ(r.rc, 0) << r.out;
  // The total is fixed, so adding or removing a sample rule means changing this line.
  EXPECT_NE(r.out.find("通过 4 份，失败 0 份"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[提醒]"), std::string::npos) << r.out;
}

// The HTTP and Modbus samples, each driven as its transport hands requests
// to the commands: an HTTP body (or query string as JSON) and a register write.
TEST(TollervyCli, SampleHttpAndModbusTriggersDryRun) {
  const std::string dir = ovtest::SourceDir() + "/ResultDispatcher/tollervy/protocols/";
  const std::string http = dir + "demo_http_trigger.json";
  Result r = RunTool({"--trigger", http, R"({"cmd":"trigger","camera":"cam1","work_id":3})", "--result", R"({"x":1})"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("传输: http_server\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  目标相机   : cam1\n  算法类型   : 1\n  工位 work_id: 3\n"), std::string::npos) << r.out;
  // The result text is JSON and lands in data as an object, not as a quoted string; work_id is
  // echoed from the request.
  EXPECT_NE(r.out.find("\n" + kDash + "\n{\"code\":0,\"data\":{\"x\":1},\"message\":\"ok\",\"work_id\":3}\n" + kDash),
            std::string::npos)
      << r.out;
  // GET ?cmd=trigger&work_id=7: the query as an object of texts, no camera
  r = RunTool({"--trigger", http, R"({"cmd":"trigger","work_id":"7"})", "--code", "5"});
  EXPECT_NE(r.out.find("  目标相机   : virt_0\n  算法类型   : 1\n  工位 work_id: 7\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n{\"code\":5,\"message\":\"algorithm failed\"}\n"), std::string::npos) << r.out;
  r = RunTool({"--trigger", http, R"({"cmd":"latest"})", "--cache-result", R"({"y":2})"});
  EXPECT_NE(r.out.find("{\"code\":0,\"data\":{\"y\":2},\"message\":\"ok\"}"), std::string::npos) << r.out;

  const std::string modbus = dir + "demo_modbus_trigger.json";
  const std::string write = R"({"register_address":0,"register_count":1,"register_value":1,"register_values":[1]})";
  // Covers a fraction and a negative number. The reply text holds 100;200;-3, with 100.7 cut to
  // 100, while the registers hold 2 100 200 0: the -3 ends up as 0 there.
  r = RunTool({"--trigger", modbus, write, "--result", R"({"x":100.7,"y":200,"z":-3})"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("传输: modbus_server\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  算法类型   : 1\n  工位 work_id: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"pos\":\"100;200;-3\",\"result\":2}\n" + kDash + "\n\n写入结果寄存器（4 个）: 2 100 200 0\n"),
            std::string::npos)
      << r.out;
  // On failure the first register reads 3 and the other three are 0, so no coordinates are
  // written.
  r = RunTool({"--trigger", modbus, write, "--code", "7"});
  EXPECT_NE(r.out.find("\n写入结果寄存器（4 个）: 3 0 0 0\n"), std::string::npos) << r.out;
}

// A rule reading a request field its request cannot have is reported, and
// passes; the same rule reading it right is silent.
TEST(TollervyCli, CheckWarnsOfUnreachableRequestField) {
  Write("bad.json", R"({"id":"b","trigger":{"commands":[{"request":{"work_id":"${req.work}"}}]}})");
  Write("good.json", R"({"id":"b","trigger":{"commands":[{"request":{"work_id":"${req.json.work}"}}]}})");
  Result r = RunTool({"bad.json"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("  [提醒] trigger.commands[0].request.work_id: \"req.work\" 取不到值："), std::string::npos)
      << r.out;
  r = RunTool({"good.json"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.find("[提醒]"), std::string::npos) << r.out;
}

// Dry runs write no logs/ into the folder they run in: without --log-root the
// logs live in a temporary folder that is gone afterwards.
TEST(TollervyCli, DryRunLogsStayOutOfTheWorkingDirectory) {
  Write("run/t.json", R"({"id":"t","trigger":{"commands":[{}]}})");
  Write("run/f.json", R"({"id":"f","forward":{"payload":"${res.raw}"}})");
  // The folder starts empty, so anything a run leaves behind is noticed. Its path is made absolute
  // because the child runs in run.
  fs::create_directories("tmp");
  const std::string tmp = fs::absolute("tmp").string();
  Result r = RunTool({"--trigger", "t.json", "{}", "--result", "R"}, nullptr, "run", tmp);
  EXPECT_EQ(r.rc, 0) << r.out;
  r = RunTool({"--forward", "f.json", "R"}, nullptr, "run", tmp);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(fs::exists("run/logs"));
  // The streamed part is evaluated only if the assertion fails, which means an entry exists;
  // dereferencing the iterator of an empty folder would be invalid.
  EXPECT_TRUE(fs::is_empty("tmp")) << fs::directory_iterator("tmp")->path();
  // asked for: below the folder named
  r = RunTool({"--trigger", "t.json", "{}", "--log-root", "../kept"}, nullptr, "run", tmp);
  EXPECT_EQ(r.rc, 0) << r.out;
  // The program resolved ../kept from run, so the folder lies beside it. file_size throws when the
  // log is missing, which fails the test as well.
  EXPECT_GT(fs::file_size("kept/logs/ResultDispatcherRule.log"), 0u);
  EXPECT_FALSE(fs::exists("run/logs"));
  // no temporary folder can be made: said so, nothing written here
  r = RunTool({"--trigger", "t.json", "{}"}, nullptr, "run", fs::absolute("missing").string());
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "建不了存放日志的临时目录（TMPDIR 不可写？），可用 --log-root <目录> 指定\n");
  EXPECT_FALSE(fs::exists("run/logs"));
}

// A rule nested 20,000 deep (a 60 KB file) is refused with a clear error, by
// itself and inside a directory, instead of overflowing the stack when the
// rule is copied or written out; 256 levels still load.
TEST(TollervyCli, DeeplyNestedRuleIsRefused) {
  // The arrays sit inside the rule object and its forward object, so the total nesting is depth +
  // 2.
  auto nested = [](int depth) {
    std::string reply;
    for (int i = 0; i < depth; ++i) reply += "[";
    for (int i = 0; i < depth; ++i) reply += "]";
    return std::string(R"({"id":"deep","forward":{"payload":)") + reply + "}}";
  };
  Write("dir/deep.json", nested(20000));
  Write("dir/gate.json", kTrigger);
  Write("ok.json", nested(254));  // with the two enclosing objects: 256 levels
  // gate.json is fine, but one failed file is enough to make the whole folder exit with 1.
  for (const std::string target : {"dir/deep.json", "dir"}) {
    const Result r = RunTool({target});
    EXPECT_EQ(r.rc, 1) << target << "\n" << r.out;
    EXPECT_NE(r.out.find("JSON 嵌套超过 256 层"), std::string::npos) << target << "\n" << r.out;
  }
  const Result ok = RunTool({"ok.json"});
  EXPECT_EQ(ok.rc, 0) << ok.out;
}

// A content type that would add header lines ("\r\nConnection: close") is
// refused by the check, file or folder, and so never loaded.
TEST(TollervyCli, HeaderInjectingContentTypeIsRefused) {
  // In a raw string \r\n stays an escape for the JSON parser: the file holds no control characters
  // in that value, but the parsed value does.
  Write("inject/web.json",
        R"({"id":"web","trigger":{"transport":"http_server","http_content_type":"application/json\r\nConnection: close",)"
        R"("commands":[{"action":"ack"}]}})");
  Write("inject/gate.json", kTrigger);
  for (const std::string target : {"inject/web.json", "inject"}) {
    const Result r = RunTool({target});
    EXPECT_EQ(r.rc, 1) << target << "\n" << r.out;
    EXPECT_NE(r.out.find("[错误] trigger.http_content_type: 不能含控制字符"), std::string::npos) << target << "\n" << r.out;
  }
  // Loading the folder puts the other rule in force, not this one.
  using result_dispatcher::rule::ProtocolRule;
  using result_dispatcher::rule::RuleRegistry;
  // The registry is loaded in this process, so the variable must be set here; RunTool's settings
  // reach the child alone.
  setenv("QZ5_PROTOCOL_RULES_DIR", "inject", 1);
  RuleRegistry::instance().loadAll();
  ProtocolRule rule;
  EXPECT_FALSE(RuleRegistry::instance().find("web", rule));
  EXPECT_TRUE(RuleRegistry::instance().find("gate", rule));
  EXPECT_EQ(RuleRegistry::instance().status().failed, 1);
  // The registry is a singleton shared with other tests in this process. The variable has to go
  // before the reload, or the inject folder would be loaded again.
  unsetenv("QZ5_PROTOCOL_RULES_DIR");
  RuleRegistry::instance().loadAll();
}

TEST(TollervyCli, DryRunServerForwardThatCannotListen) {
  // the publisher's own server is started as in a host; a busy port ends the
  // dry run with the construction's message and exit 1
  Write("srv.json", R"({"id":"srv","forward":{"transport":"tcp_server","payload":"${res.raw}"}})");
  const int port = rdtest::FreePort();
  // The blocker lives until the end of the test, which is why the second run asks for a fresh
  // port.
  rdtest::PortBlocker blocker(port);
  // Stops the test here, since a run against a port that is not held would prove nothing.
  ASSERT_TRUE(blocker.ok());
  Result r = RunTool({"--forward", "srv.json", "R", "--port", std::to_string(port)});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("\nRulePublisher tcp_server cannot listen on 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << r.out;
  // free port: the server starts and the frame is printed
  r = RunTool({"--forward", "srv.json", "R", "--port", std::to_string(rdtest::FreePort())});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("传输: tcp_server"), std::string::npos) << r.out;
}
