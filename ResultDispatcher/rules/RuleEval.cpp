// Sources, paths, expressions, templates and conditions of rule files.
#include "rules/RuleEval.h"

#include <chrono>
#include <cmath>
#include <regex>
#include <stdexcept>

#include "rules/RuleEvalDetail.h"
#include "rules/RuleResult.h"
#include "rules/RuleText.h"
#include "wire/ByteFraming.h"

namespace result_dispatcher {
namespace rule {

using nlohmann::json;

namespace {

// Comparing at position 0 cannot throw, and text shorter than the prefix compares unequal, so
// callers need no length check first.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Whole-text double; false unless std::stod consumes all of t.
bool WholeDouble(const std::string& t, double& out) {
  if (t.empty()) return false;
  // std::stod throws on text that starts with no number and on a value outside double's range;
  // both count as "not a number". It also takes "inf" and "nan", so a caller that needs a finite
  // value must test for that itself.
  try {
    size_t idx = 0;
    double v = std::stod(t, &idx);
    if (idx != t.size()) return false;
    out = v;
    return true;
  } catch (...) {
    return false;
  }
}

// Whole values become JSON integers, so the literal 5 or 5.0 stays 5 while 2.5 stays a float. The
// bound lies just under 2^63 (about 9.223e18), which keeps the cast to int64_t defined; the finite
// test comes first for infinities and NaN.
json NumberJson(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) return json(static_cast<int64_t>(v));
  return json(v);
}

// Serves both the req and res roots with what follows their first dot. An unknown name gives null,
// which the exists condition and the default filter can then detect.
json RawSource(const std::string& raw, const std::string& rest, const json& parsed) {
  if (rest == "raw") return json(raw);
  if (rest == "text") return json(TrimText(raw));
  if (rest == "hex") return json(BytesToHex(raw));
  if (rest == "len") return json(static_cast<int64_t>(raw.size()));
  if (rest == "json") return parsed;
  // A dot is dropped but a bracket is kept, because JsonPathGet expects a path to begin with a
  // name or with '['. So "json.a" passes on "a", and "json[0]" passes on "[0]".
  if (StartsWith(rest, "json.")) return JsonOrPath(parsed, rest.substr(5));
  if (StartsWith(rest, "json[")) return JsonOrPath(parsed, rest.substr(4));
  return json();
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Apply a member name or an index to cur; false when it addresses nothing.
bool StepKey(const json*& cur, const std::string& key) {
  // Each failing return leaves cur where it was; it moves only once the member has been found.
  if (!cur->is_object()) return false;
  auto it = cur->find(key);
  if (it == cur->end()) return false;
  cur = &*it;
  return true;
}

std::vector<std::string> SplitAll(const std::string& text, char sep) { return SplitChar(text, sep); }

std::string Lower(std::string s) { return LowerText(std::move(s)); }

}  // namespace

// Walks the path one character at a time, collecting a member name in pending and applying it when
// a dot, a bracket or the end of the path closes it. For "a[0].b" the bracket applies a, then
// index 0 is taken, the dot finds pending empty, and the end applies b. An empty path gives root
// itself. The result points into root, so it is usable only while root lives unchanged.
const json* JsonPathGet(const json& root, const std::string& path) {
  const json* cur = &root;
  std::string pending;
  size_t i = 0;
  while (i < path.size()) {
    const char c = path[i];
    if (c == '.') {
      if (!pending.empty() && !StepKey(cur, pending)) return nullptr;
      pending.clear();
      ++i;
    } else if (c == '[') {
      if (!pending.empty() && !StepKey(cur, pending)) return nullptr;
      pending.clear();
      const size_t close = path.find(']', i + 1);
      if (close == std::string::npos) return nullptr;
      const std::string sel = path.substr(i + 1, close - i - 1);
      i = close + 1;
      // A quoted selector is a member name taken whole, so a["b.c"] reaches a key that contains a
      // dot, which the plain form would split into two steps.
      if (sel.size() >= 2 && (sel.front() == '\'' || sel.front() == '"') && sel.back() == sel.front()) {
        const std::string name = sel.substr(1, sel.size() - 2);
        if (!name.empty() && !StepKey(cur, name)) return nullptr;
        continue;
      }
      int idx = 0;
      // Text that is no integer, or one too large for int, makes the path address nothing instead
      // of letting the exception escape.
      try {
        idx = std::stoi(sel);
      } catch (...) {
        return nullptr;
      }
      if (!cur->is_array()) return nullptr;
      const long long n = static_cast<long long>(cur->size());
      // Negative indexes count from the end: in a list of 3, -1 becomes 2 and -3 becomes 0, while
      // -4 stays negative and is refused below.
      long long k = idx < 0 ? n + idx : idx;
      if (k < 0 || k >= n) return nullptr;
      cur = &(*cur)[static_cast<size_t>(k)];
    } else {
      pending += c;
      ++i;
    }
  }
  // The last name has no separator after it, so it is still waiting here.
  if (!pending.empty() && !StepKey(cur, pending)) return nullptr;
  return cur;
}

json JsonOrPath(const json& value, const std::string& path) {
  if (path.empty()) return value;
  const json* p = JsonPathGet(value, path);
  return p ? *p : json();
}

// Leaves out untouched when it returns false, so a caller's preset value survives. An empty or
// partly numeric string such as "12mm" is not a number here.
bool ToNumber(const json& value, double& out) {
  if (value.is_number()) {
    out = value.get<double>();
    return true;
  }
  if (value.is_boolean()) {
    out = value.get<bool>() ? 1.0 : 0.0;
    return true;
  }
  if (value.is_string()) return WholeDouble(TrimText(value.get_ref<const std::string&>()), out);
  return false;
}

// Tries literals first (quoted text, true, false, numbers) and then the named roots, so a literal
// cannot be shadowed by context data. Whatever matches nothing gives null, not an error.
json ResolveSource(const std::string& src, const EvalContext& ctx) {
  if (src.size() >= 2 && (src.front() == '\'' || src.front() == '"') && src.back() == src.front()) {
    return json(src.substr(1, src.size() - 2));
  }
  if (src == "true") return json(true);
  if (src == "false") return json(false);
  // The first-character test keeps bare words such as inf and nan, which std::stod would accept,
  // from turning into numbers. Text that only starts like a number falls through to the roots
  // below.
  if (!src.empty() &&
      (std::isdigit(static_cast<unsigned char>(src[0])) || ((src[0] == '+' || src[0] == '-') && src.size() >= 2))) {
    double v = 0;
    if (WholeDouble(src, v)) return NumberJson(v);
  }
  // Only the first dot separates root from rest, so "res.json.a.b" gives "res" and "json.a.b", and
  // a variable name may itself contain dots.
  const size_t dot = src.find('.');
  const std::string root = src.substr(0, dot);
  const std::string rest = dot == std::string::npos ? std::string() : src.substr(dot + 1);

  if (root == "req") {
    if (StartsWith(rest, "field.")) {
      // std::stoi throws on a missing or oversized number; like an index outside the request's
      // fields, that gives null.
      try {
        const int n = std::stoi(rest.substr(6));
        if (n < 0 || static_cast<size_t>(n) >= ctx.request_fields.size()) return json();
        return json(ctx.request_fields[static_cast<size_t>(n)]);
      } catch (...) {
        return json();
      }
    }
    if (rest == "fields") return json(ctx.request_fields);
    return RawSource(ctx.request_raw, rest, ctx.request_json);
  }
  if (root == "res") {
    if (rest == "code") return json(ctx.result_code);
    if (rest == "message") return json(ctx.result_message);
    return RawSource(ctx.result_raw, rest, ctx.result_json);
  }
  if (root == "ctx") {
    if (rest == "algo") return json(ctx.algo);
    if (rest == "source") return json(ctx.source);
    if (rest == "protocol") return json(ctx.protocol);
    if (rest == "name") return json(ctx.name);
    if (rest == "host") return json(ctx.host);
    if (rest == "request_id") return json(ctx.request_id);
    if (rest == "port") return json(ctx.port);
    if (rest == "seq") return json(ctx.seq);
    if (rest == "time") return json(NowFormatted("%H:%M:%S"));
    if (rest == "date") return json(NowFormatted("%Y-%m-%d"));
    if (rest == "datetime") return json(NowFormatted("%Y-%m-%d %H:%M:%S"));
    if (rest == "ts_ms") return json(NowMs());
    if (rest == "ts") return json(NowMs() / 1000);
    return json();
  }
  if (root == "var") {
    if (dot == std::string::npos) return json();
    auto it = ctx.variables.find(rest);
    return it == ctx.variables.end() ? json() : json(it->second);
  }
  if (root == "item") {
    if (ctx.item == nullptr) return json();
    return JsonOrPath(*ctx.item, rest);
  }
  // These three are compared with the whole source, not with root, so "key.x" is not taken for
  // key.
  if (src == "index") return json(ctx.index);
  if (src == "count") return json(ctx.count);
  if (src == "key") return json(ctx.key);
  if (root == "sibling") {
    if (dot == std::string::npos || ctx.parent == nullptr || !ctx.parent->is_object() || ctx.key.empty()) {
      return json();
    }
    // The rest is appended to the current key as a suffix: with key "A1", "sibling.__occupancy"
    // reads the member "A1__occupancy" of the parent object.
    auto it = ctx.parent->find(ctx.key + rest);
    return it == ctx.parent->end() ? json() : *it;
  }
  if (root == "block" && dot != std::string::npos) {
    static const std::string kCount = ".count";
    // ".count" has six characters, so the minimum of seven demands a block name of at least one.
    // An unknown block counts as 0 and its text is empty, where other roots give null.
    if (rest.size() >= 7 && rest.compare(rest.size() - kCount.size(), kCount.size(), kCount) == 0) {
      auto it = ctx.block_counts.find(rest.substr(0, rest.size() - kCount.size()));
      return json(it == ctx.block_counts.end() ? 0 : it->second);
    }
    auto it = ctx.block_texts.find(rest);
    return json(it == ctx.block_texts.end() ? std::string() : it->second);
  }
  return json();
}

// Lets a caller read context JSON without the copy that ResolveSource makes. The static null gives
// out something to point at after the call when the path finds nothing. On false, out is not set
// and the caller has to resolve the source another way.
bool SourceInPlace(const std::string& src, const EvalContext& ctx, const json*& out) {
  static const json kNull;
  const json* root = nullptr;
  size_t skip = 0;
  if (StartsWith(src, "res.json")) {
    root = &ctx.result_json;
    skip = 8;
  } else if (StartsWith(src, "req.json")) {
    root = &ctx.request_json;
    skip = 8;
  } else if (StartsWith(src, "item") && ctx.item != nullptr) {
    root = ctx.item;
    skip = 4;
  } else {
    return false;
  }
  if (src.size() == skip) {
    out = root;
    return true;
  }
  // The same paths ResolveSource takes: "res.json.a", "res.json[0]", "item.a".
  const char next = src[skip];
  // Rejects longer words such as "items" or "res.jsonx". "item[0]" is refused too, because
  // ResolveSource splits at the first dot and would not recognise it as the item root; both
  // functions must agree on what a source means.
  if (next != '.' && !(next == '[' && root != ctx.item)) return false;
  const json* p = JsonPathGet(*root, src.substr(next == '.' ? skip + 1 : skip));
  out = p != nullptr ? p : &kNull;
  return true;
}

// Tries the argument as a literal, then as a source, and takes the fallback for a missing, blank
// or non-numeric one, so arithmetic filters do not fail on a bad argument.
double ArgNumber(const std::vector<std::string>& args, size_t index, double fallback, const EvalContext& ctx) {
  if (index >= args.size()) return fallback;
  const std::string t = TrimText(args[index]);
  if (t.empty()) return fallback;
  double v = 0;
  if (WholeDouble(t, v)) return v;
  const json s = ResolveSource(t, ctx);
  if (s.is_number()) return s.get<double>();
  if (s.is_string()) {
    try {
      // More lenient than ToNumber: a leading number is enough, so a source holding "12mm" gives
      // 12.
      return std::stod(s.get_ref<const std::string&>());
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

// Feeds the source's value through the filters from left to right, each taking the previous
// result. With item.w equal to 3, "item.w | mul:2 | fixed:1" goes from 3 to 6 to the text "6.0".
// Filter names are trimmed and lower-cased here, which the filter table's lookup relies on.
json EvalExpression(const std::string& expression, const EvalContext& ctx) {
  if (expression.find('|') == std::string::npos) return ResolveSource(TrimText(expression), ctx);
  const std::vector<std::string> parts = SplitAll(expression, '|');
  json cur = ResolveSource(TrimText(parts[0]), ctx);
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string part = TrimText(parts[i]);
    if (part.empty()) continue;
    std::vector<std::string> pieces = SplitAll(part, ':');
    const std::string name = Lower(TrimText(pieces[0]));
    // Arguments are handed on without trimming each one, since spaces may matter, for instance in
    // a separator or a fill character.
    std::vector<std::string> args(pieces.begin() + 1, pieces.end());
    cur = ApplyFilter(cur, name, args, ctx);
  }
  return cur;
}

std::string RenderText(const std::string& tpl, const EvalContext& ctx) {
  size_t open = tpl.find("${");
  if (open == std::string::npos) return tpl;
  std::string out;
  out.reserve(tpl.size() + 32);
  size_t pos = 0;
  while (open != std::string::npos) {
    out.append(tpl, pos, open - pos);
    const size_t close = tpl.find('}', open + 2);
    // An opening without a closing brace is not an error: the rest of the template is copied as it
    // stands.
    if (close == std::string::npos) {
      out.append(tpl, open, std::string::npos);
      return out;
    }
    const json v = EvalExpression(tpl.substr(open + 2, close - open - 2), ctx);
    out += JsonToText(v);
    pos = close + 1;
    open = tpl.find("${", pos);
  }
  out.append(tpl, pos, std::string::npos);
  return out;
}

json RenderTyped(const std::string& tpl, const EvalContext& ctx) {
  const std::string t = TrimText(tpl);
  // The first '}' has to be the last character, which rules out "${a}-${b}": it also starts and
  // ends like a placeholder but holds two. For "${x}" the size is 4 and the substring below is the
  // single character x.
  if (t.size() >= 4 && t.compare(0, 2, "${") == 0 && t.back() == '}' && t.find('}') == t.size() - 1) {
    return EvalExpression(t.substr(2, t.size() - 3), ctx);
  }
  // Renders the untrimmed template, so spaces around mixed text are kept.
  return json(RenderText(tpl, ctx));
}

// An empty operator means always, and an unknown one makes the condition false. The order matters:
// always and never return before anything is rendered, and exists looks at the typed value before
// it is turned into text.
bool EvalCondition(const Condition& c, const EvalContext& ctx) {
  std::string op = Lower(c.op);
  if (op.empty()) op = "always";
  if (op == "always") return true;
  if (op == "never") return false;
  const json left = RenderTyped(c.expr, ctx);
  if (op == "exists") return !left.is_null();
  if (op == "not_exists") return left.is_null();
  std::string l = JsonToText(left);
  std::string r = RenderText(c.value, ctx);
  if (op == "empty") return TrimText(l).empty();
  if (op == "not_empty") return !TrimText(l).empty();
  if (c.ignore_case) {
    l = Lower(std::move(l));
    r = Lower(std::move(r));
  }
  if (op == "eq") return l == r;
  if (op == "ne") return l != r;
  if (op == "contains") return l.find(r) != std::string::npos;
  if (op == "not_contains") return l.find(r) == std::string::npos;
  if (op == "startswith") return l.compare(0, r.size(), r) == 0 && l.size() >= r.size();
  if (op == "endswith") return l.size() >= r.size() && l.compare(l.size() - r.size(), r.size(), r) == 0;
  if (op == "in") {
    // The list's items are trimmed but the left text is not, so "a, b" matches "b" and not " b".
    for (const auto& piece : SplitAll(r, ',')) {
      if (TrimText(piece) == l) return true;
    }
    return false;
  }
  if (op == "regex") {
    if (l.size() > kMaxRegexSubject) return false;
    try {
      // regex_search accepts a match anywhere in the text; a rule that wants the whole text must
      // anchor its pattern with ^ and $. A malformed pattern throws and makes the condition false.
      return std::regex_search(l, std::regex(r, std::regex::ECMAScript));
    } catch (...) {
      return false;
    }
  }
  if (op == "gt" || op == "lt" || op == "ge" || op == "le") {
    double a = 0, b = 0;
    int cmp;
    // Numbers are compared as numbers only if both sides are fully numeric; otherwise the order is
    // that of the text. So 10 is greater than 9, although "10" sorts before "9" as text.
    if (ToNumber(left, a) && ToNumber(json(r), b)) {
      cmp = a < b ? -1 : (a > b ? 1 : 0);
      if (!(a < b) && !(a > b) && !(a == b)) return false;  // NaN orders nothing
    } else {
      const int k = l.compare(r);
      cmp = k < 0 ? -1 : (k > 0 ? 1 : 0);
    }
    if (op == "gt") return cmp > 0;
    if (op == "lt") return cmp < 0;
    if (op == "ge") return cmp >= 0;
    return cmp <= 0;
  }
  return false;
}

bool EvalConditionGroup(const ConditionGroup& group, const EvalContext& ctx) {
  // A group without conditions holds, whatever its mode. Any mode other than "any" requires all of
  // its conditions, and evaluation stops at the first one that decides the result.
  if (group.conditions.empty()) return true;
  if (Lower(group.mode) == "any") {
    for (const auto& c : group.conditions) {
      if (EvalCondition(c, ctx)) return true;
    }
    return false;
  }
  for (const auto& c : group.conditions) {
    if (!EvalCondition(c, ctx)) return false;
  }
  return true;
}

}  // namespace rule
}  // namespace result_dispatcher
