// The integrator's reference (docs/dispatcher.md) against the tables the code
// itself keeps: every built-in type, alias and option of both factories,
// every customer codec, and the rule vocabularies must be named in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/CustomCodecTable.h"
#include "core/ProtocolFactory.h"
#include "ov_test_util.h"
#include "rules/RuleLint.h"

using namespace result_dispatcher;

namespace {

std::string Reference() {
  std::ifstream in(ovtest::SourceDir() + "/docs/dispatcher.md");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `name` in code quotes, alone or followed by what writes its argument or
// path (`name:W`, `name[`, `name.x`).
bool Names(const std::string& doc, const std::string& name) {
  for (const char* after : {"`", ":", "[", "."}) {
    if (doc.find("`" + name + after) != std::string::npos) return true;
  }
  return false;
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
    std::vector<std::string> cells;
    for (size_t open = line.find('|'); open != std::string::npos;) {
      const size_t close = line.find('|', open + 1);
      if (close == std::string::npos) break;
      cells.push_back(line.substr(open + 1, close - open - 1));
      open = close;
    }
    auto names = [](const std::string& cell) {
      std::vector<std::string> out;
      for (size_t a = cell.find('`'); a != std::string::npos; a = cell.find('`', a + 1)) {
        const size_t b = cell.find('`', a + 1);
        out.push_back(cell.substr(a + 1, b - a - 1));
        a = b;
      }
      return out;
    };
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
