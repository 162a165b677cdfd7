/*
 * Turns dispatcher configuration JSON into publisher and trigger entries, checks them, and works
 * out which network endpoint each one listens on. ParseConfigurationText builds the JSON tree and,
 * beside it, a map from JSON pointer to the number text as typed. ParseDispatcherConfigJson reads
 * the tree into config entries and fills WrittenNumbers, whose lists run parallel to the entry
 * lists. ValidateDispatcherConfig uses those lists to quote numbers as the user wrote them, and
 * gathers the endpoints of publishers and triggers in one list so that clashes between the two
 * kinds are found. Parsing checks shapes and integer width; port and timeout ranges are checked
 * only in validation, so both steps are needed before a config is used.
 */
#include "config/DispatcherConfig.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/CustomCodecTable.h"
#include "core/JsonLimits.h"
#include "core/OptionRanges.h"
#include "core/ProtocolDescriptor.h"
#include "core/ProtocolFactory.h"
#include "core/TextUtil.h"
#include "net/HttpLimits.h"
#include "rules/RuleRegistry.h"
#include "wire/NdcProtocol.h"

namespace result_dispatcher {
namespace config {

using nlohmann::json;

namespace {

std::string Lower(std::string s) { return text::LowerAscii(std::move(s)); }

// Compares exactly, case included; a caller that wants "TCP" to match "tcp" has to lower the text
// first, as CanonicalTriggerType does.
bool OneOf(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* v : list) {
    if (s == v) return true;
  }
  return false;
}

// Entry keys that ReadPublisherEntry handles itself. ReadEntryOptions copies any other key of the
// entry into options, so a new field's key must be added here too or it will also turn up as an
// option.
const std::set<std::string> kPublisherKnownKeys = {"name",      "protocol", "type",       "host",          "port",
                                                   "send_port", "enabled",  "timeout_ms", "line_delimiter"};
const std::set<std::string> kTriggerKnownKeys = {"name",        "protocol", "type",    "listen_host", "host",
                                                 "listen_port", "port",     "enabled", "timeout_ms",  "default_target"};
// Covers the publisher and the trigger form together, because both are read from the same root
// object: without listen_port in this set, the simplified publisher would receive it as an option.
const std::set<std::string> kRootKnownKeys = {"publishers",   "publisher",      "triggers",       "trigger",
                                              "send_port",    "publisher_port", "publisher_name", "publisher_type",
                                              "send_host",    "host",           "timeout_ms",     "listen_port",
                                              "trigger_name", "trigger_type",   "listen_host",    "default_target"};

// Leading decimal number within the int range (blanks and one sign allowed).
bool LeadingInt(const std::string& s, int32_t& out) { return text::LeadingInt32(s, &out); }

// Ranges of the entry keys, as the messages give them.
constexpr char kTimeoutRange[] = "1..60000";
constexpr char kPortRange[] = "1..65535";

// A JSON pointer's reference token for key.
std::string PointerToken(const std::string& key) {
  // "a/b~c" becomes "a~1b~0c". LiteralKeepingSax stores literals under pointers built with this
  // function and the readers look them up the same way, so both sides must keep the same escaping.
  std::string out;
  for (char ch : key) {
    if (ch == '~') {
      out += "~0";
    } else if (ch == '/') {
      out += "~1";
    } else {
      out += ch;
    }
  }
  return out;
}

// Where an entry sits in the text and what its numbers were written as.
struct EntrySource {
  std::string pointer;                       // "/triggers/0", "/trigger", "" for the root
  const NumberLiterals* literals = nullptr;  // absent: the values' own texts
  OptionMap* written = nullptr;              // receives the literals of the entry's numbers
};

// The text a number was written as: its literal when the parser kept it.
std::string WrittenText(const json& value, const EntrySource& source, const std::string& pointer) {
  // A pointer without a stored literal is no error: the text is then the dump of the parsed value,
  // so 1e3 reads as "1000.0" instead of "1e3".
  if (source.literals != nullptr && value.is_number()) {
    const auto it = source.literals->find(pointer);
    if (it != source.literals->end()) return it->second;
  }
  return JsonOptionValue(value);
}

// An entry's integer key (as: the field's name in written): a JSON number of
// whole value within the int range.
bool ReadEntryInt(const json& entry, const EntrySource& source, const char* key, const char* as, const char* range,
                  int32_t& field, std::string& error) {
  // A missing key leaves the field as it was, which lets callers preset defaults and read two
  // alternative keys in a row. An explicit null is present and is refused as not being a number.
  const auto it = entry.find(key);
  if (it == entry.end()) return true;
  const std::string text = WrittenText(*it, source, source.pointer + "/" + PointerToken(key));
  double v = 0;
  // Only whole value and 32-bit width are enforced here; range goes no further than the message. A
  // port of 70000 passes this point and is refused by the validation step.
  const char* why = it->is_number()
                        ? ReadConfigNumber(text, NumberSource::json_number, true, INT32_MIN, INT32_MAX, v)
                        : "not a JSON number";
  if (why != nullptr) {
    error = NumberRefusal(std::string(), key, text, why, range);
    return false;
  }
  // The cast loses nothing: the value was accepted as whole and within the int32 limits, and a
  // double holds each such integer exactly.
  field = static_cast<int32_t>(v);
  // Two keys that feed one field share one name here. With send_port 9100 and port 9200, the
  // second read overwrites both the field and written["port"], so a message quotes the number that
  // is in force.
  if (source.written != nullptr) (*source.written)[as] = text;
  return true;
}

// Options and flat keys of an entry (values kept as text); what each one
// written in JSON other than text was written as (a number's literal, true,
// [5]) goes to source.written.
bool ReadEntryOptions(const json& entry, const EntrySource& source, const std::set<std::string>& knownKeys,
                      OptionMap& options, std::string& error) {
  // Strings are left out because their option text is already what the user wrote. The absence of
  // a key in written is also how KeepWholeNumbersAsIntegers tells "1e3" in quotes from a bare 1e3.
  const auto note = [&source](const std::string& key, const json& value, const std::string& pointer) {
    if (source.written != nullptr && !value.is_string()) {
      (*source.written)[key] = WrittenText(value, source, pointer);
    }
  };
  auto opts = entry.find("options");
  if (opts != entry.end()) {
    if (!opts->is_object()) {
      error = "options must be an object";
      return false;
    }
    // The nested object goes first, so that the loop over the entry's own keys can compare against
    // it.
    for (auto it = opts->begin(); it != opts->end(); ++it) {
      options[it.key()] = JsonOptionValue(it.value());
      note(it.key(), it.value(), source.pointer + "/options/" + PointerToken(it.key()));
    }
  }
  // A key written both in the entry and under "options" (an entry key such
  // as timeout_ms too) must say the same: 1000 and "1000" do, 1e3 and 1000
  // do.
  const auto differs = [&entry, &opts, &options](const std::string& key, const json& value, const std::string& text) {
    // Equal text is agreement. If the texts differ, only two JSON numbers of equal value still
    // agree: 1e3 dumps as "1000.0" and 1000 as "1000", yet the JSON values compare equal. An
    // option that was in the map before this call and differs is a conflict.
    const auto existing = options.find(key);
    if (existing == options.end() || existing->second == text) return false;
    if (opts == entry.end()) return true;
    const auto given = opts->find(key);
    return given == opts->end() || !(given->is_number() && value.is_number() && *given == value);
  };
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& key = it.key();
    if (key == "options") continue;
    const std::string text = JsonOptionValue(it.value());
    // Runs before the known-key test on purpose, so that timeout_ms 5 in the entry and 10 under
    // "options" is refused, although timeout_ms is not copied into options from the entry.
    if (differs(key, it.value(), text)) {
      error = key + " conflicts with options." + key;
      return false;
    }
    if (knownKeys.count(key)) continue;
    options[key] = text;
    note(key, it.value(), source.pointer + "/" + PointerToken(key));
  }
  return true;
}

// How a refusal names an entry: by its name where it has one, else by its
// place in the text.
std::string EntryLabel(const json& entry, const char* kind, const std::string& place) {
  // Tried in the order in which an entry gets its name. A missing, empty or non-string name falls
  // through to protocol, and then to a place such as "publishers[2]", so even an entry that is not
  // an object can be reported.
  if (entry.is_object()) {
    for (const char* key : {"name", "protocol"}) {
      const auto it = entry.find(key);
      if (it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return std::string(kind) + " " + it->get<std::string>();
      }
    }
  }
  return place;
}

// Reads one kind of entry from either its array or its single-object form; with neither present it
// succeeds and adds nothing. Entries are appended to out, and those read before a failure stay
// there, so the caller must not use out after false. source is taken by value because its pointer
// and written members change for each entry.
template <typename Config, typename Parser>
bool ParseEntries(const json& root, const char* arrayKey, const char* singleKey, const char* kind, Parser parse,
                  EntrySource source, std::vector<Config>& out, std::vector<OptionMap>* written,
                  std::string& error) {
  const auto arr = root.find(arrayKey);
  const auto one = root.find(singleKey);
  if (arr != root.end() && !arr->is_array()) {
    error = std::string(arrayKey) + " must be an array";
    return false;
  }
  if (one != root.end() && !one->is_object()) {
    error = std::string(singleKey) + " must be an object";
    return false;
  }
  // Presence alone counts: an empty array next to a single object is refused as well.
  if (arr != root.end() && one != root.end()) {
    error = std::string(arrayKey) + " and " + singleKey + " cannot both be present";
    return false;
  }
  const auto take = [&](const json& entry, const std::string& pointer, const std::string& place) {
    Config c;
    OptionMap w;
    std::string e;
    source.pointer = pointer;
    // Points at a local map, so it is good only while parse runs; the next entry sets it again.
    source.written = &w;
    if (!parse(entry, source, c, e)) {
      error = EntryLabel(entry, kind, place) + ": " + e;
      return false;
    }
    // The entry and its written numbers are pushed together and only on success. This keeps index
    // i of both lists on the same entry, which validation relies on.
    out.push_back(std::move(c));
    if (written != nullptr) written->push_back(std::move(w));
    return true;
  };
  if (arr != root.end()) {
    for (size_t i = 0; i < arr->size(); ++i) {
      const std::string index = std::to_string(i);
      // The first text is the JSON pointer used to look up literals ("/triggers/0"), the second
      // the readable place used in messages ("triggers[0]").
      if (!take((*arr)[i], "/" + std::string(arrayKey) + "/" + index, std::string(arrayKey) + "[" + index + "]")) {
        return false;
      }
    }
  }
  return one == root.end() || take(*one, "/" + std::string(singleKey), singleKey);
}

// The numeric option rows an entry's options follow.
std::vector<const NumericOption*> PublisherOptionRows(const PublisherConfig& p);
// Declared ahead because the entry readers need the rows while the definitions sit with the
// validation code. Both unnamed namespaces are the same one within a source file, so these are the
// same functions.
std::vector<const NumericOption*> TriggerOptionRows(const TriggerConfig& t);

// An integer option written as a JSON number of whole value (1e3, 1000.0)
// is kept as its decimal integer, as every reader of it takes it.
void KeepWholeNumbersAsIntegers(const std::vector<const NumericOption*>& rows, const OptionMap& written,
                                OptionMap& options) {
  // An option written as 1e3 was stored as "1000.0" and becomes "1000" here, while written keeps
  // "1e3" for the messages. Only options found in written are touched, so quoted text stays as
  // typed, and a number WholeNumberText does not accept is left for the range check to judge.
  for (const NumericOption* row : rows) {
    for (const char* key : {row->key, row->alias}) {
      if (key == nullptr || !row->integer || written.count(key) == 0 || options.count(key) == 0) continue;
      std::string digits;
      if (WholeNumberText(written.at(key), digits)) options[key] = digits;
    }
  }
}

// Leaves field alone when the key is missing, so several calls on the same field make the last
// present key win. A present key of another type, null included, is an error and not a fallback.
bool ReadString(const json& entry, const std::string& key, std::string& field, std::string& error) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (!it->is_string()) {
    error = key + " must be a string";
    return false;
  }
  field = it->get<std::string>();
  return true;
}

// Only the JSON literals true and false count; 1 or "true" is refused, and a missing key keeps the
// default.
bool ReadEnabled(const json& entry, bool& field, std::string& error) {
  auto it = entry.find("enabled");
  if (it == entry.end()) return true;
  if (!it->is_boolean()) {
    error = "enabled must be a boolean";
    return false;
  }
  field = it->get<bool>();
  return true;
}

// Fills config from one JSON object. The order of the reads sets precedence: send_port is read
// before port, so port wins when both are there. Range, name and supported-type checks are left to
// ValidatePublisher and CheckEntryName.
bool ReadPublisherEntry(const json& entry, const EntrySource& source, PublisherConfig& config, std::string& error) {
  if (!entry.is_object()) {
    error = "publisher entry must be an object";
    return false;
  }
  std::string protocol;
  if (!ReadString(entry, "protocol", protocol, error)) return false;
  // protocol is the fallback name: an entry with protocol "line1" and no name is called "line1",
  // and a name read afterwards replaces it.
  config.name = protocol;
  if (!ReadString(entry, "name", config.name, error) || !ReadString(entry, "type", config.type, error) ||
      !ReadString(entry, "host", config.host, error) || !ReadEnabled(entry, config.enabled, error) ||
      !ReadEntryInt(entry, source, "timeout_ms", "timeout_ms", kTimeoutRange, config.timeout_ms, error) ||
      !ReadString(entry, "line_delimiter", config.line_delimiter, error) ||
      !ReadEntryInt(entry, source, "send_port", "port", kPortRange, config.port, error) ||
      !ReadEntryInt(entry, source, "port", "port", kPortRange, config.port, error)) {
    return false;
  }
  // Tests presence only; an empty or blank name gets through here and is refused by
  // CheckEntryName.
  if (!entry.contains("name") && !entry.contains("protocol")) {
    error = "name is required";
    return false;
  }
  if (!entry.contains("type")) {
    error = "type is required";
    return false;
  }
  if (!ReadEntryOptions(entry, source, kPublisherKnownKeys, config.options, error)) return false;
  // Needs config.type and config.options already filled, since the type chooses the numeric rows
  // and the rows choose which options to rewrite.
  if (source.written != nullptr) KeepWholeNumbersAsIntegers(PublisherOptionRows(config), *source.written, config.options);
  return true;
}

// Trigger counterpart of ReadPublisherEntry, with host and port as alternative keys. They are read
// before listen_host and listen_port, so the listen_ forms win when both are given.
bool ReadTriggerEntry(const json& entry, const EntrySource& source, TriggerConfig& config, std::string& error) {
  if (!entry.is_object()) {
    error = "trigger entry must be an object";
    return false;
  }
  std::string protocol;
  if (!ReadString(entry, "protocol", protocol, error)) return false;
  config.name = protocol;
  if (!ReadString(entry, "name", config.name, error) || !ReadString(entry, "type", config.type, error) ||
      !ReadEnabled(entry, config.enabled, error) ||
      !ReadEntryInt(entry, source, "timeout_ms", "timeout_ms", kTimeoutRange, config.timeout_ms, error) ||
      !ReadString(entry, "default_target", config.default_target, error) ||
      !ReadString(entry, "host", config.listen_host, error) ||
      !ReadString(entry, "listen_host", config.listen_host, error) ||
      !ReadEntryInt(entry, source, "port", "listen_port", kPortRange, config.listen_port, error) ||
      !ReadEntryInt(entry, source, "listen_port", "listen_port", kPortRange, config.listen_port, error)) {
    return false;
  }
  if (!entry.contains("name") && !entry.contains("protocol")) {
    error = "name is required";
    return false;
  }
  if (!entry.contains("type")) {
    error = "type is required";
    return false;
  }
  if (!ReadEntryOptions(entry, source, kTriggerKnownKeys, config.options, error)) return false;
  // Has to come after the options, because the rules look at codec_type, and before the row
  // lookup, because rows are chosen by the canonical type: a trigger written as "tcp" finds its
  // rows only once it is "mongoose_tcp".
  NormalizeCustomTriggerConfig(config);
  if (source.written != nullptr) KeepWholeNumbersAsIntegers(TriggerOptionRows(config), *source.written, config.options);
  return true;
}

// The root-level one-publisher and one-trigger forms.
bool ReadSimplifiedEntries(const json& root, const EntrySource& source, ResultDispatcherConfig& config,
                           WrittenNumbers& written, std::string& error) {
  // A private copy, so that written can point at each form's own map. The pointer stays that of
  // the root, which gives lookups such as "/send_port".
  EntrySource here = source;
  // Applies only while the list is still empty, so an explicit entry switches the root form off,
  // whereas an empty "publishers" array does not.
  if (config.publishers.empty() && (root.contains("send_port") || root.contains("publisher_port"))) {
    PublisherConfig p;
    p.name = "tcp_result";
    OptionMap w;
    here.written = &w;
    std::string e;
    // Later reads win here too: send_host over host and send_port over publisher_port. Root keys
    // outside the known set become options, and when a simplified trigger is built from the same
    // root it receives the same ones, as it does the shared timeout_ms.
    const bool ok =
        ReadString(root, "publisher_name", p.name, e) && ReadString(root, "publisher_type", p.type, e) &&
        ReadString(root, "host", p.host, e) && ReadString(root, "send_host", p.host, e) &&
        ReadEntryInt(root, here, "publisher_port", "port", kPortRange, p.port, e) &&
        ReadEntryInt(root, here, "send_port", "port", kPortRange, p.port, e) &&
        ReadEntryInt(root, here, "timeout_ms", "timeout_ms", kTimeoutRange, p.timeout_ms, e) &&
        ReadEntryOptions(root, here, kRootKnownKeys, p.options, e);
    if (!ok) {
      error = "simplified publisher: " + e;
      return false;
    }
    KeepWholeNumbersAsIntegers(PublisherOptionRows(p), w, p.options);
    config.publishers.push_back(std::move(p));
    written.publishers.push_back(std::move(w));
  }
  // listen_port alone triggers this form; trigger_name or trigger_type without it creates nothing.
  // Unlike in a trigger entry, a root "host" is not read as the listen host, since at root level
  // it belongs to the publisher.
  if (config.triggers.empty() && root.contains("listen_port")) {
    TriggerConfig t;
    t.name = "tcp_trigger";
    OptionMap w;
    here.written = &w;
    std::string e;
    const bool ok =
        ReadString(root, "trigger_name", t.name, e) && ReadString(root, "trigger_type", t.type, e) &&
        ReadString(root, "listen_host", t.listen_host, e) &&
        ReadEntryInt(root, here, "listen_port", "listen_port", kPortRange, t.listen_port, e) &&
        ReadEntryInt(root, here, "timeout_ms", "timeout_ms", kTimeoutRange, t.timeout_ms, e) &&
        ReadString(root, "default_target", t.default_target, e) &&
        ReadEntryOptions(root, here, kRootKnownKeys, t.options, e);
    if (!ok) {
      error = "simplified trigger: " + e;
      return false;
    }
    // Same order as in ReadTriggerEntry: normalize first, then pick the rows for the resulting
    // type.
    NormalizeCustomTriggerConfig(t);
    KeepWholeNumbersAsIntegers(TriggerOptionRows(t), w, t.options);
    config.triggers.push_back(std::move(t));
    written.triggers.push_back(std::move(w));
  }
  return true;
}

}  // namespace

std::string TrimAscii(const std::string& s) { return text::TrimBlank(s); }

// ---- JSON entries ----

std::string JsonOptionValue(const json& value) {
  // Strings come back without quotes and other values as compact JSON: 5 gives "5", [1, 2] gives
  // "[1,2]" and null gives "null".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // The replace handler substitutes bytes that are not valid UTF-8; the library's default would
  // throw from here.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads a single entry with no source text at hand, so numbers are described by their dumps. The
// local written map is still needed: ReadPublisherEntry turns 1000.0 into "1000" only when one is
// supplied.
bool ParsePublisherEntry(const json& entry, PublisherConfig& config, std::string& error) {
  OptionMap written;
  EntrySource source;
  source.written = &written;
  return ReadPublisherEntry(entry, source, config, error);
}

// Supplies a throwaway written map for the same reason as ParsePublisherEntry; the config comes
// back already normalized.
bool ParseTriggerEntry(const json& entry, TriggerConfig& config, std::string& error) {
  OptionMap written;
  EntrySource source;
  source.written = &written;
  return ReadTriggerEntry(entry, source, config, error);
}

namespace {

// Where each number token of a JSON text starts, and its text, in the order
// of the text: outside strings a number is the run of number characters
// from a '-' or a digit.
struct NumberToken {
  size_t offset;
  std::string text;
};

// A plain scan that judges nothing: malformed text yields odd tokens, and the parser reports the
// error. In valid JSON the nth token is the nth number the parser reports, which is what
// LiteralKeepingSax counts on. For {"a":1e3,"b":-2} it gives "1e3" at offset 5 and "-2" at 13.
std::vector<NumberToken> NumberTokens(const std::string& text) {
  std::vector<NumberToken> tokens;
  for (size_t i = 0; i < text.size();) {
    const char ch = text[i];
    if (ch == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Steps over the escaped character, so that \" does not end the string early and digits
        // after it are not taken for numbers.
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (ch == '-' || (ch >= '0' && ch <= '9')) {
      // The 'e' of true and false does no harm, because a run starts only at a digit or a minus
      // sign.
      const size_t end = text.find_first_not_of("0123456789+-.eE", i);
      const size_t stop = end == std::string::npos ? text.size() : end;
      tokens.push_back({i, text.substr(i, stop - i)});
      i = stop;
    } else {
      ++i;
    }
  }
  return tokens;
}

// The DOM builder of the parser, keeping beside it the literal of every
// number, by JSON pointer; numbers() counts the numbers read.
class LiteralKeepingSax : public nlohmann::detail::json_sax_dom_parser<json> {
  using Dom = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  // Passing true makes the base class throw on errors, which ParseConfigurationText relies on.
  // tokens is kept by reference and must outlive the parse; literals may be null, and then numbers
  // are only counted.
  LiteralKeepingSax(json& root, NumberLiterals* literals, const std::vector<NumberToken>& tokens)
      : Dom(root, true), literals_(literals), tokens_(tokens) {}

  bool null() { return Value(Dom::null()); }
  bool boolean(bool v) { return Value(Dom::boolean(v)); }
  bool number_integer(json::number_integer_t v) { return Number(Dom::number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Number(Dom::number_unsigned(v)); }
  bool number_float(json::number_float_t v, const std::string& s) { return Number(Dom::number_float(v, s)); }
  size_t numbers() const { return numbers_; }
  bool string(std::string& v) { return Value(Dom::string(v)); }
  bool binary(json::binary_t& v) { return Value(Dom::binary(v)); }
  bool start_object(std::size_t n) {
    // Here() is worked out before the push, so it gives the new container's own pointer inside its
    // parent.
    frames_.push_back({Here(), false, 0, std::string()});
    return Dom::start_object(n);
  }
  bool key(std::string& k) {
    frames_.back().key = k;
    return Dom::key(k);
  }
  bool end_object() {
    // The frame is removed first, because the finished object is itself a value: Value must
    // advance the index of the array around it, not touch the frame just closed.
    frames_.pop_back();
    return Value(Dom::end_object());
  }
  bool start_array(std::size_t n) {
    frames_.push_back({Here(), true, 0, std::string()});
    return Dom::start_array(n);
  }
  bool end_array() {
    // Popped before Value for the same reason; otherwise the closed array's own index would
    // advance and the outer one would stand still.
    frames_.pop_back();
    return Value(Dom::end_array());
  }

 private:
  struct Frame {
    std::string pointer;
    bool array;
    // Used by array frames only, as key is by object frames; Here() picks between them by the
    // array flag.
    size_t index;
    std::string key;
  };

  std::string Here() const {
    // With no open container the value is the root, whose pointer is the empty string. Inside a
    // root array "tags", the third element is "/tags/2".
    if (frames_.empty()) return std::string();
    const Frame& f = frames_.back();
    return f.pointer + "/" + (f.array ? std::to_string(f.index) : PointerToken(f.key));
  }
  bool Number(bool ok) {
    // Stored before Value moves the array index on, or element 0 would be filed under index 1. If
    // a key is repeated, the later literal replaces the earlier one, just as the later value
    // replaces the earlier in the tree.
    if (literals_ != nullptr && numbers_ < tokens_.size()) (*literals_)[Here()] = tokens_[numbers_].text;
    ++numbers_;
    return Value(ok);
  }
  // After a whole value: the next one of an array is the next index.
  bool Value(bool ok) {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return ok;
  }

  NumberLiterals* literals_;
  const std::vector<NumberToken>& tokens_;
  size_t numbers_ = 0;
  std::vector<Frame> frames_;
};

// Characters (UTF-8 code points) of text[begin, end).
size_t CodePoints(const std::string& text, size_t begin, size_t end) {
  size_t n = 0;
  for (size_t i = begin; i < end; ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such
    // as é counts once.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// "at line L, column C (byte offset B)" of byte at: the column counts
// characters, a byte order mark not among them.
std::string PlaceOf(const std::string& text, size_t at) {
  // Clamped so that an error at the end of the text, or beyond it, still gets a place.
  at = std::min(at, text.size());
  const size_t newline = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
  size_t line_begin = newline == std::string::npos ? 0 : newline + 1;
  // The min keeps the line's start from passing the position when that lies inside the byte order
  // mark.
  if (line_begin == 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) line_begin = std::min<size_t>(3, at);
  const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  const size_t column = 1 + CodePoints(text, line_begin, at);
  return "at line " + std::to_string(line) + ", column " + std::to_string(column) + " (byte offset " +
         std::to_string(at) + ")";
}

}  // namespace

// Parses text into root and, if literals is given, fills it on the way. root is replaced only
// after a successful parse, but a valid document that is not an object has already replaced it
// when false is returned. literals may hold partial results after a failure.
bool ParseConfigurationText(const std::string& text, json& root, std::string& error, NumberLiterals* literals) {
  if (text.empty()) {
    error = "config JSON is empty";
    return false;
  }
  // Checked on the raw text, before the parser builds a tree from it.
  if (!JsonTextDepthWithin(text)) {
    error = "config JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  // Declared before sax, which holds a reference to it, and read again in the overflow handler
  // below.
  const std::vector<NumberToken> tokens = NumberTokens(text);
  json parsed;
  LiteralKeepingSax sax(parsed, literals, tokens);
  try {
    // The result needs no test, since failures arrive as exceptions.
    json::sax_parse(text, &sax);
    root = std::move(parsed);
  } catch (const json::parse_error& e) {
    // e.byte counts the bytes read, the offending one included.
    const std::string what = e.what();
    // Cuts the library's own prefix and position, as PlaceOf supplies a position that counts
    // characters; a message without this phrase is shown whole.
    const size_t reason = what.find("syntax error");
    error = "config is not valid JSON " + PlaceOf(text, e.byte > 0 ? e.byte - 1 : 0) + ": " +
            (reason == std::string::npos ? what : what.substr(reason));
    return false;
  } catch (const json::out_of_range& e) {
    // a number too large for a double ("number overflow parsing '1e999'"):
    // the number after the ones read
    const std::string what = e.what();
    const size_t close = what.find("] ");
    // The oversized number is not counted as read, so numbers() is the index of its token. In [1,
    // 1e999] one number was read, token 1 is at offset 4, and the message says column 5.
    const size_t at = sax.numbers() < tokens.size() ? tokens[sax.numbers()].offset : text.size();
    error = "config is not valid JSON " + PlaceOf(text, at) + ": " +
            (close == std::string::npos ? what : what.substr(close + 2));
    return false;
  }
  if (!root.is_object()) {
    error = "config must be a JSON object";
    return false;
  }
  return true;
}

// Fills config from an already parsed root. Entries are appended to the lists in config while the
// written lists start empty, so the lists must come in empty for their indexes to line up. After
// false, config may hold some entries and written is untouched.
bool ParseDispatcherConfigJson(const json& root, ResultDispatcherConfig& config, std::string& error,
                               const NumberLiterals* literals, WrittenNumbers* written) {
  // Repeated on the tree because root may have been built without ParseConfigurationText.
  if (!JsonDepthWithin(root)) {
    error = "configuration nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  WrittenNumbers kept;
  EntrySource source;
  source.literals = literals;
  // The root-level forms come last because they look at whether the two lists are still empty.
  if (!ParseEntries<PublisherConfig>(root, "publishers", "publisher", "publisher", ReadPublisherEntry, source,
                                     config.publishers, &kept.publishers, error) ||
      !ParseEntries<TriggerConfig>(root, "triggers", "trigger", "trigger", ReadTriggerEntry, source,
                                   config.triggers, &kept.triggers, error) ||
      !ReadSimplifiedEntries(root, source, config, kept, error)) {
    return false;
  }
  if (written != nullptr) *written = std::move(kept);
  return true;
}

// ---- listener endpoints ----

bool EndpointsOverlap(const ListenerEndpoint& a, const ListenerEndpoint& b) {
  // An empty host stands for all addresses and so overlaps any host on the same port and
  // transport. Hosts are compared as text, so both sides should have gone through
  // NormalizeListenHost. TCP and UDP on the same port number do not clash.
  return a.transport == b.transport && a.port == b.port && (a.host.empty() || b.host.empty() || a.host == b.host);
}

std::string NormalizeListenHost(const std::string& host) {
  // Brings spellings of "all addresses" down to the empty string that EndpointsOverlap expects: "
  // [::] " is trimmed, loses its brackets and becomes empty, while "[::1]" becomes "::1".
  std::string h = Lower(TrimAscii(host));
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h == "*" || h == "0.0.0.0" || h == "::" || h == "0:0:0:0:0:0:0:0") return std::string();
  return h;
}

std::string ListenerEndpointLabel(const ListenerEndpoint& e) {
  return std::string(e.transport == ListenerTransport::udp ? "udp" : "tcp") + "://" +
         (e.host.empty() ? std::string("*") : e.host) + ":" + std::to_string(e.port);
}

// Adds the endpoint, or names both owners in error and leaves the list as it was. The first owner
// keeps the endpoint, so the order of registration decides which one is reported as the existing
// one.
bool RegisterListenerEndpoint(std::vector<ListenerEndpoint>& endpoints, ListenerTransport transport,
                              const std::string& host, int32_t port, const std::string& owner, std::string& error) {
  ListenerEndpoint e;
  e.transport = transport;
  e.host = NormalizeListenHost(host);
  e.port = port;
  e.owner = owner;
  for (const auto& existing : endpoints) {
    if (EndpointsOverlap(existing, e)) {
      error =
          "duplicate listener endpoint " + ListenerEndpointLabel(e) + " between " + existing.owner + " and " + owner;
      return false;
    }
  }
  endpoints.push_back(std::move(e));
  return true;
}

// ---- publisher rules ----

bool IsLegacyModbusServerType(const PublisherConfig& config) {
  // Lowered first, so the answer does not depend on how the type is capitalized.
  const std::string t = Lower(config.type);
  return t == "legacy_modbus" || t == "legacy_modbus_server" || t == "ferno_vask_modbus";
}

// Falls back to def both when the option is missing and when its text gives no usable number, so a
// bad value raises no error here; reporting it is the job of the option row checks.
int32_t PublisherOptionInt(const PublisherConfig& config, const std::string& key, int32_t def) {
  auto it = config.options.find(key);
  if (it == config.options.end()) return def;
  int32_t v = 0;
  return LeadingInt(it->second, v) ? v : def;
}

int32_t EffectivePublisherPort(const PublisherConfig& config) {
  // A port of 9001 counts as "not chosen" for this type: it gives way to modbus_port, or to 502
  // without that option. Any other port is passed on to the steps below.
  if (IsLegacyModbusServerType(config) && config.port == 9001) return PublisherOptionInt(config, "modbus_port", 502);
  ListenerClaim claim;
  // A claim from the factory takes precedence over the configured port.
  if (ProtocolPublisherFactory::listenerClaim(config, claim)) return claim.port;
  const std::string t = Lower(config.type);
  if (t == "modbus" || t == "modbus_tcp" || t == "modbus_client") {
    // The same treatment of 9001 for the outbound types, but with 1502 as the fallback: port 9001
    // without modbus_port ends up as 1502, and port 600 stays 600.
    return config.port != 9001 ? config.port : PublisherOptionInt(config, "modbus_port", 1502);
  }
  return config.port;
}

// Tells whether the publisher opens a listening port of its own. False covers two cases, a
// publisher that sends outward and one that is disabled, so callers that need to tell them apart
// must look at enabled as well.
bool PublisherOwnsListenPort(const PublisherConfig& config) {
  if (IsLegacyModbusServerType(config)) return config.enabled;
  ListenerClaim claim;
  if (ProtocolPublisherFactory::listenerClaim(config, claim)) return config.enabled;
  const std::string t = Lower(config.type);
  if (t == "http" || t == "udp" || t == "tcp_forward") {
    if (!config.enabled) return false;
    auto it = config.options.find("mode");
    // These types send by default and listen only when mode says "serve", in any letter case and
    // with blanks around it allowed.
    return it != config.options.end() && Lower(TrimAscii(it->second)) == "serve";
  }
  return false;
}

ListenerTransport PublisherListenTransport(const PublisherConfig& config) {
  ListenerClaim claim;
  if (ProtocolPublisherFactory::listenerClaim(config, claim))
    return claim.udp ? ListenerTransport::udp : ListenerTransport::tcp;
  return Lower(config.type) == "udp" ? ListenerTransport::udp : ListenerTransport::tcp;
}

std::string PublisherListenHost(const PublisherConfig& config) {
  // The empty host means all addresses, so the host written for this type plays no part in
  // endpoint clashes.
  if (IsLegacyModbusServerType(config)) return std::string();
  ListenerClaim claim;
  if (ProtocolPublisherFactory::listenerClaim(config, claim)) return claim.host;
  return config.host;
}

// Combines port, transport and host without asking whether the publisher listens at all; for an
// outbound one the result describes its target, so ask PublisherOwnsListenPort first.
ListenerEndpoint PublisherEndpoint(const PublisherConfig& config) {
  ListenerEndpoint e;
  e.transport = PublisherListenTransport(config);
  e.host = NormalizeListenHost(PublisherListenHost(config));
  e.port = EffectivePublisherPort(config);
  e.owner = "publisher " + config.name;
  return e;
}

// ---- trigger rules ----

ListenerTransport TriggerListenTransport(const TriggerConfig& config) {
  const std::vector<ProtocolDescriptor> ds = TriggerProtocolFactory::descriptors();
  // Walked from the back, so when two descriptors answer to the same type or alias, the later one
  // decides. With no match the transport is TCP.
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
    bool match = it->type == config.type;
    for (const auto& a : it->aliases) match = match || a == config.type;
    if (!match) continue;
    const std::string lt = Lower(TrimAscii(it->listen_transport));
    return (lt == "udp" || lt == "udp_server") ? ListenerTransport::udp : ListenerTransport::tcp;
  }
  return ListenerTransport::tcp;
}

bool TriggerListens(const TriggerConfig& config) {
  // An NDC trigger listens only with its controller listener.
  return config.type != "ndc" || ndc::UsesControllerListener(config);
}

// A factory claim supplies transport, host and port together; otherwise they come from the
// descriptor and the listen_ fields. As with publishers, this does not tell whether the trigger
// really listens; TriggerListens does.
ListenerEndpoint TriggerEndpoint(const TriggerConfig& config) {
  ListenerEndpoint e;
  ListenerClaim claim;
  if (TriggerProtocolFactory::listenerClaim(config, claim)) {
    e.transport = claim.udp ? ListenerTransport::udp : ListenerTransport::tcp;
    e.host = NormalizeListenHost(claim.host);
    e.port = claim.port;
  } else {
    e.transport = TriggerListenTransport(config);
    e.host = NormalizeListenHost(config.listen_host);
    e.port = config.listen_port;
  }
  e.owner = "trigger " + config.name;
  return e;
}

// Both this and IsVrekACodec read the first row of the table, so that row must stay in first place
// and the table must not be empty.
bool IsVrekATriggerAlias(const std::string& s) { return CustomCodecTable().front().isAlias(s); }

bool IsVrekACodec(const std::string& s) { return CustomCodecTable().front().isCodec(s); }

const std::vector<TriggerNormalizeRule>& TriggerNormalizeRules() { return CustomCodecTable(); }

// Folds the spellings of the two built-in TCP types, in any letter case, and an empty type counts
// as "mongoose_tcp". An unrecognized type comes back exactly as given, not lowered, because rule
// ids and other types are matched later as written.
std::string CanonicalTriggerType(const std::string& type) {
  const std::string t = Lower(type);
  if (OneOf(t, {"", "tcp", "short_tcp", "short_connection", "mongoose_tcp"})) return "mongoose_tcp";
  if (OneOf(t, {"persistent_tcp", "mongoose_persistent_tcp", "long_tcp", "long_connection"})) return "persistent_tcp";
  return type;
}

// Applies one table row to a trigger that matches it by type, name or codec, and leaves others
// untouched. All three matches are taken before anything is changed, so the edits below cannot
// affect the decision.
void NormalizeTriggerConfigByRule(TriggerConfig& config, const TriggerNormalizeRule& rule) {
  const bool typeMatch = rule.isAlias(config.type);
  const bool nameMatch = rule.isAlias(config.name);
  auto codec = config.options.find("codec_type");
  const bool codecMatch = codec != config.options.end() && rule.isCodec(codec->second);
  if (!typeMatch && !nameMatch && !codecMatch) return;
  if (codecMatch) config.options["codec_type"] = rule.canonicalCodec;
  // A match by name alone keeps the type. A matching codec changes it only from "mongoose_tcp", so
  // a trigger with some other explicit type is left on it.
  if (typeMatch || (codecMatch && config.type == "mongoose_tcp")) config.type = "persistent_tcp";
  // Fills gaps only: a codec_type that did not match the rule is kept, as are a given
  // request_framing and algorithm_type.
  if (!config.options.count("codec_type")) config.options["codec_type"] = rule.canonicalCodec;
  if (!config.options.count("request_framing")) config.options["request_framing"] = "raw";
  // The value 9000 is moved to 5501 even if the entry wrote it out itself; any other port stays.
  if (rule.rewritePort && config.listen_port == 9000) config.listen_port = 5501;
  if (!config.options.count("algorithm_type")) config.options["algorithm_type"] = "1";
}

void NormalizeCustomTriggerConfig(TriggerConfig& config) {
  // Done before the rules, since they compare with the canonical "mongoose_tcp": a type of "" or
  // "tcp" would otherwise miss the codec case.
  config.type = CanonicalTriggerType(config.type);
  // Rules run in table order on the same config, so a later rule sees what an earlier one wrote,
  // the codec_type included.
  for (const auto& rule : TriggerNormalizeRules()) NormalizeTriggerConfigByRule(config, rule);
  config.type = CanonicalTriggerType(config.type);
}

// ---- validation ----

namespace {

// The section of docs/dispatcher.md whose option table an entry's options
// follow; empty when no numeric option of it is checked here.
std::string PublisherOptionSection(const PublisherConfig& p) {
  // These strings are lookup keys: RowsOf compares them with the section of each option row, so
  // renaming one here without the table silently drops its checks.
  if (OneOf(p.type, {"tcp_forward", "udp", "http"})) return "publisher tcp_forward";
  if (OneOf(p.type, {"modbus", "modbus_tcp", "modbus_client"})) return "publisher modbus";
  if (IsLegacyModbusServerType(p)) return "publisher legacy_modbus";
  if (OneOf(p.type, {"qx", "qx_fernovask"})) return "publisher qx_fernovask";
  return std::string();
}

// The trigger transport of the rule a trigger type names; empty for other types.
std::string RuleTriggerTransport(const TriggerConfig& t) {
  rule::ProtocolRule rule;
  // Built-in types skip the registry, so a rule with the same id cannot change their option rows.
  // A type the registry does not find has no transport here and therefore no rows.
  if (OneOf(t.type, {"mongoose_tcp", "persistent_tcp", "ndc"}) || !rule::RuleRegistry::instance().find(t.type, rule)) {
    return std::string();
  }
  return rule.trigger.transport;
}

// The body limit an "http_server" rule trigger takes from its entry (the
// rule's own value otherwise).
const NumericOption& RuleHttpBodyOption() {
  // Static because TriggerOptionRows hands out its address, which must stay valid after the call.
  static const NumericOption row = {"rule trigger", "max_http_body_bytes", nullptr, true, 1,
                                    static_cast<double>(http_limits::kMaxBodyLimit), "65536", "http_server"};
  return row;
}

std::vector<const NumericOption*> RowsOf(const std::string& section, const std::string& type) {
  std::vector<const NumericOption*> rows;
  for (const NumericOption& o : NumericOptions()) {
    // A row without only_type applies to the whole section; one with it applies to that type
    // alone. That is how types sharing a section can still have limits of their own. The result
    // points into the table and copies nothing.
    if (section == o.section && (o.only_type == nullptr || type == o.only_type)) rows.push_back(&o);
  }
  return rows;
}

std::vector<const NumericOption*> PublisherOptionRows(const PublisherConfig& p) {
  return RowsOf(PublisherOptionSection(p), p.type);
}

std::vector<const NumericOption*> TriggerOptionRows(const TriggerConfig& t) {
  if (OneOf(t.type, {"mongoose_tcp", "persistent_tcp", "ndc"})) return RowsOf("trigger " + t.type, t.type);
  const std::string transport = RuleTriggerTransport(t);
  // For rule triggers the transport is passed in place of the type, so only_type of these rows is
  // compared with "modbus_server" and not with the rule's id.
  if (transport == "modbus_server") return RowsOf("rule trigger", transport);
  if (transport == "http_server") return {&RuleHttpBodyOption()};
  return {};
}

// Stops at the first option refused, so error describes one problem even if several options are
// wrong.
bool CheckOptionRows(const std::vector<const NumericOption*>& rows, const OptionMap& options, const std::string& entry,
                     const OptionMap* written, std::string& error) {
  for (const NumericOption* row : rows) {
    if (!CheckNumericOption(*row, options, entry, error, nullptr, written)) return false;
  }
  return true;
}

// An entry key's value as the messages quote it: as written where the text
// wrote it otherwise.
std::string Shown(const OptionMap* written, const char* key, int32_t value) {
  // A port typed as 1e5 is quoted as "1e5" and not as 100000, so the user can find it in the text.
  if (written != nullptr && written->count(key) != 0) return written->at(key);
  return std::to_string(value);
}

const OptionMap* WrittenOf(const std::vector<OptionMap>* list, size_t i) {
  // Gives null for a config that came without written numbers or whose list is shorter; messages
  // then show the parsed values.
  return list != nullptr && i < list->size() ? &(*list)[i] : nullptr;
}

// The texts a publisher puts into the heads of its HTTP requests as they
// are (paths, and the host of the Host header of one that sends), each
// with the key it is written under.
std::vector<std::pair<std::string, std::string>> HttpHeadTexts(const PublisherConfig& p) {
  std::vector<std::pair<std::string, std::string>> texts;
  const std::string lt = Lower(p.type);
  // A serving publisher puts no Host header of its own into a request, so its listen host is left
  // out below.
  const bool sends = !PublisherOwnsListenPort(p);
  const auto option = [&p, &texts](const char* key) {
    const auto it = p.options.find(key);
    if (it != p.options.end()) texts.emplace_back(key, it->second);
  };
  rule::ProtocolRule rule;
  if (lt == "http") {
    option("endpoint");
    if (sends) texts.emplace_back("host", p.host);
  } else if (lt == "qx" || lt == "qx_fernovask") {
    // Optional keys: one that is missing from the options adds nothing to check.
    for (const char* key : {"interface_name", "slot_state_interface", "alive_interface", "time_interface", "target_ip"})
      option(key);
    texts.emplace_back("host", p.host);
  } else if (rule::RuleRegistry::instance().find(p.type, rule) && rule.forward.transport == "http_client") {
    texts.emplace_back("host", p.host);
  }
  return texts;
}

// "unknown <kind> type: X"; when the rule folder holds a file for X that was
// refused (its id, or its name when it has none), which file, its first
// error (the field and why) and how many more.
std::string UnknownType(const char* kind, const std::string& type) {
  std::string error = std::string("unknown ") + kind + " type: " + type;
  for (const auto& report : rule::RuleRegistry::instance().status().reports) {
    // For a refused file without an id the file name stands in: "rules/press.json" is compared as
    // "press".
    const std::string stem = std::filesystem::path(report.path).stem().string();
    if (report.ok || report.errors.empty() || (report.id.empty() ? stem : report.id) != type) continue;
    error += "; its rule file " + report.path + " was refused: " + report.errors.front();
    // With three errors the first is quoted, followed by "(and 2 more errors)".
    if (report.errors.size() > 1) error += " (and " + std::to_string(report.errors.size() - 1) + " more errors)";
    break;
  }
  return error;
}

// Checks one publisher and, if it listens, claims its endpoint. Options, ranges, type and HTTP
// texts are checked for disabled publishers too, so switching one on later brings no surprise from
// those; only the endpoint and target checks wait until it is enabled.
bool ValidatePublisher(const PublisherConfig& p, const OptionMap* written, std::vector<ListenerEndpoint>& endpoints,
                       std::string& error) {
  const std::string entry = "publisher " + p.name;
  if (!CheckOptionRows(PublisherOptionRows(p), p.options, entry, written, error)) return false;
  // The effective port is what gets checked, since it can come from modbus_port or a factory claim
  // and differ from config.port.
  const int32_t port = EffectivePublisherPort(p);
  if (port < 1 || port > 65535) {
    error = NumberRefusal(entry, "port", Shown(written, "port", port), "out of range", kPortRange);
    return false;
  }
  if (p.timeout_ms < 1 || p.timeout_ms > 60000) {
    error = NumberRefusal(entry, "timeout_ms", Shown(written, "timeout_ms", p.timeout_ms), "out of range",
                          kTimeoutRange);
    return false;
  }
  if (!ProtocolPublisherFactory::supports(p.type)) {
    error = UnknownType("publisher", p.type);
    return false;
  }
  for (const auto& [key, value] : HttpHeadTexts(p)) {
    // A space ends the target in an HTTP request line and a line break starts a new header line,
    // so either would change the request that is sent.
    if (http_limits::RequestTargetSafe(value)) continue;
    error = entry + ": " + key + " is \"" + text::PreviewPayload(value, 64) +
            "\", holds a space or a control byte (it goes into an HTTP request head)";
    return false;
  }
  if (!p.enabled) return true;
  // Returns from here because a listening publisher has no target; an empty host is valid for it
  // and means all addresses.
  if (PublisherOwnsListenPort(p)) {
    return RegisterListenerEndpoint(endpoints, PublisherListenTransport(p), PublisherListenHost(p), port, entry,
                                    error);
  }
  std::string target = p.host;
  const std::string lt = Lower(p.type);
  // For these types target_ip takes the place of host as soon as it is present, so an empty
  // target_ip is refused even with a host filled in.
  if ((lt == "qx" || lt == "qx_fernovask") && p.options.count("target_ip")) target = p.options.at("target_ip");
  if (TrimAscii(target).empty()) {
    error = "enabled outbound publisher target host must not be empty: " + p.name;
    return false;
  }
  return true;
}

bool ValidateTrigger(const TriggerConfig& t, const OptionMap* written, std::vector<ListenerEndpoint>& endpoints,
                     std::string& error) {
  const std::string entry = "trigger " + t.name;
  const bool listens = TriggerListens(t);
  // Worked out once, so the port that is range-checked is the same one registered at the end.
  const ListenerEndpoint mine = TriggerEndpoint(t);
  // Skipped for a trigger that does not listen, whose listen_port goes unused as an endpoint.
  if (listens && (mine.port < 1 || mine.port > 65535)) {
    error = NumberRefusal(entry, "listen_port", Shown(written, "listen_port", mine.port), "out of range", kPortRange);
    return false;
  }
  if (t.timeout_ms < 1 || t.timeout_ms > 60000) {
    error = NumberRefusal(entry, "timeout_ms", Shown(written, "timeout_ms", t.timeout_ms), "out of range",
                          kTimeoutRange);
    return false;
  }
  if (!CheckOptionRows(TriggerOptionRows(t), t.options, entry, written, error)) return false;
  if (t.type == "ndc") {
    // The parsed options are dropped; the call is made only to have bad ones refused now, with its
    // own message.
    ndc::Options ndcOptions;
    if (!ndc::ParseOptions(t, ndcOptions, error)) return false;
  }
  if (!TriggerProtocolFactory::supports(t.type)) {
    error = UnknownType("trigger", t.type);
    return false;
  }
  // A disabled or non-listening trigger passes without claiming an endpoint, so it cannot clash
  // with another entry.
  return !t.enabled || !listens ||
         RegisterListenerEndpoint(endpoints, mine.transport, mine.host, mine.port, entry, error);
}

// A name of kind: not blank, unique, not reserved; the type not blank.
bool CheckEntryName(const char* kind, const std::string& name, const std::string& type,
                    const std::set<std::string>& reserved, std::set<std::string>& seen, std::string& error) {
  // Surrounding blanks are refused, not trimmed: otherwise "a" and "a " would look alike in a
  // message yet count as two names.
  if (TrimAscii(name).empty() || TrimAscii(name) != name) {
    error = std::string(kind) + " name must be non-empty and have no surrounding whitespace";
    return false;
  }
  if (TrimAscii(type).empty() || TrimAscii(type) != type) {
    error = std::string(kind) + " type must be non-empty and have no surrounding whitespace: " + name;
    return false;
  }
  if (!seen.insert(name).second) {
    error = std::string("duplicate ") + kind + " name: " + name;
    return false;
  }
  // Two leading underscores are enough: "__x" is refused, while "_x" passes unless the reserved
  // set holds it.
  if (name.compare(0, 2, "__") == 0 || reserved.count(name)) {
    error = std::string(kind) + " name is reserved by a manual/internal runtime: " + name;
    return false;
  }
  return true;
}

}  // namespace

bool ValidateDispatcherConfig(const ResultDispatcherConfig& config, const std::set<std::string>& reservedPublishers,
                              const std::set<std::string>& reservedTriggers, std::string& error,
                              const WrittenNumbers* written) {
  // One list for both loops, so a trigger listening on a publisher's port is caught. Publishers
  // register first and are therefore named as the existing owner.
  std::vector<ListenerEndpoint> endpoints;
  std::set<std::string> seen;
  for (size_t i = 0; i < config.publishers.size(); ++i) {
    const PublisherConfig& p = config.publishers[i];
    if (!CheckEntryName("publisher", p.name, p.type, reservedPublishers, seen, error) ||
        !ValidatePublisher(p, WrittenOf(written ? &written->publishers : nullptr, i), endpoints, error)) {
      return false;
    }
  }
  // Names are unique within a kind only; a publisher and a trigger may share one.
  seen.clear();
  for (size_t i = 0; i < config.triggers.size(); ++i) {
    const TriggerConfig& t = config.triggers[i];
    if (!CheckEntryName("trigger", t.name, t.type, reservedTriggers, seen, error) ||
        !ValidateTrigger(t, WrittenOf(written ? &written->triggers : nullptr, i), endpoints, error)) {
      return false;
    }
  }
  return true;
}

// Compares field by field, so a field added to PublisherConfig must be added here, or two configs
// differing only in it will count as the same. Options are compared as text, where integer options
// typed as 1e3 and 1000 have already become equal.
bool SamePublisherConfig(const PublisherConfig& a, const PublisherConfig& b) {
  return a.name == b.name && a.type == b.type && a.host == b.host && a.port == b.port && a.enabled == b.enabled &&
         a.timeout_ms == b.timeout_ms && a.line_delimiter == b.line_delimiter && a.options == b.options;
}

// Needs the same upkeep for new TriggerConfig fields. Entries read from JSON are normalized by
// then, so "tcp" and "mongoose_tcp" compare equal as types.
bool SameTriggerConfig(const TriggerConfig& a, const TriggerConfig& b) {
  return a.name == b.name && a.type == b.type && a.listen_host == b.listen_host && a.listen_port == b.listen_port &&
         a.enabled == b.enabled && a.timeout_ms == b.timeout_ms && a.default_target == b.default_target &&
         a.options == b.options;
}

}  // namespace config
}  // namespace result_dispatcher
