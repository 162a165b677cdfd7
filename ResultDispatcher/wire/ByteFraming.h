// Byte framing of rule-defined wire protocols: cutting received bytes into
// frames, wrapping payloads for sending, byte literals and hex text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/RuleLint.h"
#include "rules/RuleModel.h"

namespace result_dispatcher {
namespace rule {

FrameIn ParseFrameIn(const nlohmann::json& value, const std::string& path, const Diag& diag);
FrameOut ParseFrameOut(const nlohmann::json& value, const std::string& path, const Diag& diag);

// The kind of a framing mode text ("raw" and "packet" are whole packets;
// unknown texts cut lines), and the one builder that sets both.
FrameKind FrameKindOf(const std::string& mode);
void SetFrameMode(FrameIn& rule, const std::string& mode);

// Where an unfinished cut of one buffer stopped, so that the next cut of the
// same bytes (with more appended) goes on from there and every byte is looked
// at once however the bytes arrive. Offsets count from the buffer's start;
// Shift them when a prefix is erased, Reset them when the bytes change
// otherwise.
struct FrameScan {
  size_t searched = 0;     // delimiter: bytes before it hold no delimiter start
  size_t json_begin = 0;   // json: the document start the scan below belongs to
  size_t json_at = 0;      // json: next byte to look at (0: no scan kept)
  bool json_in_string = false;
  std::string json_open;   // json: brackets still open, innermost last
  void Reset() { *this = FrameScan(); }
  void Shift(size_t erased);
};

// Scans the JSON document (object or array) whose first byte is at start by
// bracket balance, brackets inside strings not counting, going on from where
// scan stopped on the same document: kClosed with *end just past the bracket
// that closes it, kBroken at a closing bracket that does not match (the scan
// is reset; *end just past that bracket), or kOpen when every byte of buffer
// was looked at.
enum class JsonScan { kOpen, kClosed, kBroken };
JsonScan ScanJsonDocument(std::string_view buffer, size_t start, FrameScan& scan, size_t* end);

// Cuts the next frame at pos, moving pos past what it consumed (also past
// bytes dropped as oversize or malformed); false when no frame is complete.
// The buffer itself is not changed, so a run of frames costs one pass. scan
// (optional) carries an unfinished search over to the next call on the same
// buffer.
bool CutFrame(std::string_view buffer, size_t& pos, const FrameIn& rule, std::string& frame,
              FrameScan* scan = nullptr);
// Cuts the next frame from the front of buffer; false when none is complete
// (or the buffered bytes were dropped as oversize or malformed).
bool PopFrameFromBuffer(std::string& buffer, const FrameIn& rule, std::string& frame);
// Cuts every complete frame, appends them to frames and deletes the consumed
// prefix once; returns the number of frames cut.
size_t PopFrames(std::string& buffer, const FrameIn& rule, std::vector<std::string>& frames);

// What is left of a frame refused as too large, to be dropped as it
// arrives: up to and including the next delimiter, up to the bracket that
// closes its document, or everything from now on (a length header declared
// more than the limit: where the next frame starts is unknown).
struct FrameRefusal {
  enum class Until { kNothing, kDelimiter, kJsonClose, kEverything };
  Until until = Until::kNothing;
  bool refused = false;  // set by a cut that refused a frame
  uint64_t seen = 0;     // its bytes known then (kEverything: the length the header declared)
  uint64_t depth = 0;    // kJsonClose: brackets still open
  bool in_string = false;
  bool escaped = false;  // in_string: the last byte dropped was an escaping backslash
  std::string excerpt;   // the refused frame's first bytes (FramePassed::kExcerpt and one more)
};

// Broken documents a json-mode reader passed over: how many so far, and the
// first bytes of the last one (kExcerpt of them, and one more when it was
// longer).
struct FramePassed {
  static constexpr size_t kExcerpt = 64;
  uint64_t count = 0;
  std::string last;
};

// The receiving side of one connection: appended bytes cut into frames as
// PopFrameFromBuffer cuts them with the reader's rule, each byte looked at
// once and cut bytes dropped in bulk. Unlike the one-buffer cut, a frame
// refused as too large is dropped to its end, also when its end arrives
// later, and cutting goes on with the next frame; in json mode bytes that
// cannot start a document, and a broken document up to the bracket that
// breaks it, are passed over. The frames handed out do not depend on how
// the bytes were split into pieces. A length header declaring more than the
// limit leaves the reader desynchronised: it takes nothing more, and the
// connection should be closed.
class FrameReader {
 public:
  explicit FrameReader(FrameIn rule);
  void Append(const char* data, size_t n);
  // The next frame; false when none is complete (or bytes were dropped).
  bool Pop(std::string& frame);
  // Bytes appended and not yet cut or dropped.
  size_t Pending() const { return bytes_.size() - begin_; }
  const FrameIn& Rule() const { return rule_; }
  // Frames refused as too large so far, and the bytes of the last one known
  // (more than Limit()): when it was refused, and in json mode also those
  // dropped since, up to its closing bracket.
  uint64_t Refused() const { return refused_; }
  uint64_t RefusedSize() const { return refused_size_; }
  // The first bytes of the last frame refused (FramePassed::kExcerpt and one
  // more when it was longer).
  const std::string& RefusedExcerpt() const { return refused_excerpt_; }
  // Bytes appended and not yet cut or dropped, when they are not the rest of
  // a refused frame being dropped: a frame still unfinished (or not yet cut)
  // that a close would lose.
  std::string_view Held() const {
    if (refusal_.until != FrameRefusal::Until::kNothing) return std::string_view();
    return std::string_view(bytes_).substr(begin_);
  }
  // A length header declared more than the limit (that length is given).
  bool Desynchronised() const { return refusal_.until == FrameRefusal::Until::kEverything; }
  uint64_t DeclaredLength() const { return refusal_.seen; }
  // Json mode: broken documents passed over so far, with the last one's start.
  const FramePassed& Passed() const { return passed_; }
  // The largest payload taken (max_bytes, or its default when 0).
  uint64_t Limit() const { return limit_; }
  // Drops every byte held, and what is left of a refused frame; the buffer
  // is kept.
  void Clear();
  // The buffer a large frame grew is kept while bytes keep coming, and given
  // back once nothing was appended for kQuietMs and nothing is held: the
  // owner calls this now and then with a clock in milliseconds.
  void ReleaseWhenQuiet(uint64_t now_ms);
  // Bytes the buffer holds room for.
  size_t Capacity() const { return bytes_.capacity(); }

  static constexpr uint64_t kQuietMs = 100;

 private:
  bool CutNext(std::string& frame);
  // Drops what is left of a refused frame from the held bytes; false while
  // its end has not arrived.
  bool DropRefused();
  void DropHeld();

  // A buffer up to this size is kept however quiet the connection.
  static constexpr size_t kKeptBytes = 65536;

  FrameIn rule_;
  std::string delimiter_;  // the delimiter's bytes, resolved once
  uint64_t limit_ = 0;
  std::string bytes_;
  size_t begin_ = 0;  // bytes before it are cut
  FrameScan scan_;
  FrameRefusal refusal_;
  uint64_t refused_ = 0;
  uint64_t refused_size_ = 0;
  std::string refused_excerpt_;
  FramePassed passed_;
  bool appended_ = false;     // bytes came since the last ReleaseWhenQuiet
  uint64_t quiet_since_ = 0;  // the clock when that call last saw none come
};

std::string EncodeFrame(const std::string& payload, const FrameOut& rule, bool* truncated = nullptr);

std::string DecodeBytesLiteral(const std::string& text);
std::string BytesToHex(const std::string& bytes);
std::string HexToBytes(const std::string& text);
std::vector<std::string> SplitChar(const std::string& text, char sep);

}  // namespace rule
}  // namespace result_dispatcher
