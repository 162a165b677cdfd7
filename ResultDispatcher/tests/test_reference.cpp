// The integrator's reference (docs/dispatcher.md) against the tables the code
// itself keeps: every built-in type, alias and option of both factories,
// every customer codec, and the rule vocabularies must be named in it; the
// programs' help is shown in it as printed, and names every option the
// programs read and the reference mentions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/CustomCodecTable.h"
#include "core/OptionRanges.h"
#include "core/ProtocolFactory.h"
#include "ov_test_util.h"
#include "rules/RuleLint.h"

using namespace result_dispatcher;

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Reference() { return ReadText(ovtest::SourceDir() + "/docs/dispatcher.md"); }

// From "## <title>" to the next "## ".
std::string Section(const std::string& doc, const std::string& title) {
  const size_t begin = doc.find("\n## " + title + "\n");
  if (begin == std::string::npos) return std::string();
  const size_t end = doc.find("\n## ", begin + 1);
  return doc.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// "--word" and "--two-words" in text ("---" and "-- x" are none).
std::set<std::string> OptionsIn(const std::string& text) {
  std::set<std::string> out;
  for (size_t i = text.find("--"); i != std::string::npos; i = text.find("--", i + 1)) {
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '-')) continue;
    size_t j = i + 2;
    if (j >= text.size() || !std::islower(static_cast<unsigned char>(text[j]))) continue;
    while (j < text.size() && (std::islower(static_cast<unsigned char>(text[j])) || text[j] == '-')) ++j;
    out.insert(text.substr(i, j - i));
  }
  return out;
}

// The text as a code block of the reference (four blanks before each line).
std::string AsCodeBlock(const std::string& text) {
  std::string block;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) block += (line.empty() ? "" : "    " + line) + "\n";
  return block;
}

// `name` in code quotes, alone or followed by what writes its argument or
// path (`name:W`, `name[`, `name.x`).
bool Names(const std::string& doc, const std::string& name) {
  for (const char* after : {"`", ":", "[", "."}) {
    if (doc.find("`" + name + after) != std::string::npos) return true;
  }
  return false;
}

// The cells of a table row "| a | b |".
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  for (size_t open = line.find('|'); open != std::string::npos;) {
    const size_t close = line.find('|', open + 1);
    if (close == std::string::npos) break;
    cells.push_back(line.substr(open + 1, close - open - 1));
    open = close;
  }
  return cells;
}

// Every `name` of a text, in order.
std::vector<std::string> CodeNames(const std::string& text) {
  std::vector<std::string> out;
  for (size_t a = text.find('`'); a != std::string::npos; a = text.find('`', a + 1)) {
    const size_t b = text.find('`', a + 1);
    if (b == std::string::npos) break;
    out.push_back(text.substr(a + 1, b - a - 1));
    a = b;
  }
  return out;
}

std::vector<std::string> Missing(const std::string& doc, const std::vector<ProtocolDescriptor>& ds) {
  std::vector<std::string> missing;
  for (const auto& d : ds) {
    for (const auto& n : d.aliases) {
      if (!Names(doc, n)) missing.push_back(d.type + " alias " + n);
    }
    if (!Names(doc, d.type)) missing.push_back(d.type);
    for (const auto& f : d.fields) {
      if (!Names(doc, f.name)) missing.push_back(d.type + " option " + f.name);
    }
  }
  return missing;
}

class Reference_ : public ::testing::Test {
 protected:
  void SetUp() override {
    // built-in types only: no rule folder is found from the test's folder
    unsetenv("QZ5_PROTOCOL_RULES_DIR");
    doc = Reference();
    ASSERT_FALSE(doc.empty());
  }
  std::string doc;
};

}  // namespace

TEST_F(Reference_, NamesEveryBuiltInTypeAliasAndOption) {
  EXPECT_EQ(Missing(doc, ProtocolPublisherFactory::descriptors()), std::vector<std::string>{});
  EXPECT_EQ(Missing(doc, TriggerProtocolFactory::descriptors()), std::vector<std::string>{});
  std::vector<std::string> missing;
  for (const auto& t : rule::ReservedTypes()) {
    if (!Names(doc, t)) missing.push_back(t);
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
}

// Each row of the dialect table: the codec, the trigger aliases and the
// codec names it lists are what the code's table takes.
TEST_F(Reference_, DialectTableMatchesTheCode) {
  size_t rows = 0;
  std::istringstream lines(doc);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> cells = Cells(line);
    const auto names = CodeNames;
    const CustomCodecRule* row = nullptr;
    if (cells.size() == 3 && names(cells[0]).size() == 1) {
      for (const auto& r : CustomCodecTable()) {
        if (r.canonicalCodec == names(cells[0])[0]) row = &r;
      }
    }
    if (row == nullptr) continue;
    ++rows;
    for (const auto& a : names(cells[1])) EXPECT_TRUE(row->isAlias(a)) << row->canonicalCodec << " alias " << a;
    for (const auto& c : names(cells[2])) EXPECT_TRUE(row->isCodec(c)) << row->canonicalCodec << " codec " << c;
    EXPECT_FALSE(names(cells[1]).empty());
  }
  EXPECT_EQ(rows, CustomCodecTable().size());
}

TEST_F(Reference_, NamesEveryFilterOperatorAndSource) {
  std::vector<std::string> missing;
  for (const auto* table : {&rule::AllowedFilters(), &rule::AllowedOps(), &rule::AllowedSourceHeads()}) {
    for (const auto& n : *table) {
      if (!Names(doc, n)) missing.push_back(n);
    }
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
}

// One list of options, the same in the program's help and in the reference:
// the help is shown as printed, the reference's section names no option the
// help leaves out, and the program's sources read none either.
TEST_F(Reference_, ProgramHelpIsTheReferencesOptionList) {
  struct Program {
    const char* name;
    const char* section;
    std::vector<const char*> sources;
  };
  const Program programs[] = {
      {"Tollervy", "`Tollervy`", {"rules/RuleCheck.cpp", "rules/RuleDryRun.cpp"}},
      {"TollervyHost", "`TollervyHost`", {"tollervy/TollervyHost_main.cpp"}},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    const std::string help = ovtest::Shell(ovtest::BinaryDir() + "/bin/" + p.name + " --help");
    ASSERT_FALSE(help.empty());
    const std::string section = Section(doc, p.section);
    ASSERT_FALSE(section.empty());
    EXPECT_NE(section.find(AsCodeBlock(help)), std::string::npos) << "the section does not show the help:\n" << help;
    std::set<std::string> listed = OptionsIn(help);
    listed.insert("--help");
    std::vector<std::string> unlisted;
    for (const auto& o : OptionsIn(section)) {
      if (listed.count(o) == 0) unlisted.push_back("reference: " + o);
    }
    for (const char* source : p.sources) {
      for (const auto& o : OptionsIn(ReadText(ovtest::SourceDir() + "/ResultDispatcher/" + source))) {
        if (listed.count(o) == 0) unlisted.push_back(std::string(source) + ": " + o);
      }
    }
    EXPECT_EQ(unlisted, std::vector<std::string>{});
  }
}

namespace {

// One option of an option table ("| option | default | ... |"): the section
// it stands in ("trigger ndc", "publisher modbus", "rule trigger": the kind
// of the "## " title and the first name of the "### " title), its other
// name ("(or `x`)"), the one type it belongs to ("(`http`)"), its default
// and the whole row.
struct DocOption {
  std::string section, key, alias, only_type, default_text, row;
};

std::vector<DocOption> DocOptions(const std::string& doc) {
  std::vector<DocOption> out;
  std::string kind, section;
  bool in_table = false;
  std::istringstream lines(doc);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 3, "## ") == 0) {
      kind = line == "## Trigger types (`triggers[].type`)"      ? "trigger"
             : line == "## Publisher types (`publishers[].type`)" ? "publisher"
             : line == "## Protocol-rule files"                  ? "rule"
                                                                 : "";
      section.clear();
    } else if (line.compare(0, 4, "### ") == 0) {
      const std::vector<std::string> names = CodeNames(line);
      section = kind.empty() || names.empty() ? std::string() : kind + " " + names[0];
    }
    if (line.compare(0, 20, "| option | default |") == 0) {
      in_table = true;
      continue;
    }
    if (line.empty() || line[0] != '|') in_table = false;
    const std::vector<std::string> cells = Cells(line);
    if (!in_table || cells.size() < 3 || cells[0].find("---") != std::string::npos) continue;
    // "`a`, `b` (or `c`)": the names before the bracket, then what it adds.
    const size_t bracket = cells[0].find('(');
    const std::vector<std::string> keys = CodeNames(cells[0].substr(0, bracket));
    const std::string extra = bracket == std::string::npos ? std::string() : cells[0].substr(bracket);
    std::vector<std::string> defaults;
    std::istringstream cell(cells[1]);
    for (std::string d; std::getline(cell, d, ',');) {
      d.erase(std::remove_if(d.begin(), d.end(), [](char ch) { return ch == '`' || ch == ' '; }), d.end());
      defaults.push_back(d);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      DocOption o{section, keys[i], "", "", defaults.size() == keys.size() ? defaults[i] : defaults[0], line};
      if (!extra.empty() && keys.size() == 1) {
        (extra.compare(0, 4, "(or ") == 0 ? o.alias : o.only_type) = CodeNames(extra)[0];
      }
      out.push_back(o);
    }
  }
  return out;
}

bool IsNumber(const std::string& s) {
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size();
}

}  // namespace

// The option tables of the reference and the code's table of numeric
// options are one: every option with a numeric default is checked by the
// code, with the default, other name, type and range the row gives (a 32-bit
// range as "32-bit integer"), and the reference lists every option the code
// checks.
TEST_F(Reference_, OptionTablesAreTheCodesRanges) {
  const std::vector<DocOption> rows = DocOptions(doc);
  ASSERT_GT(rows.size(), 40u);
  std::set<const NumericOption*> listed;
  std::vector<std::string> problems;
  for (const DocOption& r : rows) {
    const NumericOption* o = FindNumericOption(r.section, r.key);
    if (o == nullptr) {
      if (IsNumber(r.default_text)) problems.push_back(r.section + " " + r.key + ": numeric but not checked");
      continue;
    }
    listed.insert(o);
    const std::string what = r.section + " " + r.key + ": ";
    if (r.default_text != o->default_text) problems.push_back(what + "default " + r.default_text);
    if (r.alias != (o->alias ? o->alias : "")) problems.push_back(what + "other name " + r.alias);
    if (r.only_type != (o->only_type ? o->only_type : "")) problems.push_back(what + "type " + r.only_type);
    const bool int32 = o->min == -2147483648.0 && o->max == 2147483647.0;
    const std::string range = int32 ? "32-bit integer" : RangeText(*o);
    if (r.row.find(range) == std::string::npos) problems.push_back(what + "no range " + range);
  }
  for (const NumericOption& o : NumericOptions()) {
    if (listed.count(&o) == 0) problems.push_back(std::string(o.section) + " " + o.key + ": not in the reference");
  }
  EXPECT_EQ(problems, std::vector<std::string>{});
}

// The reference names the options that take any number, not only whole
// ones: exactly the code's options that are not whole numbers.
TEST_F(Reference_, OptionsThatTakeAnyNumberAreTheCodes) {
  const std::string begin = "Every one is a whole number but";
  const size_t from = doc.find(begin);
  ASSERT_NE(from, std::string::npos);
  const size_t to = doc.find("which take any number", from);
  ASSERT_NE(to, std::string::npos);
  std::set<std::string> named;
  for (size_t at = doc.find('`', from); at < to; at = doc.find('`', doc.find('`', at + 1) + 1)) {
    named.insert(doc.substr(at + 1, doc.find('`', at + 1) - at - 1));
  }
  std::set<std::string> real;
  for (const NumericOption& o : NumericOptions()) {
    if (!o.integer) real.insert(o.key);
  }
  EXPECT_EQ(named, real);
}
