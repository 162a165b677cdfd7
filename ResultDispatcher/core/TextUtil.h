// The one copy of the small text readers every part of the dispatcher uses:
// trimming, ASCII case folding, yes/no words and leading integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace result_dispatcher {
namespace text {

// Spaces, tabs, CR and LF removed at both ends.
std::string TrimBlank(const std::string& s);
// Every byte for which isspace holds removed at both ends.
std::string TrimSpace(const std::string& s);
// ASCII letters lower-cased, other bytes kept.
std::string LowerAscii(std::string s);

// "1", "true", "yes", "on" (trimmed, any case) give true; "0", "false", "no",
// "off" give false; anything else leaves *out untouched and returns false.
bool ReadYesNo(const std::string& s, bool* out);

// A leading decimal integer as strtoll reads it (leading white space and a
// sign accepted, trailing characters ignored); false when no digit is found
// or the value does not fit.
bool LeadingInt64(const std::string& s, int64_t* out);
bool LeadingInt32(const std::string& s, int32_t* out);
// A leading decimal floating-point number as strtod reads it; false when no
// number starts the text or it is not finite.
bool LeadingDouble(const std::string& s, double* out);

// A log-safe preview of the first max bytes: CR, LF and TAB written as the
// two-character escapes, printable ASCII kept, every other byte as '?';
// "..." appended when the text was cut.
std::string PreviewPayload(const std::string& s, size_t max);

// Length of the well-formed UTF-8 sequence at s[i] (1..4), or 0 when the
// byte there does not start one (a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF, or a sequence cut short).
size_t Utf8SequenceAt(const std::string& s, size_t i);
// s with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD; *replaced (when given) tells whether any was.
std::string RepairUtf8(const std::string& s, bool* replaced = nullptr);

}  // namespace text
}  // namespace result_dispatcher
