// Rendering of JSON templates, repeat blocks and payloads.
#include "rules/RuleTemplate.h"

#include <cmath>
#include <memory>

#include "core/TextUtil.h"
#include "rules/RuleEvalDetail.h"
#include "rules/RuleParser.h"
#include "rules/RuleResult.h"
#include "rules/RuleText.h"

namespace result_dispatcher {
namespace rule {

using nlohmann::json;

namespace {

json Discarded() { return json(json::value_t::discarded); }

// A repeat source: a template that starts with "${" is typed-rendered, any
// other text is an expression.
json RepeatSource(const std::string& text, const EvalContext& ctx) {
  const std::string t = TrimText(text);
  if (t.compare(0, 2, "${") == 0) return RenderTyped(t, ctx);
  return EvalExpression(t, ctx);
}

// Integer part of a number, leading decimal integer of a string; false otherwise.
bool IntOf(const json& v, int32_t& out) {
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!(d >= -2147483648.0 && d <= 2147483647.0)) return false;
    out = static_cast<int32_t>(d);
    return true;
  }
  if (v.is_string()) return text::LeadingInt32(v.get_ref<const std::string&>(), &out);
  return false;
}

// Entries taken and filler slots written, together at most kMaxRepeatOutputs.
int32_t EntryLimit(int32_t max) { return max <= 0 || max > kMaxRepeatOutputs ? kMaxRepeatOutputs : max; }
int32_t FillTo(int32_t min) { return min > kMaxRepeatOutputs ? kMaxRepeatOutputs : min; }

// One copy of the context per repeat, its element members set per element
// (a copy per element would copy the whole result once per element).
const EvalContext& ElementContext(EvalContext& c, const RepeatEntry& e, int32_t index, int32_t count,
                                  const json& source) {
  c.item = e.value;
  c.key = e.key;
  c.index = index;
  c.count = count;
  c.parent = &source;
  return c;
}

json RenderRepeat(const json& obj, const EvalContext& ctx) {
  auto as = obj.find("$as");
  const bool merge = as != obj.end() && as->is_string() && LowerText(as->get<std::string>()) == "object";
  json result = merge ? json::object() : json::array();
  auto rep = obj.find("$repeat");
  const json source = RepeatSource(rep->is_string() ? rep->get<std::string>() : std::string(), ctx);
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
  static const json kNull;
  const json& item_tpl = it_item == obj.end() ? kNull : *it_item;
  if (n == 0 && FillTo(min) <= 0) return result;
  EvalContext c = ctx;
  for (int32_t j = 0; j < n; ++j) {
    json out = RenderJson(item_tpl, ElementContext(c, entries[static_cast<size_t>(j)], j, n, source));
    if (!out.is_discarded()) RepeatMergeEntry(result, std::move(out), merge);
  }
  auto it_empty = obj.find("$empty");
  const json& empty_tpl = it_empty == obj.end() ? kNull : *it_empty;
  c.item = ctx.item;
  c.key = ctx.key;
  c.parent = ctx.parent;
  for (int32_t i = n; i < FillTo(min); ++i) {
    c.index = i;
    c.count = n;
    json out = RenderJson(empty_tpl, c);
    if (!out.is_discarded()) RepeatMergeEntry(result, std::move(out), merge);
  }
  return result;
}

std::string RenderBlock(const RepeatBlock& b, const EvalContext& ctx, int32_t& count) {
  const json source = RepeatSource(b.path, ctx);
  int32_t max = b.max, min = b.min;
  int32_t v = 0;
  if (!b.max_template.empty() && IntOf(RenderTyped(b.max_template, ctx), v)) max = v;
  if (!b.min_template.empty() && IntOf(RenderTyped(b.min_template, ctx), v)) min = v;
  const ConditionGroup* where = b.where.conditions.empty() ? nullptr : &b.where;
  const std::vector<RepeatEntry> entries = CollectRepeatEntries(source, EntryLimit(max), where, ctx);
  const int32_t n = static_cast<int32_t>(entries.size());
  std::string out;
  count = n;
  if (n == 0 && FillTo(min) <= 0) return out;
  EvalContext c = ctx;
  for (int32_t j = 0; j < n; ++j) {
    if (j > 0) out += b.join;
    out += RenderText(b.item, ElementContext(c, entries[static_cast<size_t>(j)], j, n, source));
  }
  c.item = ctx.item;
  c.key = ctx.key;
  c.parent = ctx.parent;
  for (int32_t i = n; i < FillTo(min); ++i) {
    if (i > 0) out += b.join;
    c.index = i;
    c.count = n;
    out += RenderText(b.empty, c);
  }
  return out;
}

}  // namespace

std::vector<RepeatEntry> CollectRepeatEntries(const json& source, int32_t max, const ConditionGroup* where,
                                              const EvalContext& ctx) {
  std::vector<RepeatEntry> out;
  const bool filter = where != nullptr && !where->conditions.empty();
  std::unique_ptr<EvalContext> c;  // one copy for every candidate
  if (filter && (source.is_array() || source.is_object())) c.reset(new EvalContext(ctx));
  auto consider = [&](const json& value, const std::string& key) {
    if (max > 0 && static_cast<int32_t>(out.size()) >= max) return false;
    if (filter) {
      c->item = &value;
      c->key = key;
      c->parent = &source;
      if (!EvalConditionGroup(*where, *c)) return true;
    }
    out.push_back(RepeatEntry{&value, key});
    return true;
  };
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
  for (auto it = entry.begin(); it != entry.end(); ++it) result[it.key()] = std::move(it.value());
}

json RenderJson(const json& tpl, const EvalContext& ctx) {
  if (tpl.is_string()) return RenderTyped(tpl.get_ref<const std::string&>(), ctx);
  if (tpl.is_object()) {
    auto lit = tpl.find("$literal");
    if (lit != tpl.end()) return *lit;
    if (tpl.contains("$repeat")) return RenderRepeat(tpl, ctx);
    auto cond = tpl.find("$if");
    if (cond != tpl.end()) {
      if (EvalConditionGroup(ParseConditionGroupValue(*cond), ctx)) {
        auto then = tpl.find("$then");
        return then == tpl.end() ? json(true) : RenderJson(*then, ctx);
      }
      auto otherwise = tpl.find("$else");
      return otherwise == tpl.end() ? Discarded() : RenderJson(*otherwise, ctx);
    }
    json out = json::object();
    for (auto it = tpl.begin(); it != tpl.end(); ++it) {
      json v = RenderJson(it.value(), ctx);
      if (v.is_discarded()) continue;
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
                                 const EvalContext& ctx) {
  if (blocks.empty()) return RenderText(tpl, ctx);
  EvalContext ctx2 = ctx;
  for (const auto& kv : blocks) {
    int32_t n = 0;
    ctx2.block_texts[kv.first] = RenderBlock(kv.second, ctx, n);
    ctx2.block_counts[kv.first] = n;
  }
  return RenderText(tpl, ctx2);
}

std::string RenderPayload(const Payload& payload, const EvalContext& ctx) {
  if (payload.type == "none") return std::string();
  if (payload.type == "raw") return ctx.result_raw;
  if (payload.type == "text") return RenderTextWithBlocks(payload.text, payload.blocks, ctx);
  const json v = RenderJson(payload.json, ctx);
  if (v.is_discarded()) return std::string();
  return SafeDump(v, -1);
}

}  // namespace rule
}  // namespace result_dispatcher
