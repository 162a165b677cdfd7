#include <gtest/gtest.h>

#include "RuleLint.h"
#include "RuleParser.h"

using namespace result_dispatcher::rule;
using nlohmann::json;

namespace {

struct Out {
    std::vector<std::string> errors, warnings;
    Diag diag() { return Diag{&errors, &warnings}; }
};

}  // namespace

TEST(RuleLint, Vocabularies) {
    EXPECT_EQ(AllowedOps().size(), 18u);
    EXPECT_EQ(AllowedSourceHeads().size(), 10u);
    EXPECT_EQ(AllowedFilters().size(), 79u);
    for (const char* t : {"mongoose_tcp", "tcp", "persistent_tcp", "ndc", "tcp_forward", "qx", "udp", "http"}) {
        EXPECT_TRUE(ReservedTypes().count(t)) << t;
    }
    // customer-codec aliases that configuration folds into persistent_tcp
    for (const char* t : {"vreka", "vreka_tcp", "softpack_json", "pendrel_softpack_json", "plain_softpack_json_tcp",
                          "torvan_softpack_json", "softpack_json_no_header"}) {
        EXPECT_TRUE(ReservedTypes().count(t)) << t;
    }
    Diag none;
    none.error("p", "m");  // absent lists are fine
    none.warn("p", "m");
}

TEST(RuleLint, TemplateWarnings) {
    struct Case {
        std::string text;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"${a}${b", {"P: 未知取值源 \"a\"（可用：req/res/ctx/var/item/block/index/count）",
                     "P: 表达式 \"${\" 没有闭合的 \"}\""}},
        {"${'x'|upper}${12|add:1}${-1}${\"q\"}${+3}", {}},
        {"${true}", {"P: 未知取值源 \"true\"（可用：req/res/ctx/var/item/block/index/count）"}},
        {"${now}", {"P: 未知取值源 \"now\"（可用：req/res/ctx/var/item/block/index/count）"}},
        {"${}${ }", {}},
        {"${req.json.a | Upper : 2}", {}},
        {"${res.x||b}", {"P: 未知过滤器 \"b\""}},
        {"${Req.x}", {"P: 未知取值源 \"Req\"（可用：req/res/ctx/var/item/block/index/count）"}},
        {"plain text } ${sibling}", {}},
        {"${item|nosuch:1|trim}", {"P: 未知过滤器 \"nosuch\""}},
    };
    for (const auto& c : cases) {
        Out o;
        LintTemplate(c.text, "P", o.diag());
        EXPECT_EQ(o.warnings, c.warnings) << c.text;
        EXPECT_TRUE(o.errors.empty()) << c.text;
    }
}

TEST(RuleLint, ConditionGroup) {
    ConditionGroup g;
    g.conditions = {Condition{"${res.code}", "EQ", "0", false}, Condition{"${bad}", "between", "${x}", false}};
    Out o;
    LintConditionGroup(g, "w", o.diag());
    EXPECT_EQ(o.errors, (std::vector<std::string>{"w[1].op: 未知比较符 \"between\""}));
    EXPECT_EQ(o.warnings, (std::vector<std::string>{
                              "w[1].expr: 未知取值源 \"bad\"（可用：req/res/ctx/var/item/block/index/count）",
                              "w[1].value: 未知取值源 \"x\"（可用：req/res/ctx/var/item/block/index/count）"}));
}

TEST(RuleLint, JsonTemplate) {
    struct Case {
        json tpl;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {{{"$repeat", 5}, {"$item", "x"}}, {"T.$repeat: 必须是字符串（数组表达式，如 \"res.json.results\"）"}, {}},
        {{{"$repeat", "res.json.r"}}, {"T.$item: 必填：单条模板"}, {}},
        {{{"$repeat", "${res.json.r}"}, {"$item", "${item}"}, {"$max", "10"}, {"$as", "Array"}},
         {},
         {"T.$max: 应该写成数字，写成别的类型会被忽略",
          "T.$as: 只支持 \"object\"（每条 $item 按键合并进父对象），其它值按数组模式处理"}},
        // the $repeat text is linted twice
        {{{"$repeat", "${zz}"}, {"$item", 1}, {"$as", "OBJECT"}},
         {},
         {"T.$repeat: 未知取值源 \"zz\"（可用：req/res/ctx/var/item/block/index/count）",
          "T.$repeat: 未知取值源 \"zz\"（可用：req/res/ctx/var/item/block/index/count）"}},
        {{{"$literal", {{"$repeat", 5}}}, {"x", "${bad}"}}, {}, {}},
        {{{"a", {1, "${q}"}}, {"b", nullptr}},
         {},
         {"T.a[1]: 未知取值源 \"q\"（可用：req/res/ctx/var/item/block/index/count）"}},
    };
    for (const auto& c : cases) {
        Out o;
        LintJsonTemplate(c.tpl, "T", o.diag());
        EXPECT_EQ(o.errors, c.errors) << c.tpl.dump();
        EXPECT_EQ(o.warnings, c.warnings) << c.tpl.dump();
    }
}

TEST(RuleLint, ReservedIdsIncludeCodecAliases) {
    // a rule under a customer-codec alias would be folded into persistent_tcp
    // by configuration and could never be reached
    for (const char* id : {"vrekA", "VREKA_TCP", "softpack_json", "Torvan_Softpack_Json", "TCP"}) {
        const std::string text = std::string(R"({"id":")") + id + R"(","trigger":{"commands":[{}]}})";
        RuleLoadResult r = ParseProtocolRuleText(text, "x.json");
        ASSERT_EQ(r.errors.size(), 1u) << id;
        EXPECT_EQ(r.errors[0], std::string("id: \"") + id + "\" 已被内置协议占用，换一个名字");
    }
}
