// The numeric options of the built-in endpoints: default and allowed range
// of each, in one table. The configuration check refuses a value outside it
// before anything starts; docs/dispatcher.md shows the same table (a test
// holds the two together).
#pragma once

#include <string>
#include <vector>

#include "core/ResultDispatcherTypes.h"

namespace result_dispatcher {

struct NumericOption {
  const char* section;        // where the docs list it: "trigger persistent_tcp", "publisher modbus", ...
  const char* key;            // its name
  const char* alias;          // another name of the same option, or nullptr
  bool integer;               // a whole number, else any finite number
  double min, max;            // allowed range, both ends included
  const char* default_text;   // the default as the docs give it
  const char* only_type;      // the one type of its section it belongs to, or nullptr: all of them
};

const std::vector<NumericOption>& NumericOptions();

// The one form of a refused number: "<entry>: <key> is "<as written>",
// <why> (allowed <range>)"; without "<entry>: " when entry is empty.
std::string NumberRefusal(const std::string& entry, const std::string& key, const std::string& written,
                          const char* why, const std::string& range);

// How a configuration number was given: as text (an option's value), or
// as the literal of a JSON number.
enum class NumberSource { text, json_number };

// The one reading of every number of a configuration, options and entry
// keys alike. Text of a whole-number option is decimal digits ("-" before a
// negative value); other text and every JSON literal have the form of a
// JSON number, and wholeness is judged on the digits as written
// (1.0000000000000001 is not whole, 1e3 is). nullptr with value set, or why
// it is refused: "not decimal digits", "not a number", "not a whole number",
// "out of range".
const char* ReadConfigNumber(const std::string& written, NumberSource source, bool integer, double min, double max,
                             double& value);

// A JSON number's literal as the decimal text of its whole value ("1e3" ->
// "1000", "-0" -> "0"); false when it has a fraction or over 18 digits.
bool WholeNumberText(const std::string& literal, std::string& digits);

// The option key (or its alias) of an entry of section and type checked:
// false with the refusal above. Absent options pass. value_out (optional)
// receives the value read; written (optional) holds what each key written
// in JSON other than text was written as (a number's literal, true, null,
// [5]), which is judged and quoted instead of the text kept: a JSON value
// that is not a number is refused for its type ("a JSON boolean, not a
// number").
bool CheckNumericOption(const NumericOption& option, const OptionMap& options, const std::string& entry,
                        std::string& error, double* value_out = nullptr, const OptionMap* written = nullptr);

// Every option of section (and type) in options checked.
bool CheckNumericOptions(const std::string& section, const std::string& type, const OptionMap& options,
                         const std::string& entry, std::string& error, const OptionMap* written = nullptr);

// The table's row of section and key; nullptr when there is none.
const NumericOption* FindNumericOption(const std::string& section, const std::string& key);

// "1..65535", "-10..-0.001": a range as the docs and the messages write it.
std::string RangeText(const NumericOption& option);

}  // namespace result_dispatcher
