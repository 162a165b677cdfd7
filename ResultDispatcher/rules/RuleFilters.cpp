// The value filters of rule expressions ("| name:arg:arg").
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "rules/RuleEngine.h"
#include "rules/RuleEvalDetail.h"
#include "rules/RuleResult.h"
#include "rules/RuleText.h"
#include "wire/ByteFraming.h"

namespace result_dispatcher {
namespace rule {

using nlohmann::json;

namespace {

constexpr double kPi = 3.141592653589793;

using Args = std::vector<std::string>;
using Filter = std::function<json(const json&, const Args&, const EvalContext&)>;

std::string Text(const json& v) { return JsonToText(v); }
// A missing argument reads as empty text, so filters with optional results need no bounds check of
// their own.
std::string Arg(const Args& a, size_t i) { return i < a.size() ? a[i] : std::string(); }
// Clamps to the int32 range before the cast, which would be undefined outside it. The comparisons
// are negated so that NaN, which fails both, ends at the minimum. Fractions are cut toward zero:
// 2.9 gives 2. No context is passed, so a width, index or digit count cannot name a source the way
// an ArgNumber argument can.
int32_t IntArg(const Args& a, size_t i, double def) {
  const double d = NumberArg(a, i, def);
  if (!(d > -2147483648.0)) return std::numeric_limits<int32_t>::min();
  if (!(d < 2147483648.0)) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(d);
}
// Arithmetic filters treat a value that is no number as 0. Filters that must tell the two apart
// call ToNumber themselves.
double X(const json& v) {
  double x = 0;
  return ToNumber(v, x) ? x : 0.0;
}

// The numbers and booleans, including 0 and false, are never empty; Truth below judges them
// differently.
bool IsEmptyValue(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

bool Truth(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // Only the exact text "0", "false" in either case, and empty text are false. The string "0.0"
  // therefore counts as true although the number 0.0 does not.
  const std::string t = Text(v);
  return !(t.empty() || t == "0" || LowerText(t) == "false");
}

// Shared by the if_ filters: argument 0 is the reference, 1 the result if the test holds, 2 the
// result otherwise, and a missing result is empty text. The filter supplies only the test on the
// sign of the comparison. With the value 10, "if_gt:9:hi:lo" gives "hi".
json Compare(const json& v, const Args& a, const std::function<bool(int)>& holds) {
  const std::string ref = Arg(a, 0);
  double x = 0, r = 0;
  int cmp;
  bool numeric = false;
  // Value and reference must both be wholly numeric, so 5 equals "5.0"; with a reference such as
  // "5mm" the texts are compared instead.
  if (ToNumber(v, x)) {
    const std::string t = TrimText(ref);
    try {
      size_t idx = 0;
      if (!t.empty()) {
        r = std::stod(t, &idx);
        numeric = idx == t.size();
      }
    } catch (...) {
      numeric = false;
    }
  }
  if (numeric) {
    cmp = x < r ? -1 : (x > r ? 1 : 0);
  } else {
    const int k = Text(v).compare(ref);
    cmp = k < 0 ? -1 : (k > 0 ? 1 : 0);
  }
  return json(holds(cmp) ? Arg(a, 1) : Arg(a, 2));
}

// Element i of a pose matrix when it is a JSON number.
bool PoseAt(const json& v, size_t i, double& out) {
  // Strict on purpose compared with ToNumber: numeric strings are refused, and the filters built
  // on this turn a refusal into null, not into an angle or position of 0.
  if (!v.is_array() || v.size() <= i || !v[i].is_number()) return false;
  out = v[i].get<double>();
  return true;
}

// Takes the angle from a 16-element matrix stored column by column, with the translation at 12 to
// 14. Pitch stays within -90 to 90 degrees because the second atan2 argument is a square root and
// cannot be negative; roll covers -180 to 180. An element that is absent or not a number gives
// null.
json PitchOrRoll(const json& v, const Args& a, bool pitch) {
  double e2 = 0, e6 = 0, e10 = 0;
  if (!PoseAt(v, 6, e6) || !PoseAt(v, 10, e10)) return json();
  if (pitch && !PoseAt(v, 2, e2)) return json();
  double r = pitch ? std::atan2(-e2, std::sqrt(e6 * e6 + e10 * e10)) : std::atan2(e6, e10);
  r = r * 180.0 / kPi;
  // With the argument sync_neg180 the angle changes sign whenever the yaw from elements 0 and 1 is
  // above zero. That is the same condition on which the neg180 filter shifts a yaw, so the two are
  // meant for use on the same pose: a yaw of 30 becomes -150, and a roll of 5 becomes -5.
  if (!a.empty() && LowerText(TrimText(a[0])) == "sync_neg180") {
    double e0 = 0, e1 = 0;
    if (!PoseAt(v, 0, e0) || !PoseAt(v, 1, e1)) return json();
    if (std::atan2(e1, e0) > 0) r = -r;
  }
  return json(r);
}

// A negative start counts from the end and is limited to the beginning: for "abcdef", -2 starts at
// index 4 and gives "ef", and -10 starts at 0. A negative length means up to the end, and one that
// is too long is cut by substr. Positions count bytes.
std::string Substr(const std::string& s, int32_t start, int32_t len) {
  const int64_t n = static_cast<int64_t>(s.size());
  int64_t b = start;
  if (b < 0) b += n;
  if (b < 0) b = 0;
  // Has to come before substr, which throws when the start lies past the end.
  if (b >= n) return std::string();
  if (len < 0) return s.substr(static_cast<size_t>(b));
  return s.substr(static_cast<size_t>(b), static_cast<size_t>(len));
}

// Adds fill on one side until the width in bytes is reached, and never shortens: "7" with width 3
// and '0' on the left becomes "007", while "1234" stays. Only the first byte of the fill argument
// is used.
std::string Pad(const std::string& s, const Args& a, char def_fill, bool left) {
  const int32_t width = IntArg(a, 0, 0);
  const char fill = a.size() > 1 && !a[1].empty() ? a[1][0] : def_fill;
  // The sign is tested first, since a negative width cast to size_t would become a huge length.
  if (width <= 0 || s.size() >= static_cast<size_t>(width)) return s;
  const std::string extra(static_cast<size_t>(width) - s.size(), fill);
  return left ? extra + s : s + extra;
}

// ---- binary integers ----

// The filter as written, for its error texts: "pack_int:8:big:signed".
std::string Written(const char* name, const Args& a) {
  std::string s = name;
  for (const auto& x : a) s += ":" + x;
  return s;
}

// A value in an error text, quoted, long ones shortened.
std::string Quoted(const std::string& value) { return "\"" + Preview(value) + "\""; }

// Marked noreturn because callers carry on as if the check had passed, and PackedValue ends in a
// call to it without returning a value.
[[noreturn]] void Refuse(const char* name, const Args& a, const std::string& why) {
  throw FilterError(Written(name, a) + ": " + why);
}

// The strict counterpart of ArgNumber: an absent argument takes the default, but one that is
// present and unusable throws. It may be a literal or a source such as var.offset; text that
// resolves to null is read as written, so it appears unchanged in the error.
uint64_t BinaryIntArg(const char* name, const Args& a, size_t i, uint64_t def, const EvalContext& ctx) {
  if (i >= a.size()) return def;
  const json src = ResolveSource(a[i], ctx);
  const std::string t = src.is_null() ? a[i] : Text(src);
  double d = 0;
  size_t idx = 0;
  try {
    d = std::stod(t, &idx);
  } catch (const std::logic_error&) {
    idx = 0;
  }
  // The upper limit also protects the callers' arithmetic: an offset of at most 1048576 plus a
  // width cannot wrap around.
  if (idx == 0 || idx != t.size() || !std::isfinite(d) || d != std::trunc(d) || d < 0 || d > 1048576) {
    Refuse(name, a, "argument " + Quoted(t) + " is not a whole number from 0 to 1048576");
  }
  return static_cast<uint64_t>(d);
}

// How an integer lies in its bytes, with the width counted in bytes. ReadShape fills it and lets
// only widths 1, 2, 4 and 8 through, which the shifts in ReadInt and PackedValue depend on.
struct BinaryShape {
  uint64_t width = 4;
  bool little = true;
  bool is_signed = true;
};

// first is the position of the width argument: 1 for read_int, whose offset comes before it, and 0
// for pack_int. So "read_int:8:2:big:unsigned" reads two bytes from offset 8. Arguments left out
// mean four bytes, little, signed.
BinaryShape ReadShape(const char* name, const Args& a, size_t first, const EvalContext& ctx) {
  static const char* const kShape = "width is 1, 2, 4 or 8, byte order big or little, sign signed or unsigned";
  BinaryShape s;
  s.width = BinaryIntArg(name, a, first, 4, ctx);
  if (s.width != 1 && s.width != 2 && s.width != 4 && s.width != 8) Refuse(name, a, kShape);
  // Order and sign are matched exactly, in lower case, and are not resolved as sources the way the
  // width is.
  const std::string order = first + 1 < a.size() ? a[first + 1] : "little";
  const std::string sign = first + 2 < a.size() ? a[first + 2] : "signed";
  if ((order != "big" && order != "little") || (sign != "signed" && sign != "unsigned")) Refuse(name, a, kShape);
  s.little = order == "little";
  s.is_signed = sign == "signed";
  return s;
}

// Gathers the bytes into an unsigned 64-bit value, most significant first, and settles the sign at
// the end. The shape is checked before the value, so a badly written filter is reported even when
// the value is wrong as well.
json ReadInt(const json& v, const Args& a, const EvalContext& ctx) {
  const BinaryShape s = ReadShape("read_int", a, 1, ctx);
  if (!v.is_string()) Refuse("read_int", a, "value " + Quoted(Text(v)) + " is not bytes");
  const uint64_t off = BinaryIntArg("read_int", a, 0, 0, ctx);
  const std::string& bytes = v.get_ref<const std::string&>();
  if (off + s.width > bytes.size()) {
    Refuse("read_int", a,
           "bytes " + std::to_string(off) + ".." + std::to_string(off + s.width - 1) + " lie past the end of the " +
               std::to_string(bytes.size()) + "-byte value");
  }
  uint64_t u = 0;
  for (uint64_t i = 0; i < s.width; ++i) {
    // Little-endian input is walked from its last byte to its first, so the same shift serves both
    // orders. The bytes 01 02 give 513 as little and 258 as big.
    const uint64_t idx = s.little ? off + s.width - 1 - i : off + i;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and
    // overwrite the bits gathered so far.
    u = (u << 8) | static_cast<unsigned char>(bytes[idx]);
  }
  if (!s.is_signed) return json(u);
  // Extends the sign by setting every bit above the width: the single byte FF is 255, its bit 7 is
  // set, and the result is -1. Eight bytes fill the value already, and shifting by 64 would be
  // undefined.
  if (s.width < 8 && (u >> (8 * s.width - 1)) & 1u) u |= ~uint64_t(0) << (8 * s.width);
  return json(static_cast<int64_t>(u));
}

// The integer pack_int writes: a whole float in range, or the value's
// trimmed text read whole as a decimal integer in range.
uint64_t PackedValue(const json& v, const Args& a, const BinaryShape& s) {
  // Returns the two's complement bits, of which PackInt keeps the lowest width bytes. Floats are
  // judged by value, everything else by its text, so integers beyond the 53 bits a double holds
  // exactly keep all their digits.
  const unsigned bits = static_cast<unsigned>(8 * s.width);
  const std::string t = TrimText(Text(v));
  const std::string range = "value " + Quoted(t) + " does not fit " + std::to_string(s.width) + " " +
                            (s.is_signed ? "signed" : "unsigned") + " byte" + (s.width > 1 ? "s" : "");
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bounds are powers of two and thus exact as doubles even at 64 bits, which is why the
    // upper one is exclusive. Two signed bytes accept from -32768 up to, but not including, 32768.
    const double hi = std::ldexp(1.0, static_cast<int>(s.is_signed ? bits - 1 : bits));
    const double lo = s.is_signed ? -hi : 0.0;
    if (!std::isfinite(d) || d != std::trunc(d)) Refuse("pack_int", a, "value " + Quoted(t) + " is not an integer");
    if (d < lo || d >= hi) Refuse("pack_int", a, range);
    // Signed values pass through int64_t first, because converting a negative double straight to
    // an unsigned type is undefined.
    return s.is_signed ? static_cast<uint64_t>(static_cast<int64_t>(d)) : static_cast<uint64_t>(d);
  }
  const size_t digits = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
  // Allows one sign followed by digits only. An empty text or a lone sign is refused by its
  // length, and the digit test stops "12abc", of which stoll would read just the 12.
  if (t.size() <= digits || t.find_first_not_of("0123456789", digits) != std::string::npos)
    Refuse("pack_int", a, "value " + Quoted(t) + " is not an integer");
  // stoull accepts a minus sign and wraps the value around, so "-1" would turn into the largest
  // 64-bit number. It has to be refused before the call.
  if (!s.is_signed && t[0] == '-') Refuse("pack_int", a, range);
  // The Refuse calls inside this block are not caught below: FilterError derives from
  // runtime_error, whereas out_of_range is a logic_error.
  try {
    if (!s.is_signed) {
      const unsigned long long x = std::stoull(t);
      // At 64 bits the shift would be undefined and stoull already throws for anything larger. For
      // one byte the limit is 255.
      if (bits < 64 && x > (uint64_t(1) << bits) - 1) Refuse("pack_int", a, range);
      return x;
    }
    const long long x = std::stoll(t);
    // For two bytes the limit is 32768, which accepts -32768 to 32767. At 64 bits the 0 is not
    // used, since stoll itself enforces the range.
    const long long lim = bits < 64 ? static_cast<long long>(uint64_t(1) << (bits - 1)) : 0;
    if (bits < 64 && (x < -lim || x >= lim)) Refuse("pack_int", a, range);
    return static_cast<uint64_t>(x);
  } catch (const std::out_of_range&) {
    Refuse("pack_int", a, range);  // past even 64 bits
  }
}

// Gives hex text, not the bytes themselves, while read_int expects bytes; the output of one is
// therefore not direct input for the other.
json PackInt(const json& v, const Args& a, const EvalContext& ctx) {
  const BinaryShape s = ReadShape("pack_int", a, 0, ctx);
  const uint64_t u = PackedValue(v, a, s);
  std::string out(static_cast<size_t>(s.width), '\0');
  for (uint64_t i = 0; i < s.width; ++i) {
    const char b = static_cast<char>((u >> (8 * i)) & 0xFF);
    // Byte i counts from the least significant one, so it goes to position i for little and to the
    // mirrored position for big. 258 in two bytes is 02 01 as little and 01 02 as big.
    out[s.little ? i : s.width - 1 - i] = b;
  }
  return json(BytesToHex(out));
}

// ---- stock state ----

json FvDetails(const json& v, const EvalContext& ctx) {
  // Boxes carried by the value itself win. Failing that, they are looked up in the enclosing
  // object under the current key, and without a parent the result is an empty array, so callers
  // get a list to test.
  if (v.is_object()) {
    auto it = v.find("detail__info");
    if (it != v.end() && it->is_array()) return *it;
  }
  if (ctx.parent != nullptr) return fernovask::Details(*ctx.parent, ctx.key);
  return json::array();
}

// Brings a legacy value into the shape of a slot object, so rules can treat both forms alike. An
// object is returned as it is, without adding any fields. For other values the state comes from
// the value, and the boxes and coverage come from members of the parent object.
json FvSlot(const json& v, const EvalContext& ctx) {
  if (v.is_object()) return v;
  const json details = FvDetails(v, ctx);
  json slot = fernovask::Slot(fernovask::LegacyState(v), json(), -1);
  slot["detail__info"] = details;
  // The first box decides whether the list counts as real detections; only then does its length
  // become the slot's count.
  if (details.is_array() && !details.empty() && fernovask::ValidBox(details[0])) {
    slot["count"] = static_cast<uint64_t>(details.size());
  }
  if (ctx.parent != nullptr && ctx.parent->is_object()) {
    // The legacy form keeps coverage beside the slot under a suffixed key: slot "A1" has
    // "A1__occupancy". Without that member, the coverage that Slot was given (null) is left alone.
    auto it = ctx.parent->find(ctx.key + "__occupancy");
    if (it != ctx.parent->end()) slot["coverage_percent"] = *it;
  }
  return slot;
}

// Keeps results as JSON floats even when they are whole. The int and num filters are the ones that
// turn a whole result into a JSON integer.
json Arith(double r) { return json(r); }

// min/max: the extreme numeric element of an array (0 when none has a
// number), else the value against the argument.
json Extreme(const json& v, const Args& a, const EvalContext& c, bool greatest) {
  // Elements that are not numeric are skipped, not counted as 0. The flag is needed because 0 is
  // no usable starting value: the greatest of -5 and -3 is -3, which would never beat 0.
  if (v.is_array()) {
    bool any = false;
    double best = 0;
    for (const auto& e : v) {
      double x = 0;
      if (!ToNumber(e, x)) continue;
      if (!any || (greatest ? x > best : x < best)) best = x;
      any = true;
    }
    return Arith(any ? best : 0.0);
  }
  // A missing argument is 0, so max without one raises negative values to 0, and min lowers
  // positive ones to 0.
  const double other = ArgNumber(a, 0, 0, c);
  return Arith(greatest ? std::max(X(v), other) : std::min(X(v), other));
}

// The table is built on the first call and is constant afterwards; C++ guarantees that a
// function's static is initialised once, even with several threads. Keys have to be lower case,
// because EvalExpression lower-cases names before the lookup. An entry that names its context
// parameter can resolve sources in its arguments; the others see them only as written.
const std::unordered_map<std::string, Filter>& Filters() {
  using C = const EvalContext&;
  static const std::unordered_map<std::string, Filter> table = {
        // defaults, conversions and choices
        {"default",
         [](const json& v, const Args& a, C) {
             // Joins the arguments again with the colons at which the expression was split, so
             // "default:12:30" yields "12:30".
             std::string fb;
             for (size_t i = 0; i < a.size(); ++i) fb += (i ? ":" : "") + a[i];
             if (v.is_null()) return json(fb);
             // An empty string is replaced just like null, while 0, false and empty arrays are
             // values and stay.
             if (v.is_string()) return v.get_ref<const std::string&>().empty() ? json(fb) : v;
             return v;
         }},
        {"str", [](const json& v, const Args&, C) { return json(Text(v)); }},
        {"json", [](const json& v, const Args&, C) { return json(v.is_null() ? "null" : SafeDump(v, -1)); }},
        {"json_escape",
         [](const json& v, const Args&, C) {
             // Dumps the text as a JSON string and strips the outer quotes, so the result can be
             // placed between quotes that the template already has.
             const std::string q = SafeDump(json(Text(v)), -1);
             return json(q.size() >= 2 ? q.substr(1, q.size() - 2) : std::string());
         }},
        {"num",
         [](const json& v, const Args&, C) {
             double x = 0;
             if (!ToNumber(v, x)) return json(0);
             // Below 1e15 a double holds every whole number exactly, so the conversion to an
             // integer loses nothing: 3.0 becomes 3, and 2.5 stays a float. A value that is no
             // number has already become the integer 0.
             if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e15) return json(static_cast<int64_t>(x));
             return json(x);
         }},
        {"bool",
         [](const json& v, const Args& a, C) {
             const bool t = Truth(v);
             if (a.empty()) return json(t);
             // Without arguments the result is a JSON boolean; with them it is one of the texts,
             // and "bool:1" gives "1" or "0".
             return json(t ? a[0] : (a.size() > 1 ? a[1] : std::string("0")));
         }},
        {"if_empty", [](const json& v, const Args& a, C) { return json(IsEmptyValue(v) ? Arg(a, 0) : Arg(a, 1)); }},
        {"if_not_empty", [](const json& v, const Args& a, C) { return json(!IsEmptyValue(v) ? Arg(a, 0) : Arg(a, 1)); }},
        {"if_eq", [](const json& v, const Args& a, C) { return Compare(v, a, [](int c) { return c == 0; }); }},
        {"if_ne", [](const json& v, const Args& a, C) { return Compare(v, a, [](int c) { return c != 0; }); }},
        {"if_gt", [](const json& v, const Args& a, C) { return Compare(v, a, [](int c) { return c > 0; }); }},
        {"if_ge", [](const json& v, const Args& a, C) { return Compare(v, a, [](int c) { return c >= 0; }); }},
        {"if_lt", [](const json& v, const Args& a, C) { return Compare(v, a, [](int c) { return c < 0; }); }},
        {"if_le", [](const json& v, const Args& a, C) { return Compare(v, a, [](int c) { return c <= 0; }); }},
        {"map",
         [](const json& v, const Args& a, C) {
             // Argument 0 holds pairs like "0=empty;1=full;*=other": the value 1 gives "full" and
             // 7 gives "other". The first matching key wins. Without a match or a "*" entry, the
             // value's own text comes back.
             const std::string t = Text(v);
             bool has_fb = false;
             std::string fb;
             for (const auto& entry : SplitChar(Arg(a, 0), ';')) {
                 // Splits at the first '=' only, so the result may contain more of them. Entries
                 // without one are ignored.
                 const size_t eq = entry.find('=');
                 if (eq == std::string::npos) continue;
                 const std::string k = TrimText(entry.substr(0, eq));
                 const std::string r = TrimText(entry.substr(eq + 1));
                 // The fallback is only remembered here, so a "*" entry may stand before the exact
                 // ones without hiding them.
                 if (k == "*") {
                     has_fb = true;
                     fb = r;
                 } else if (k == t) {
                     return json(r);
                 }
             }
             return json(has_fb ? fb : t);
         }},
        // arithmetic
        {"int",
         [](const json& v, const Args&, C) {
             // Cuts toward zero, so -2.7 gives -2. The negated test below also catches NaN and
             // infinities, which like values too large for int64_t are kept as floats.
             const double t = std::trunc(X(v));
             if (!(std::fabs(t) < 9.2e18)) return json(t);
             return json(static_cast<int64_t>(t));
         }},
        {"round",
         [](const json& v, const Args& a, C) {
             // Scales, rounds and scales back; halves go away from zero, so 2.5 gives 3 and -2.5
             // gives -3. Negative digits round to the left of the decimal point: 1234 with -2
             // gives 1200.
             const double p = std::pow(10.0, IntArg(a, 0, 0));
             return Arith(std::round(X(v) * p) / p);
         }},
        {"fixed",
         [](const json& v, const Args& a, C) {
             // Returns text with exactly the asked number of decimals: 3.14159 with 2 gives
             // "3.14". Rounding happens before printing so that halves go away from zero; 2.5 with
             // 0 digits prints 3, where printf alone would usually print 2.
             const int32_t d = IntArg(a, 0, 0);
             const double p = std::pow(10.0, d);
             const double r = std::round(X(v) * p) / p;
             // With at most 100 decimals the text fits the buffer: the largest double has 309
             // digits before the point, plus a sign and the point itself. A negative count rounds
             // to tens or hundreds and prints no decimals.
             const int prec = d < 0 ? 0 : (d > 100 ? 100 : d);
             char buf[512];
             std::snprintf(buf, sizeof(buf), "%.*f", prec, r);
             return json(std::string(buf));
         }},
        {"mul", [](const json& v, const Args& a, C c) { return Arith(X(v) * ArgNumber(a, 0, 1, c)); }},
        {"div",
         [](const json& v, const Args& a, C c) {
             const double d = ArgNumber(a, 0, 1, c);
             // Dividing by zero gives 0, so no infinity, which JSON cannot express, reaches the
             // output.
             return Arith(d == 0 ? 0.0 : X(v) / d);
         }},
        {"add", [](const json& v, const Args& a, C c) { return Arith(X(v) + ArgNumber(a, 0, 0, c)); }},
        {"sub", [](const json& v, const Args& a, C c) { return Arith(X(v) - ArgNumber(a, 0, 0, c)); }},
        {"abs", [](const json& v, const Args&, C) { return Arith(std::fabs(X(v))); }},
        {"neg", [](const json& v, const Args&, C) { return Arith(-X(v)); }},
        {"neg180",
         [](const json& v, const Args&, C) {
             // Shifts only angles above zero, so a range of -180 to 180 ends up as -180 to 0: 90
             // becomes -90, 180 becomes 0, and 0 stays.
             const double x = X(v);
             return Arith(x > 0 ? x - 180 : x);
         }},
        {"floor", [](const json& v, const Args&, C) { return Arith(std::floor(X(v))); }},
        {"ceil", [](const json& v, const Args&, C) { return Arith(std::ceil(X(v))); }},
        {"mod",
         [](const json& v, const Args& a, C c) {
             const double d = ArgNumber(a, 0, 1, c);
             // fmod keeps the sign of the value, so -7 with 3 gives -1; the wrap filters below
             // correct for that. A zero divisor gives 0 instead of NaN.
             return Arith(d == 0 ? 0.0 : std::fmod(X(v), d));
         }},
        {"pow", [](const json& v, const Args& a, C c) { return Arith(std::pow(X(v), ArgNumber(a, 0, 2, c))); }},
        {"sqrt",
         [](const json& v, const Args&, C) {
             const double x = X(v);
             // The root of a negative number would be NaN, so it is replaced by 0.
             return Arith(x < 0 ? 0.0 : std::sqrt(x));
         }},
        {"sign",
         [](const json& v, const Args&, C) {
             const double x = X(v);
             return json(x > 0 ? 1 : (x < 0 ? -1 : 0));
         }},
        {"clamp",
         [](const json& v, const Args& a, C c) {
             // Missing bounds are 0 and reversed ones are swapped. "clamp:5" therefore means 0 to
             // 5 and turns 7 into 5, and "clamp:10:0" equals "clamp:0:10".
             double lo = ArgNumber(a, 0, 0, c), hi = ArgNumber(a, 1, 0, c);
             if (lo > hi) std::swap(lo, hi);
             const double x = X(v);
             return Arith(x <= lo ? lo : (x >= hi ? hi : x));
         }},
        {"min", [](const json& v, const Args& a, C c) { return Extreme(v, a, c, false); }},
        {"max", [](const json& v, const Args& a, C c) { return Extreme(v, a, c, true); }},
        {"wrap180",
         [](const json& v, const Args&, C) {
             // Moves an angle into -180 up to, but not including, 180. For 190, 370 leaves 10 and
             // gives -170; for -190, -10 is first raised to 350 and gives 170. Exactly 180 comes
             // out as -180.
             double r = std::fmod(X(v) + 180.0, 360.0);
             if (r < 0) r += 360.0;
             return Arith(r - 180.0);
         }},
        {"wrap360",
         [](const json& v, const Args&, C) {
             // Gives 0 up to, but not including, 360; the correction below is for negative input,
             // where -90 becomes 270.
             double r = std::fmod(X(v), 360.0);
             if (r < 0) r += 360.0;
             return Arith(r);
         }},
        {"pos180",
         [](const json& v, const Args&, C) {
             // Treats directions half a turn apart as equal: -30 becomes 150, 190 becomes 10 and
             // 180 becomes 0.
             double r = std::fmod(X(v), 180.0);
             if (r < 0) r += 180.0;
             return Arith(r);
         }},
        {"deg",
         [](const json& v, const Args&, C) {
             // Unlike the arithmetic filters, deg and rad give null for a value that is no number,
             // so a missing angle is not mistaken for 0.
             double x = 0;
             return ToNumber(v, x) ? Arith(x * 180.0 / kPi) : json();
         }},
        {"rad",
         [](const json& v, const Args&, C) {
             double x = 0;
             return ToNumber(v, x) ? Arith(x * kPi / 180.0) : json();
         }},
        // pose matrix
        {"tx", [](const json& v, const Args&, C) { double e; return PoseAt(v, 12, e) ? json(e) : json(); }},
        {"ty", [](const json& v, const Args&, C) { double e; return PoseAt(v, 13, e) ? json(e) : json(); }},
        {"tz", [](const json& v, const Args&, C) { double e; return PoseAt(v, 14, e) ? json(e) : json(); }},
        {"yaw_deg",
         [](const json& v, const Args&, C) {
             // The direction of the matrix's first column in the x-y plane, from -180 to 180
             // degrees. It is the same angle that sync_neg180 tests in PitchOrRoll.
             double e0 = 0, e1 = 0;
             if (!PoseAt(v, 0, e0) || !PoseAt(v, 1, e1)) return json();
             return json(std::atan2(e1, e0) * 180.0 / kPi);
         }},
        {"pitch_deg", [](const json& v, const Args& a, C) { return PitchOrRoll(v, a, true); }},
        {"roll_deg", [](const json& v, const Args& a, C) { return PitchOrRoll(v, a, false); }},
        // arrays, objects and picking
        {"count",
         [](const json& v, const Args&, C) {
             // Null counts 0, containers count their elements, text counts its bytes, and any
             // other single value counts 1.
             if (v.is_null()) return json(0);
             if (v.is_object() || v.is_array()) return json(static_cast<int64_t>(v.size()));
             if (v.is_string()) return json(static_cast<int64_t>(v.get_ref<const std::string&>().size()));
             return json(1);
         }},
        {"first", [](const json& v, const Args&, C) { return v.is_array() && !v.empty() ? v.front() : json(); }},
        {"last", [](const json& v, const Args&, C) { return v.is_array() && !v.empty() ? v.back() : json(); }},
        {"at",
         [](const json& v, const Args& a, C) {
             if (!v.is_array() || v.empty()) return json();
             // Held in 64 bits for adding the size; -1 picks the last element, and anything still
             // outside the array gives null.
             int64_t i = IntArg(a, 0, 0);
             const int64_t n = static_cast<int64_t>(v.size());
             if (i < 0) i += n;
             return i < 0 || i >= n ? json() : v[static_cast<size_t>(i)];
         }},
        {"join",
         [](const json& v, const Args& a, C) {
             if (!v.is_array()) return json(Text(v));
             const std::string sep = a.empty() ? std::string(",") : a[0];
             std::string out;
             for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : std::string()) + Text(v[i]);
             return json(out);
         }},
        {"get",
         [](const json& v, const Args& a, C c) {
             if (a.empty()) return json();
             // The argument is tried as a source first, so "get:key" looks up the value of the
             // current key, not a member called key. Quoting it, as in get:'key', forces the
             // literal name. Text that resolves to null is used as the name itself.
             const json k = ResolveSource(a[0], c);
             const std::string key = k.is_null() ? a[0] : Text(k);
             if (v.is_object()) {
                 auto it = v.find(key);
                 return it == v.end() ? json() : *it;
             }
             if (v.is_array()) {
                 try {
                     const int i = std::stoi(key);
                     // Negative indexes give null here; the at filter is the one that counts from
                     // the end.
                     if (i < 0 || static_cast<size_t>(i) >= v.size()) return json();
                     return v[static_cast<size_t>(i)];
                 } catch (...) {
                     return json();
                 }
             }
             return json();
         }},
        {"sum",
         [](const json& v, const Args&, C) {
             double s = 0;
             if (v.is_array()) {
                 for (const auto& e : v) {
                     double x = 0;
                     // Elements that are not numeric are left out, and a value that is no array
                     // sums to 0.
                     if (ToNumber(e, x)) s += x;
                 }
             }
             return Arith(s);
         }},
        {"keys",
         [](const json& v, const Args&, C) {
             json out = json::array();
             if (v.is_object()) {
                 // Follows the object's own iteration order, as the values filter does, so
                 // position i in both results belongs to the same member.
                 for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
             }
             return out;
         }},
        {"values",
         [](const json& v, const Args&, C) {
             json out = json::array();
             if (v.is_object()) {
                 for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.value());
             }
             return out;
         }},
        {"slice",
         [](const json& v, const Args& a, C) {
             // Takes a start and a length, not an end: slice:1:2 on four elements gives the second
             // and third. Without a length it runs to the end. Text is cut by Substr under the
             // same rules, and other kinds of value give null.
             const int32_t start = IntArg(a, 0, 0), len = IntArg(a, 1, -1);
             if (v.is_string()) return json(Substr(v.get_ref<const std::string&>(), start, len));
             if (!v.is_array()) return json();
             const int64_t n = static_cast<int64_t>(v.size());
             int64_t b = start;
             if (b < 0) b += n;
             if (b < 0) b = 0;
             // b + len is computed in 64 bits, so a large length cannot overflow before min limits
             // it. A start past the end leaves the loop without a pass and gives an empty array.
             const int64_t e = len < 0 ? n : std::min<int64_t>(n, b + len);
             json out = json::array();
             for (int64_t i = b; i < e; ++i) out.push_back(v[static_cast<size_t>(i)]);
             return out;
         }},
        {"reverse",
         [](const json& v, const Args&, C) {
             if (v.is_string()) {
                 // Text is reversed byte by byte. Values that are neither text nor array come back
                 // unchanged.
                 std::string s = v.get<std::string>();
                 return json(std::string(s.rbegin(), s.rend()));
             }
             if (v.is_array()) {
                 json out = json::array();
                 for (auto it = v.rbegin(); it != v.rend(); ++it) out.push_back(*it);
                 return out;
             }
             return v;
         }},
        // text
        {"upper",
         [](const json& v, const Args&, C) {
             std::string s = Text(v);
             for (char& ch : s) {
                 // Changes ASCII letters only, whatever the locale, and leaves all other bytes as
                 // they are.
                 if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
             }
             return json(s);
         }},
        {"lower", [](const json& v, const Args&, C) { return json(LowerText(Text(v))); }},
        {"trim", [](const json& v, const Args&, C) { return json(TrimText(Text(v))); }},
        {"pad", [](const json& v, const Args& a, C) { return json(Pad(Text(v), a, '0', true)); }},
        {"padl", [](const json& v, const Args& a, C) { return json(Pad(Text(v), a, '0', true)); }},
        {"padr", [](const json& v, const Args& a, C) { return json(Pad(Text(v), a, ' ', false)); }},
        {"substr",
         [](const json& v, const Args& a, C) { return json(Substr(Text(v), IntArg(a, 0, 0), IntArg(a, 1, -1))); }},
        {"replace",
         [](const json& v, const Args& a, C) {
             const std::string s = Text(v), from = Arg(a, 0), to = Arg(a, 1);
             // An empty search text is found at every position without moving pos on, so the loop
             // below would not end.
             if (from.empty()) return json(s);
             std::string out;
             size_t pos = 0;
             // Copies the stretch before each match and goes on after it in the source text.
             // Inserted text is not searched again, so a replacement may contain the search text.
             for (size_t p; (p = s.find(from, pos)) != std::string::npos; pos = p + from.size()) {
                 out.append(s, pos, p - pos);
                 out += to;
             }
             out.append(s, pos, std::string::npos);
             return json(out);
         }},
        {"left",
         [](const json& v, const Args& a, C) {
             const std::string s = Text(v);
             // A negative count is raised to 0 first, as the cast to size_t would make it huge; it
             // then gives empty text.
             const int32_t n = std::max(0, IntArg(a, 0, 0));
             return json(s.substr(0, std::min<size_t>(s.size(), static_cast<size_t>(n))));
         }},
        {"right",
         [](const json& v, const Args& a, C) {
             const std::string s = Text(v);
             const size_t n = static_cast<size_t>(std::max(0, IntArg(a, 0, 0)));
             // The size is compared first because s.size() - n would wrap around for a longer
             // count; the whole text is the answer then.
             return json(n >= s.size() ? s : s.substr(s.size() - n));
         }},
        {"split",
         [](const json& v, const Args& a, C) {
             const std::string s = Text(v);
             const std::string sep = a.empty() ? std::string(",") : a[0];
             std::vector<std::string> pieces;
             // As in replace, an empty separator would match without advancing, so the text is
             // returned as a single piece.
             if (sep.empty()) {
                 pieces.push_back(s);
             } else {
                 size_t pos = 0;
                 for (size_t p; (p = s.find(sep, pos)) != std::string::npos; pos = p + sep.size()) {
                     pieces.push_back(s.substr(pos, p - pos));
                 }
                 // The piece after the last separator is added even when empty, so there is at
                 // least one piece, and "a," gives "a" and "".
                 pieces.push_back(s.substr(pos));
             }
             // Without a second argument the result is the array of pieces. With one it is a
             // single piece, counted from the end when negative: "a,b,c" with index -1 gives "c",
             // and an index outside the list gives null.
             if (a.size() < 2) return json(pieces);
             int64_t i = IntArg(a, 1, 0);
             const int64_t n = static_cast<int64_t>(pieces.size());
             if (i < 0) i += n;
             return i < 0 || i >= n ? json() : json(pieces[static_cast<size_t>(i)]);
         }},
        {"startswith",
         [](const json& v, const Args& a, C) {
             const std::string s = Text(v), n = Arg(a, 0);
             // Empty search text gives false here and in the next two filters, whereas the
             // condition operators of the same names hold for it.
             return json(!n.empty() && s.compare(0, n.size(), n) == 0 && s.size() >= n.size());
         }},
        {"endswith",
         [](const json& v, const Args& a, C) {
             const std::string s = Text(v), n = Arg(a, 0);
             return json(!n.empty() && s.size() >= n.size() && s.compare(s.size() - n.size(), n.size(), n) == 0);
         }},
        {"contains",
         [](const json& v, const Args& a, C) {
             const std::string n = Arg(a, 0);
             return json(!n.empty() && Text(v).find(n) != std::string::npos);
         }},
        {"hex", [](const json& v, const Args&, C) { return json(BytesToHex(Text(v))); }},
        {"unhex", [](const json& v, const Args&, C) { return json(HexToBytes(Text(v))); }},
        // binary integers
        {"read_int", ReadInt},
        {"pack_int", PackInt},
        // stock state
        {"fv_state", [](const json& v, const Args&, C) { return json(fernovask::LegacyState(v)); }},
        {"fv_status",
         [](const json& v, const Args&, C) {
             const int s = fernovask::LegacyState(v);
             // Reduces the state to at most 1; 0 and negative states pass through unchanged.
             return json(s > 1 ? 1 : s);
         }},
        {"fv_details", [](const json& v, const Args&, C c) { return FvDetails(v, c); }},
        {"fv_detail", [](const json& v, const Args&, C c) { return fernovask::RepresentativeBox(FvDetails(v, c)); }},
        {"fv_slot", [](const json& v, const Args&, C c) { return FvSlot(v, c); }},
    };
  return table;
}

}  // namespace

size_t FilterCount() { return Filters().size(); }

// The value goes on unchanged when the name is not in the table, so the rest of the filter chain
// still runs. A FilterError thrown by a filter is not caught here or in EvalExpression and reaches
// whoever rendered the template.
json ApplyFilter(const json& value, const std::string& name, const Args& args, const EvalContext& ctx) {
  const auto& table = Filters();
  auto it = table.find(name);
  if (it == table.end()) return value;
  return it->second(value, args, ctx);
}

}  // namespace rule
}  // namespace result_dispatcher
