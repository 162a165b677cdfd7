// Rendering of JSON templates, repeat blocks and payloads.
#include "rules/RuleTemplate.h"

#include <algorithm>
#include <cmath>

#include "core/TextUtil.h"
#include "rules/RuleEvalDetail.h"
#include "rules/RuleParser.h"
#include "rules/RuleResult.h"
#include "rules/RuleText.h"

namespace result_dispatcher {
namespace rule {

using nlohmann::json;

namespace {

// Marks a template that yields no value. Arrays, objects and repeats skip it instead of writing
// null, and RenderPayload turns it into empty text.
json Discarded() { return json(json::value_t::discarded); }

// A repeat source: a template that starts with "${" is typed-rendered, any
// other text is an expression. A plain path into JSON of the context is
// walked where it is; anything else is evaluated into holder.
const json& RepeatSource(const std::string& text, const EvalContext& ctx, json& holder) {
  std::string t = TrimText(text);
  if (t.compare(0, 2, "${") == 0) {
    // Only a template that is exactly one placeholder keeps its type.
    if (!(t.size() >= 4 && t.back() == '}' && t.find('}') == t.size() - 1)) {
      holder = RenderTyped(t, ctx);
      return holder;
    }
    // Drops the two opening characters and the closing brace: "${items}" has 8 characters, so 5
    // are kept from position 2, giving "items".
    t = t.substr(2, t.size() - 3);
  }
  // The returned reference leads into the context or into holder. Both must stay alive and
  // unchanged while the collected entries are in use, because those point into the same JSON.
  const json* in_place = nullptr;
  if (t.find('|') == std::string::npos && SourceInPlace(TrimText(t), ctx, in_place)) return *in_place;
  holder = EvalExpression(t, ctx);
  return holder;
}

// Integer part of a number, leading decimal integer of a string; false otherwise.
bool IntOf(const json& v, int32_t& out) {
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Written as a negation so that NaN, which fails both comparisons, is refused too. The range
    // is tested before the cast because converting an out-of-range double to an integer is
    // undefined. 3.9 gives 3 and -3.9 gives -3.
    if (!(d >= -2147483648.0 && d <= 2147483647.0)) return false;
    out = static_cast<int32_t>(d);
    return true;
  }
  if (v.is_string()) return text::LeadingInt32(v.get_ref<const std::string&>(), &out);
  return false;
}

// Entries taken and filler slots written, together at most kMaxRepeatOutputs.
int32_t EntryLimit(int32_t max) { return max <= 0 || max > kMaxRepeatOutputs ? kMaxRepeatOutputs : max; }
// The minimum counts entries as well as fillers: 3 entries with a minimum of 5 leave two filler
// slots. Zero and negative values pass through and lead to no fillers.
int32_t FillTo(int32_t min) { return min > kMaxRepeatOutputs ? kMaxRepeatOutputs : min; }

// The element members of a context while a repeat walks its source; the
// caller's values come back when the scope ends, thrown or not.
class ElementScope {
 public:
  // Repeats nest: the scope of an inner repeat saves the outer element here and puts it back
  // before the outer template goes on.
  ElementScope(EvalContext& c, const json& source)
      : c_(c), item_(c.item), key_(c.key), index_(c.index), count_(c.count), parent_(c.parent), source_(source) {}
  ~ElementScope() { Outer(index_, count_); }
  ElementScope(const ElementScope&) = delete;
  ElementScope& operator=(const ElementScope&) = delete;

  EvalContext& Element(const RepeatEntry& e, int32_t index, int32_t count) {
    // Points into the source and copies nothing, so the source must outlive the rendering of this
    // element.
    c_.item = e.value;
    c_.key = e.key;
    c_.index = index;
    c_.count = count;
    c_.parent = &source_;
    return c_;
  }
  // A filler slot sees the caller's element members.
  EvalContext& Outer(int32_t index, int32_t count) {
    c_.item = item_;
    c_.key = key_;
    c_.index = index;
    c_.count = count;
    c_.parent = parent_;
    return c_;
  }

 private:
  EvalContext& c_;
  const json* item_;
  std::string key_;
  int32_t index_, count_;
  const json* parent_;
  const json& source_;
};

// Source and limits are evaluated before the scope opens, so their expressions see the caller's
// element members. $item is then rendered once per entry and $empty once per slot still missing up
// to $min. With $max 2, $min 4 and five matching elements, two items and two fillers are rendered.
json RenderRepeat(const json& obj, EvalContext& ctx) {
  auto as = obj.find("$as");
  const bool merge = as != obj.end() && as->is_string() && LowerText(as->get<std::string>()) == "object";
  json result = merge ? json::object() : json::array();
  auto rep = obj.find("$repeat");
  json holder;
  const json& source = RepeatSource(rep->is_string() ? rep->get<std::string>() : std::string(), ctx, holder);
  const int32_t max = EvalRepeatInt(obj, "$max", ctx);
  const int32_t min = EvalRepeatInt(obj, "$min", ctx);
  ConditionGroup where;
  auto w = obj.find("$where");
  const bool has_where = w != obj.end();
  if (has_where) where = ParseConditionGroupValue(*w);
  const std::vector<RepeatEntry> entries =
      CollectRepeatEntries(source, EntryLimit(max), has_where ? &where : nullptr, ctx);
  const int32_t n = static_cast<int32_t>(entries.size());
  auto it_item = obj.find("$item");
  // Stands in for a missing $item or $empty. In array form each such slot becomes a null; in
  // object form it adds nothing, because only objects are merged.
  static const json kNull;
  const json& item_tpl = it_item == obj.end() ? kNull : *it_item;
  if (n == 0 && FillTo(min) <= 0) return result;
  ElementScope scope(ctx, source);
  for (int32_t j = 0; j < n; ++j) {
    json out = RenderJson(item_tpl, scope.Element(entries[static_cast<size_t>(j)], j, n));
    // An entry whose template yields no value is left out, so the result can be shorter than n
    // although the templates still see n as the count.
    if (!out.is_discarded()) RepeatMergeEntry(result, std::move(out), merge);
  }
  auto it_empty = obj.find("$empty");
  const json& empty_tpl = it_empty == obj.end() ? kNull : *it_empty;
  for (int32_t i = n; i < FillTo(min); ++i) {
    json out = RenderJson(empty_tpl, scope.Outer(i, n));
    if (!out.is_discarded()) RepeatMergeEntry(result, std::move(out), merge);
  }
  return result;
}

std::string RenderBlock(const RepeatBlock& b, EvalContext& ctx, int32_t& count) {
  json holder;
  const json& source = RepeatSource(b.path, ctx, holder);
  int32_t max = b.max, min = b.min;
  int32_t v = 0;
  // A template that gives no integer leaves the block's fixed max in force; the same holds for min
  // below.
  if (!b.max_template.empty() && IntOf(RenderTyped(b.max_template, ctx), v)) max = v;
  if (!b.min_template.empty() && IntOf(RenderTyped(b.min_template, ctx), v)) min = v;
  const ConditionGroup* where = b.where.conditions.empty() ? nullptr : &b.where;
  const std::vector<RepeatEntry> entries = CollectRepeatEntries(source, EntryLimit(max), where, ctx);
  const int32_t n = static_cast<int32_t>(entries.size());
  std::string out;
  // Only matched entries are counted, not the fillers added later.
  count = n;
  if (n == 0 && FillTo(min) <= 0) return out;
  ElementScope scope(ctx, source);
  for (int32_t j = 0; j < n; ++j) {
    if (j > 0) out += b.join;
    out += RenderText(b.item, scope.Element(entries[static_cast<size_t>(j)], j, n));
  }
  for (int32_t i = n; i < FillTo(min); ++i) {
    // i goes on from n, so just a filler in slot 0 goes without the separator. Entries a and b,
    // filler "-", join "," and a minimum of 4 give "a,b,-,-".
    if (i > 0) out += b.join;
    out += RenderText(b.empty, scope.Outer(i, n));
  }
  return out;
}

}  // namespace

std::vector<RepeatEntry> CollectRepeatEntries(const json& source, int32_t max, const ConditionGroup* where,
                                              EvalContext& ctx) {
  std::vector<RepeatEntry> out;
  if (source.is_array()) out.reserve(max > 0 ? std::min<size_t>(source.size(), static_cast<size_t>(max)) : source.size());
  const bool filter = where != nullptr && !where->conditions.empty();
  ElementScope scope(ctx, source);
  auto consider = [&](const json& value, const std::string& key) {
    // The limit counts accepted entries, not visited ones, so elements refused by the filter do
    // not use it up. Returning false ends the walk, while true moves on to the next element.
    if (max > 0 && static_cast<int32_t>(out.size()) >= max) return false;
    RepeatEntry e{&value, key};
    // A candidate is judged with its element members; index and count are
    // the caller's.
    if (filter && !EvalConditionGroup(*where, scope.Element(e, ctx.index, ctx.count))) return true;
    out.push_back(std::move(e));
    return true;
  };
  // Array elements get an empty key. Object members come in sorted key order, as this json type
  // stores them, not in the order they were written. Any other source gives no entries.
  if (source.is_array()) {
    for (const auto& e : source) {
      if (!consider(e, std::string())) break;
    }
  } else if (source.is_object()) {
    for (auto it = source.begin(); it != source.end(); ++it) {
      if (!consider(it.value(), it.key())) break;
    }
  }
  return out;
}

// A missing or unreadable number gives 0, which EntryLimit takes as the full cap and FillTo as no
// fillers, so an unreadable $max does not empty the output.
int32_t EvalRepeatInt(const json& object, const std::string& name, const EvalContext& ctx) {
  if (!object.is_object()) return 0;
  auto it = object.find(name);
  if (it == object.end()) return 0;
  int32_t v = 0;
  if (it->is_string() && it->get_ref<const std::string&>().find("${") != std::string::npos) {
    return IntOf(RenderTyped(it->get<std::string>(), ctx), v) ? v : 0;
  }
  return IntOf(*it, v) ? v : 0;
}

void RepeatMergeEntry(json& result, json&& entry, bool merge) {
  if (!merge) {
    result.push_back(std::move(entry));
    return;
  }
  if (!entry.is_object()) return;
  // Members are replaced whole, not merged deeper, and later entries win: {"a":1} followed by
  // {"a":2,"b":3} gives {"a":2,"b":3}. Entries that are not objects were dropped above.
  for (auto it = entry.begin(); it != entry.end(); ++it) result[it.key()] = std::move(it.value());
}

// An object with a directive is replaced by what the directive yields. They are tested in the
// order $literal, $repeat, $if, and the first one present decides.
json RenderJson(const json& tpl, EvalContext& ctx) {
  if (tpl.is_string()) return RenderTyped(tpl.get_ref<const std::string&>(), ctx);
  if (tpl.is_object()) {
    auto lit = tpl.find("$literal");
    // Returned unrendered, so placeholders and directives inside it stay as they are written.
    if (lit != tpl.end()) return *lit;
    if (tpl.contains("$repeat")) return RenderRepeat(tpl, ctx);
    auto cond = tpl.find("$if");
    if (cond != tpl.end()) {
      if (EvalConditionGroup(ParseConditionGroupValue(*cond), ctx)) {
        auto then = tpl.find("$then");
        // Without $then the condition itself is the value: a member "ok" holding just an $if
        // becomes true when it holds and disappears when it does not.
        return then == tpl.end() ? json(true) : RenderJson(*then, ctx);
      }
      auto otherwise = tpl.find("$else");
      return otherwise == tpl.end() ? Discarded() : RenderJson(*otherwise, ctx);
    }
    json out = json::object();
    for (auto it = tpl.begin(); it != tpl.end(); ++it) {
      json v = RenderJson(it.value(), ctx);
      if (v.is_discarded()) continue;
      // Keys are templates too. If two of them render to the same text, the later one in key order
      // overwrites the earlier.
      out[RenderText(it.key(), ctx)] = std::move(v);
    }
    return out;
  }
  if (tpl.is_array()) {
    json out = json::array();
    for (const auto& e : tpl) {
      json v = RenderJson(e, ctx);
      if (!v.is_discarded()) out.push_back(std::move(v));
    }
    return out;
  }
  return tpl;
}

std::string RenderTextWithBlocks(const std::string& tpl, const std::map<std::string, RepeatBlock>& blocks,
                                 EvalContext& ctx) {
  if (blocks.empty()) return RenderText(tpl, ctx);
  // Every block is rendered with the caller's block texts; the template then
  // sees the new ones too, until this call returns.
  std::map<std::string, std::string> texts = ctx.block_texts;
  // Both maps start as copies, so the caller's blocks stay visible unless a block of the same name
  // replaces them.
  std::map<std::string, int32_t> counts = ctx.block_counts;
  for (const auto& kv : blocks) {
    int32_t n = 0;
    texts[kv.first] = RenderBlock(kv.second, ctx, n);
    counts[kv.first] = n;
  }
  // One exchange puts the new maps into ctx and the caller's into the locals. The destructor
  // exchanges them again, which restores ctx even when RenderText throws.
  struct Swap {
    EvalContext& c;
    std::map<std::string, std::string>& texts;
    std::map<std::string, int32_t>& counts;
    void Exchange() {
      c.block_texts.swap(texts);
      c.block_counts.swap(counts);
    }
    ~Swap() { Exchange(); }
  } swap{ctx, texts, counts};
  swap.Exchange();
  return RenderText(tpl, ctx);
}

// A type other than none, raw or text is rendered as JSON. Empty text can come from several kinds
// of payload, so a caller that must stay silent for "none" has to check the type itself.
std::string RenderPayload(const Payload& payload, EvalContext& ctx) {
  if (payload.type == "none") return std::string();
  // The result goes out as it was received, with no placeholder rendering.
  if (payload.type == "raw") return ctx.result_raw;
  if (payload.type == "text") return RenderTextWithBlocks(payload.text, payload.blocks, ctx);
  const json v = RenderJson(payload.json, ctx);
  if (v.is_discarded()) return std::string();
  return SafeDump(v, -1);
}

}  // namespace rule
}  // namespace result_dispatcher
