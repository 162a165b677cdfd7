// Runs the built Tollervy program from outside, in the test's own working
// directory, and compares what it prints byte for byte.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ov_test_util.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int rc = -1;
    std::string out;
};

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::string Program() { return ovtest::BinaryDir() + "/bin/Tollervy"; }

// envRules: value of QZ5_PROTOCOL_RULES_DIR, or unset when null.
Result RunTool(const std::vector<std::string>& args, const char* envRules = nullptr, const std::string& cwd = ".") {
    std::string cmd = "cd " + Quote(cwd) + " && ";
    cmd += envRules ? "QZ5_PROTOCOL_RULES_DIR=" + Quote(envRules) + " " : std::string("env -u QZ5_PROTOCOL_RULES_DIR ");
    cmd += Quote(Program());
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " 2>/dev/null";
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

void Write(const fs::path& p, const std::string& text) {
    if (!p.parent_path().empty()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

const char* const kTrigger = R"({"id":"gate","trigger":{"commands":[{"action":"trigger"}]}})";
const char* const kForward = R"({"id":"relay","forward":{"payload":{"code":"${res.code}"}}})";
const char* const kBoth = R"({"id":"both","forward":{"payload":"x"},"trigger":{"commands":[{}]}})";

}  // namespace

TEST(TollervyCli, HelpExactText) {
    const std::string help =
        "用法:\n"
        "  Tollervy [<规则目录>|<规则.json>]              体检\n"
        "  Tollervy --forward <规则.json> <算法结果> [--algo N] [--source C]\n"
        "  Tollervy --trigger <规则.json> <请求报文> [--result R] [--code N]\n"
        "\n"
        "<算法结果>/<请求报文> 既可以写文件路径，也可以直接写内容。\n";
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
    Write("warn.json", R"({"id":"w","schema_version":3,"trigger":{"commands":[{"request":{"target":"${now}"}}]}})");
    Write("bad.json", R"({"id":"bad id","trigger":{"transport":"serial","commands":[]}})");
    Write("empty.json", "");

    struct Case {
        std::string file;
        int rc;
        std::string out;
    };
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
         "  [提醒] trigger.commands[0].request.target: 未知取值源 \"now\"（可用：req/res/ctx/var/item/block/index/count）\n"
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
    Write("noid.json", R"({"trigger":{"commands":[{}]}})");
    Result r = RunTool({"noid.json"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out,
              "\n--- noid.json ---\n"
              "  [错误] id: 必填：协议唯一标识，配置里 publishers[].type / triggers[].type 就填它\n"
              "  结果   : 不可用（先修掉上面的错误）\n");
}

TEST(TollervyCli, DirectoryOrderAndSkippedFiles) {
    Write("rules/b.json", kForward);
    Write("rules/a.json", kTrigger);
    Write("rules/_off.json", "{}");
    Write("rules/.hidden.json", "{}");
    Write("rules/c.JSON", "{}");
    Write("rules/d.json.bak", "{}");
    Write("rules/sub/e.json", "{}");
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
    Write("d/2.json", "");
    Write("d/3.json", "[]");
    Write("d/4.json", R"({"id":"ok4","schema_version":2,"forward":{"payload":null}})");
    fs::create_symlink(fs::absolute("d/1.json"), "d/5.json");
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
    Result r = RunTool({"none"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "规则目录: none\n共 0 份规则文件，通过 0 份，失败 0 份。\n");
}

TEST(TollervyCli, MissingTargetFails) {
    Result r = RunTool({"no/such/rules"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "找不到规则文件或目录: no/such/rules\n");
    r = RunTool({"missing.json"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "找不到规则文件或目录: missing.json\n");
}

TEST(TollervyCli, RuleDirectorySearch) {
    // nothing found: every candidate is listed, the env value first
    Write("not_a_dir", "x");
    Result r = RunTool({}, "not_a_dir");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out,
              "没找到规则目录。找过这些位置:\n"
              "  not_a_dir\n  ./config/protocols\n  ../config/protocols\n  ./protocols\n"
              "新建其中任意一个目录，把规则 json 放进去即可。\n");
    r = RunTool({}, "");
    EXPECT_EQ(r.out,
              "没找到规则目录。找过这些位置:\n"
              "  ./config/protocols\n  ../config/protocols\n  ./protocols\n"
              "新建其中任意一个目录，把规则 json 放进去即可。\n");

    // ./protocols is the last candidate
    Write("protocols/a.json", kTrigger);
    r = RunTool({});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "规则目录: ./protocols");

    // ../config/protocols beats ./protocols
    Write("work/protocols/a.json", kTrigger);
    Write("config/protocols/x.json", "");
    r = RunTool({}, nullptr, "work");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("规则目录: ../config/protocols\n共 1 份规则文件，通过 0 份，失败 1 份。"), std::string::npos);

    // the environment beats them all
    Write("mine/z.json", kForward);
    r = RunTool({}, fs::absolute("mine").c_str(), "work");
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("规则目录: " + fs::absolute("mine").string() + "\n"), std::string::npos);
}

TEST(TollervyCli, DryRunModesShowUsageUntilAvailable) {
    Write("gate.json", kTrigger);
    Result r = RunTool({"--forward", "gate.json", "{}"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "用法:\n  Tollervy --forward <规则.json> <算法结果> [--algo N] [--source C]\n");
    r = RunTool({"--trigger"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "用法:\n  Tollervy --trigger <规则.json> <请求报文> [--result R] [--code N]\n");
}

TEST(TollervyCli, ShippedSampleRulesPass) {
    Result r = RunTool({ovtest::SourceDir() + "/ResultDispatcher/tollervy/protocols"});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("通过 2 份，失败 0 份"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[提醒]"), std::string::npos) << r.out;
}

// A rule nested 20,000 deep (a 60 KB file) is refused with a clear error, by
// itself and inside a directory, instead of overflowing the stack when the
// rule is copied or written out; 256 levels still load.
TEST(TollervyCli, DeeplyNestedRuleIsRefused) {
    auto nested = [](int depth) {
        std::string reply;
        for (int i = 0; i < depth; ++i) reply += "[";
        for (int i = 0; i < depth; ++i) reply += "]";
        return std::string(R"({"id":"deep","forward":{"payload":)") + reply + "}}";
    };
    Write("dir/deep.json", nested(20000));
    Write("dir/gate.json", kTrigger);
    Write("ok.json", nested(254));  // with the two enclosing objects: 256 levels
    for (const std::string target : {"dir/deep.json", "dir"}) {
        const Result r = RunTool({target});
        EXPECT_EQ(r.rc, 1) << target << "\n" << r.out;
        EXPECT_NE(r.out.find("JSON 嵌套超过 256 层"), std::string::npos) << target << "\n" << r.out;
    }
    const Result ok = RunTool({"ok.json"});
    EXPECT_EQ(ok.rc, 0) << ok.out;
}
