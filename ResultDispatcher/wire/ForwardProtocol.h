// The texts of the generic forwarder as pure functions: the push payload
// (raw, or the JSON envelope), the serve-mode command parsing and TCP
// command cutting, and the serve-mode replies that need no stored state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace result_dispatcher {
namespace forward {

// Trimmed of spaces, tabs, CR and LF, ASCII lower-cased.
std::string NormalizeChoice(const std::string& text);
// Local time "%Y-%m-%d %H:%M:%S".
std::string NowString();

// The parsed JSON value of a text when it is JSON of any kind, else the
// text as a JSON string.
nlohmann::json JsonOrString(const std::string& text);
// Compact serialisation; invalid UTF-8 in strings becomes U+FFFD instead of
// failing, so a result with stray bytes is still delivered.
std::string Dump(const nlohmann::json& value);

// wrap_mode "raw": the result itself; otherwise the envelope
// {"algo","command","data"[,"source"],"time"} with time = now.
std::string BuildPayload(const std::string& algo, const std::string& result, const std::string& source,
                         const std::string& command, const std::string& wrap_mode, const std::string& now);

// One serve-mode command: the command word and the request object (empty
// for a bare word). A JSON text ended by a NUL is read up to the NUL.
// Throws std::invalid_argument when "command" is not a string or the JSON
// nests too deep.
struct ServeCommand {
  std::string word;
  nlohmann::json request = nlohmann::json::object();
};
ServeCommand ParseServeCommand(const std::string& text);

// Members of a request object; absent gives the default, a member of another
// type throws std::invalid_argument.
std::string RequestString(const nlohmann::json& request, const char* key, const std::string& def);
// Numbers (fractions cut toward zero) and booleans as int32; values outside
// the int32 range throw as well.
int32_t RequestInt(const nlohmann::json& request, const char* key, int32_t def);
bool RequestBool(const nlohmann::json& request, const char* key, bool def);

// TCP: cuts the next command off buf: a whole JSON text ended by a NUL
// (the NULs after it consumed with it), a complete command, or the bytes
// before the delimiter. kCommand: *command holds it;
// kDropped: bytes consumed without a command (blank input, empty line);
// kWait: nothing complete yet. *consumed is set for the first two.
enum class CutResult { kCommand, kDropped, kWait };
CutResult CutServeCommand(const std::string& buf, size_t from, const std::string& delimiter,
                          const std::string& command_option, size_t* consumed, std::string* command);

// The same for one command after another off one buffer (which must outlive
// the cutter), so that a buffer of many commands costs time in proportion
// to its size: the end of its text and its next NUL are found once, not at
// every command.
class ServeCommandCutter {
 public:
  ServeCommandCutter(std::string_view buf, size_t from, const std::string& delimiter,
                     const std::string& command_option);
  // Cuts at pos(), as CutServeCommand does; pos() moves past what it took.
  CutResult Next(std::string* command);
  size_t pos() const { return pos_; }

 private:
  // The first NUL at or after at, npos when none.
  size_t NulFrom(size_t at);
  // Whether [at, end_) is one whole command: a command word or a JSON text.
  bool WholeRest(size_t at);

  std::string_view buf_;
  size_t pos_;
  std::string delimiter_;
  std::string command_option_;
  size_t end_;  // the buffer without its trailing blanks
  size_t nul_ = 0;
  bool nul_known_ = false;
};

// Fixed replies.
std::string InvalidRequestReply();  // {"code":1,"message":"invalid request"}
std::string UnknownCommandReply(const std::string& word);
std::string NoResultReply(const std::string& algo, const std::string& source);

}  // namespace forward
}  // namespace result_dispatcher
