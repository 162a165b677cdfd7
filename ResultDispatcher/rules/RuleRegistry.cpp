#include "rules/RuleRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "rules/RuleParser.h"

namespace fs = std::filesystem;

namespace result_dispatcher {
namespace rule {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::string();
    return ss.str();
}

std::string RuleRegistry::ResolveRulesDir(std::vector<std::string>* tried) {
    std::vector<std::string> candidates;
    const char* env = std::getenv("QZ5_PROTOCOL_RULES_DIR");
    if (env && *env) candidates.emplace_back(env);
    candidates.emplace_back("./config/protocols");
    candidates.emplace_back("../config/protocols");
    candidates.emplace_back("./protocols");
    for (const auto& c : candidates) {
        if (tried) tried->push_back(c);
        std::error_code ec;
        if (fs::is_directory(fs::status(c, ec))) return c;
    }
    return std::string();
}

RuleRegistryStatus RuleRegistry::Inspect(const std::string& dir) {
    RuleRegistryStatus st;
    st.dir = dir;
    if (dir.empty()) return st;

    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& e = *it;
        std::error_code sec;
        fs::file_status s = e.symlink_status(sec);
        if (sec || s.type() == fs::file_type::symlink || s.type() == fs::file_type::unknown ||
            s.type() == fs::file_type::none) {
            s = fs::status(e.path(), sec);
        }
        if (!fs::is_regular_file(s)) continue;
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.' || name[0] == '_') continue;
        if (e.path().extension().string() != ".json") continue;
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());

    for (const auto& p : files) {
        RuleFileReport rep;
        rep.path = p.string();
        const std::string text = ReadWholeFile(rep.path);
        if (text.empty()) {
            rep.errors.push_back("<file>: 文件为空或读不出来");
            rep.ok = false;
            ++st.failed;
        } else {
            RuleLoadResult r = ParseProtocolRuleText(text, rep.path);
            rep.id = r.rule.id;
            rep.errors = std::move(r.errors);
            rep.warnings = std::move(r.warnings);
            rep.ok = rep.errors.empty();
            if (rep.ok) ++st.passed;
            else ++st.failed;
        }
        st.reports.push_back(std::move(rep));
    }
    return st;
}

}  // namespace rule
}  // namespace result_dispatcher
