#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "rules/RuleTrigger.h"
#include "tests/json_scan_reference.h"
#include "wire/ByteFraming.h"

using namespace result_dispatcher::rule;
using nlohmann::json;

namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

std::vector<std::string> PopAll(std::string& buf, const FrameIn& rule) {
  std::vector<std::string> frames;
  std::string f;
  for (int guard = 0; guard < 1000 && PopFrameFromBuffer(buf, rule, f); ++guard) frames.push_back(f);
  return frames;
}

FrameIn In(const json& j) {
  std::vector<std::string> errs;
  FrameIn f = ParseFrameIn(j, "trigger.framing", Diag{&errs, nullptr});
  EXPECT_TRUE(errs.empty()) << errs[0];
  return f;
}

}  // namespace

TEST(RuleFraming, DelimiterMode) {
  struct Case {
    const char* name;
    json rule;
    std::string buffer;
    std::vector<std::string> frames;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"default strips CR", json(nullptr), "a\r\nb\nc", {"a", "b"}, "c"},
      {"hex CRLF delimiter", json{{"delimiter", "hex:0D0A"}}, "x\r\n", {"x"}, ""},
      {"strip_cr off", json{{"strip_cr", false}}, "x\r\n", {"x\r"}, ""},
      {"empty frame between delimiters", json(nullptr), "\n\nz", {"", ""}, "z"},
      {"multi-byte STX/ETX style",
       json{{"delimiter", "\u0003"}},
       std::string("ab\x03"
                   "cd\x03",
                   6),
       {"ab", "cd"},
       ""},
      {"HEX upper prefix", json{{"delimiter", "HEX:7C"}}, "p|q|", {"p", "q"}, ""},
  };
  for (const auto& c : cases) {
    std::string buf = c.buffer;
    EXPECT_EQ(PopAll(buf, In(c.rule)), c.frames) << c.name;
    EXPECT_EQ(buf, c.rest) << c.name;
  }
}

TEST(RuleFraming, DelimiterOverLimitClearsBuffer) {
  FrameIn f = In(json{{"max_bytes", 8}});
  std::string buf(9, 'a');
  std::string frame;
  EXPECT_FALSE(PopFrameFromBuffer(buf, f, frame));
  EXPECT_TRUE(buf.empty());
  // within the limit the bytes wait for the delimiter
  buf.assign(8, 'a');
  EXPECT_FALSE(PopFrameFromBuffer(buf, f, frame));
  EXPECT_EQ(buf.size(), 8u);
  // the limit counts the payload, not the delimiter, also while part of a
  // longer delimiter is buffered
  buf += '\n';
  EXPECT_TRUE(PopFrameFromBuffer(buf, f, frame));
  EXPECT_EQ(frame, std::string(8, 'a'));
  FrameIn crlf = In(json{{"max_bytes", 8}, {"delimiter", "hex:0D0A"}, {"strip_cr", false}});
  buf = std::string(8, 'a') + "\r";
  EXPECT_FALSE(PopFrameFromBuffer(buf, crlf, frame));
  EXPECT_EQ(buf.size(), 9u);
  buf += "\n";
  EXPECT_TRUE(PopFrameFromBuffer(buf, crlf, frame));
  EXPECT_EQ(frame, std::string(8, 'a'));
  buf = std::string(9, 'a') + "\r\n";
  EXPECT_FALSE(PopFrameFromBuffer(buf, crlf, frame));
  EXPECT_TRUE(buf.empty());
}

TEST(RuleFraming, FixedLength) {
  FrameIn f = In(json{{"mode", "fixed_length"}, {"length", 4}});
  std::string buf = "0123456789";
  EXPECT_EQ(PopAll(buf, f), (std::vector<std::string>{"0123", "4567"}));
  EXPECT_EQ(buf, "89");
}

TEST(RuleFraming, LengthPrefix) {
  struct Case {
    const char* name;
    json rule;
    std::string buffer;
    std::vector<std::string> frames;
    size_t rest;
  };
  const std::vector<Case> cases = {
      {"big 2 bytes", {{"mode", "length_prefix"}, {"length_bytes", 2}}, B({0, 3, 0x41, 0x42, 0x43, 0x44}), {"ABC"}, 1},
      {"include header",
       {{"mode", "length_prefix"}, {"length_bytes", 2}, {"include_header", true}},
       B({0, 3, 0x41, 0x42, 0x43, 0x44}),
       {B({0, 3, 0x41, 0x42, 0x43})},
       1},
      {"little waits",
       {{"mode", "length_prefix"}, {"length_bytes", 2}, {"length_endian", "little"}},
       B({0, 3, 0x41, 0x42, 0x43, 0x44}),
       {},
       6},
      {"offset and header counted",
       {{"mode", "length_prefix"}, {"length_bytes", 1}, {"length_offset", 2}, {"length_includes_header", true}},
       B({0xAA, 0xBB, 5, 1, 2}),
       {B({1, 2})},
       0},
  };
  for (const auto& c : cases) {
    std::string buf = c.buffer;
    EXPECT_EQ(PopAll(buf, In(c.rule)), c.frames) << c.name;
    EXPECT_EQ(buf.size(), c.rest) << c.name;
  }
}

TEST(RuleFraming, LengthPrefixResyncAndLimit) {
  // a length below the header skips one byte per call
  FrameIn f = In({{"mode", "length_prefix"}, {"length_bytes", 1}, {"length_includes_header", true}});
  std::string buf = B({0, 0, 2, 'x'});
  std::string frame;
  EXPECT_FALSE(PopFrameFromBuffer(buf, f, frame));
  EXPECT_EQ(buf.size(), 3u);
  EXPECT_FALSE(PopFrameFromBuffer(buf, f, frame));
  EXPECT_EQ(buf.size(), 2u);
  EXPECT_TRUE(PopFrameFromBuffer(buf, f, frame));
  EXPECT_EQ(frame, "x");

  // little endian length of 768 over a limit of 100 drops the buffer
  FrameIn g = In({{"mode", "length_prefix"}, {"length_bytes", 2}, {"length_endian", "little"}, {"max_bytes", 100}});
  buf = B({0, 3, 0x41});
  EXPECT_FALSE(PopFrameFromBuffer(buf, g, frame));
  EXPECT_TRUE(buf.empty());
  // the limit counts the payload, not the header (nor the offset before it)
  FrameIn h = In({{"mode", "length_prefix"}, {"length_bytes", 2}, {"length_offset", 1}, {"max_bytes", 4}});
  buf = B({9, 0, 4}) + "abcd";
  EXPECT_TRUE(PopFrameFromBuffer(buf, h, frame));
  EXPECT_EQ(frame, "abcd");
  buf = B({9, 0, 5}) + "abcde";
  EXPECT_FALSE(PopFrameFromBuffer(buf, h, frame));
  EXPECT_TRUE(buf.empty());
  h.include_header = true;
  h.length_includes_header = true;
  buf = B({9, 0, 7}) + "abcd";
  EXPECT_TRUE(PopFrameFromBuffer(buf, h, frame));
  EXPECT_EQ(frame, B({9, 0, 7}) + "abcd");
}

TEST(RuleFraming, JsonMode) {
  FrameIn f = In({{"mode", "json"}});
  std::string buf = "  {\"a\":\"}\",\"b\":[1,{\"c\":2}]}[1,2]{\"x\"";
  EXPECT_EQ(PopAll(buf, f), (std::vector<std::string>{"{\"a\":\"}\",\"b\":[1,{\"c\":2}]}", "[1,2]"}));
  EXPECT_EQ(buf, "{\"x\"");

  std::string frame;
  std::string bad = "  hello{}";
  EXPECT_FALSE(PopFrameFromBuffer(bad, f, frame));
  EXPECT_TRUE(bad.empty());
  std::string mismatched = "{\"a\":1]";
  EXPECT_FALSE(PopFrameFromBuffer(mismatched, f, frame));
  EXPECT_TRUE(mismatched.empty());
  std::string escaped = "{\"q\":\"a\\\"}\"}";
  EXPECT_TRUE(PopFrameFromBuffer(escaped, f, frame));
  EXPECT_EQ(frame, "{\"q\":\"a\\\"}\"}");
  std::string blanks = " \r\n\t";
  EXPECT_FALSE(PopFrameFromBuffer(blanks, f, frame));
  EXPECT_TRUE(blanks.empty());
}

TEST(RuleFraming, JsonModeOverLimitDrops) {
  FrameIn f = In({{"mode", "json"}, {"max_bytes", 10}});
  std::string buf = "{\"abcdefghijkl\":1}";
  std::string frame;
  EXPECT_FALSE(PopFrameFromBuffer(buf, f, frame));
  EXPECT_TRUE(buf.empty());
}

TEST(RuleFraming, WholePacket) {
  FrameIn f = In({{"mode", "whole_packet"}, {"max_bytes", 16}});
  std::string frame;
  std::string buf = "abc\r\n";
  EXPECT_TRUE(PopFrameFromBuffer(buf, f, frame));
  EXPECT_EQ(frame, "abc\r\n");
  buf = "abc\r";
  EXPECT_TRUE(PopFrameFromBuffer(buf, f, frame));
  EXPECT_EQ(frame, "abc");
  buf = std::string(17, 'x');
  EXPECT_FALSE(PopFrameFromBuffer(buf, f, frame));
  EXPECT_TRUE(buf.empty());
  buf = "\r";
  EXPECT_FALSE(PopFrameFromBuffer(buf, f, frame));
}

TEST(RuleFraming, FrameArrivingInSmallSegments) {
  // every mode reassembles a frame delivered a few bytes at a time
  struct Case {
    json rule;
    std::string stream;
    std::vector<std::string> frames;
  };
  const std::string body(3000, 'k');
  std::string lp = B({0x0B, 0xB8}) + body;  // 3000 big endian
  const std::vector<Case> cases = {
      {{{"mode", "delimiter"}, {"delimiter", "hex:0D0A"}}, body + "\r\n" + "end\r\n", {body, "end"}},
      {{{"mode", "fixed_length"}, {"length", 1500}}, body, {body.substr(0, 1500), body.substr(1500)}},
      {{{"mode", "length_prefix"}, {"length_bytes", 2}}, lp, {body}},
      {{{"mode", "json"}}, "{\"k\":\"" + body + "\"}", {"{\"k\":\"" + body + "\"}"}},
  };
  for (const auto& c : cases) {
    FrameIn f = In(c.rule);
    std::string buf, frame;
    std::vector<std::string> got;
    for (size_t i = 0; i < c.stream.size(); i += 7) {
      buf.append(c.stream, i, 7);
      while (PopFrameFromBuffer(buf, f, frame)) got.push_back(frame);
    }
    EXPECT_EQ(got, c.frames) << c.rule.dump();
    EXPECT_TRUE(buf.empty());
  }
}

TEST(RuleFraming, EncodeFrame) {
  std::vector<std::string> errs;
  const Diag d{&errs, nullptr};
  bool trunc = true;
  EXPECT_EQ(EncodeFrame("abc", ParseFrameOut(nullptr, "f", d), &trunc), "abc");
  EXPECT_FALSE(trunc);
  EXPECT_EQ(EncodeFrame("abc", ParseFrameOut({{"prefix", "hex:02"}, {"suffix", "\u0003"}}, "f", d)),
            B({2, 'a', 'b', 'c', 3}));
  EXPECT_EQ(EncodeFrame("0102ff", ParseFrameOut({{"encoding", "HEX"}}, "f", d)), B({1, 2, 0xFF}));
  EXPECT_EQ(EncodeFrame("ab", ParseFrameOut({{"length_bytes", 2}}, "f", d)), B({0, 2, 'a', 'b'}));
  EXPECT_EQ(EncodeFrame("ab", ParseFrameOut({{"length_bytes", 2}, {"length_endian", "little"}}, "f", d)),
            B({2, 0, 'a', 'b'}));
  EXPECT_EQ(
      EncodeFrame(
          "ab", ParseFrameOut({{"prefix", "<"}, {"suffix", ">"}, {"length_bytes", 1}, {"length_includes_header", true}},
                              "f", d)),
      B({'<', 5, 'a', 'b', '>'}));
  const std::string big(300, 'z');
  std::string out = EncodeFrame(big, ParseFrameOut({{"length_bytes", 1}}, "f", d), &trunc);
  EXPECT_TRUE(trunc);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xFF);
  out = EncodeFrame(big, ParseFrameOut({{"length_bytes", 8}}, "f", d), &trunc);
  EXPECT_FALSE(trunc);
  EXPECT_EQ(out.substr(0, 8), B({0, 0, 0, 0, 0, 0, 1, 0x2C}));
  EXPECT_TRUE(errs.empty());
}

TEST(RuleFraming, LiteralsAndHex) {
  EXPECT_EQ(DecodeBytesLiteral("hex:0x41"), B({0x04}));
  EXPECT_EQ(DecodeBytesLiteral("HEX:41 42"), "AB");
  EXPECT_EQ(DecodeBytesLiteral("hex:"), "");
  EXPECT_EQ(DecodeBytesLiteral("hex"), "hex");
  EXPECT_EQ(BytesToHex(B({0x0A, 0xFF})), "0AFF");
  EXPECT_EQ(BytesToHex(""), "");
  EXPECT_EQ(HexToBytes("0a:ff-1"), B({0x0A, 0xFF}));
  EXPECT_EQ(HexToBytes("f"), "");
  EXPECT_EQ(SplitChar("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(SplitChar("", ','), (std::vector<std::string>{""}));
}

TEST(RuleFraming, ParseErrors) {
  struct Case {
    json in;
    bool frameIn;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"x", true, {"p: 必须是对象"}},
      {{{"mode", "Lines"}}, true, {"p.mode: 只能是 delimiter / fixed_length / length_prefix / whole_packet / json"}},
      {{{"delimiter", ""}}, true, {"p.delimiter: mode=delimiter 时不能为空"}},
      {{{"delimiter", "hex:G"}}, true, {"p.delimiter: \"hex:G\" 解码后是空串（hex: 后面要写偶数个十六进制字符）"}},
      {{{"mode", "fixed_length"}}, true, {"p.length: mode=fixed_length 时必须 > 0"}},
      {{{"mode", "length_prefix"}, {"length_bytes", 9}}, true, {"p.length_bytes: mode=length_prefix 时取值范围 1..8"}},
      {{{"mode", "fixed_length"}, {"length", 20}, {"max_bytes", 10}}, true, {"p.length: 固定帧长不能超过 max_bytes"}},
      {{{"length_endian", "middle"}, {"length_offset", -1}},
       true,
       {"p.length_endian: 只能是 big 或 little", "p.length_offset: 不能为负数"}},
      {{{"mode", "raw"}}, true, {"p.mode: 只能是 delimiter / fixed_length / length_prefix / whole_packet / json"}},
      {5, false, {"p: 必须是对象"}},
      {{{"encoding", "b64"}, {"length_bytes", -1}, {"prefix", "hex:z"}, {"suffix", "hex:1"}},
       false,
       {"p.encoding: 只能是 text 或 hex", "p.length_bytes: 取值范围 0..8（0=不加长度字段）",
        "p.prefix: \"hex:z\" 解码后是空串（hex: 后面要写偶数个十六进制字符）",
        "p.suffix: \"hex:1\" 解码后是空串（hex: 后面要写偶数个十六进制字符）"}},
      {{{"length_endian", "middle"}}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errs;
    if (c.frameIn)
      ParseFrameIn(c.in, "p", Diag{&errs, nullptr});
    else
      ParseFrameOut(c.in, "p", Diag{&errs, nullptr});
    EXPECT_EQ(errs, c.errors) << c.in.dump();
  }
  std::vector<std::string> errs;
  FrameIn f = ParseFrameIn({{"max_bytes", -5}, {"mode", "JSON"}}, "p", Diag{&errs, nullptr});
  EXPECT_EQ(f.max_bytes, 0u);
  EXPECT_EQ(f.mode, "json");
  EXPECT_TRUE(errs.empty());
}

TEST(RuleFraming, JsonModeStringsAndLimits) {
  FrameIn f = In({{"mode", "json"}});
  struct Case {
    std::string buffer;
    std::vector<std::string> frames;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {R"({"a":"x\\"}{"b":1})", {R"({"a":"x\\"})", R"({"b":1})"}, ""},  // escaped backslash ends before the quote
      {R"({"a":"\"\"\"]"})", {R"({"a":"\"\"\"]"})"}, ""},               // escaped quotes and a bracket in a string
      {R"({"a":"open)", {}, R"({"a":"open)"},                           // waits for the rest of the string
      {R"({"a":"x\)", {}, R"({"a":"x\)"},                               // a trailing backslash waits too
      {"[[],{}] [", {"[[],{}]"}, "["},
  };
  for (const auto& c : cases) {
    std::string buf = c.buffer;
    EXPECT_EQ(PopAll(buf, f), c.frames) << c.buffer;
    EXPECT_EQ(buf, c.rest) << c.buffer;
  }
  // a document closing exactly at the limit is delivered; one byte later is not
  FrameIn g = In({{"mode", "json"}, {"max_bytes", 7}});
  std::string frame;
  std::string buf = R"({"a":1}x)";
  EXPECT_TRUE(PopFrameFromBuffer(buf, g, frame));
  EXPECT_EQ(frame, R"({"a":1})");
  buf = R"({"a":12})";
  EXPECT_FALSE(PopFrameFromBuffer(buf, g, frame));
  EXPECT_TRUE(buf.empty());
  buf = R"({"a":"1)";  // still open at the limit but nothing beyond it yet: keep
  EXPECT_FALSE(PopFrameFromBuffer(buf, g, frame));
  EXPECT_EQ(buf.size(), 7u);
}

// Cutting at a cursor gives the frames popping one at a time gives, for every
// mode, and deletes the consumed prefix once.
TEST(RuleFraming, CursorCutsWhatPoppingCuts) {
  const std::string lp = B({0, 2, 'a', 'b', 0, 1, 'c', 0, 5, 'd'});
  const std::vector<std::pair<json, std::string>> cases = {
      {json(nullptr), "a\r\nb\n\nc"},
      {{{"mode", "fixed_length"}, {"length", 3}}, "abcdefgh"},
      {{{"mode", "length_prefix"}, {"length_bytes", 2}}, lp},
      {{{"mode", "json"}}, " {\"a\":[1]} [2]\n{\"b\":\"}\"} {"},
      {{{"mode", "whole_packet"}}, "xyz\r"},
  };
  for (const auto& c : cases) {
    const FrameIn rule = In(c.first);
    std::string popped = c.second;
    const std::vector<std::string> expect = PopAll(popped, rule);
    std::string cut = c.second;
    std::vector<std::string> frames;
    EXPECT_EQ(PopFrames(cut, rule, frames), expect.size()) << c.first.dump();
    EXPECT_EQ(frames, expect) << c.first.dump();
    EXPECT_EQ(cut, popped) << c.first.dump();
  }
}

TEST(RuleFraming, ModeTextAndKindSetTogether) {
  const std::vector<std::pair<const char*, FrameKind>> cases = {
      {"delimiter", FrameKind::kDelimiter},
      {"", FrameKind::kDelimiter},
      {"JSON", FrameKind::kJson},
      {"raw", FrameKind::kWholePacket},
      {"packet", FrameKind::kWholePacket},
      {"whole_packet", FrameKind::kWholePacket},
      {"fixed_length", FrameKind::kFixedLength},
      {"length_prefix", FrameKind::kLengthPrefix},
  };
  for (const auto& c : cases) {
    FrameIn f;
    SetFrameMode(f, c.first);
    EXPECT_EQ(f.mode, c.first);
    EXPECT_EQ(f.kind, c.second) << c.first;
  }
  EXPECT_EQ(In({{"mode", "Length_Prefix"}}).kind, FrameKind::kLengthPrefix);
}

// Bytes arriving piece by piece: the per-connection reader resumes its scan
// where it stopped and cuts the same frames as one pass over the whole
// stream, with a delimiter or an escape split between pieces.
TEST(RuleFraming, ReaderResumesWhereItStopped) {
  struct Case {
    json rule;
    std::string stream;
  };
  std::vector<Case> cases;
  for (const char* delim : {"\n", "hex:0D0A", "|@|"}) {
    const std::string d = DecodeBytesLiteral(delim);
    cases.push_back({json{{"delimiter", delim}, {"strip_cr", false}},
                     "first" + d + "second frame" + d + d + "third" + d + "tail"});
  }
  cases.push_back({json{{"mode", "json"}},
                   R"( {"a":"x\"}y","b":[1,{"c":"\\"}]}  [ "\\\"]" ,{} ]{"open":"\\)"});
  cases.push_back({json{{"mode", "fixed_length"}, {"length", 3}}, "abcdefgh"});
  cases.push_back({json{{"mode", "length_prefix"}, {"length_bytes", 1}}, std::string("\x02hi\x03you\x05", 8)});
  cases.push_back({json{{"mode", "length_prefix"}, {"length_bytes", 1}, {"length_includes_header", true}},
                   std::string("\x00\x03x\x01", 4)});
  for (const auto& c : cases) {
    const FrameIn rule = In(c.rule);
    std::string whole = c.stream;
    std::vector<std::string> expect;
    while (!whole.empty()) {
      const size_t before = whole.size();
      if (PopFrames(whole, rule, expect) == 0 && whole.size() == before) break;
    }
    for (size_t piece : {1u, 2u, 3u, 7u, 1024u}) {
      FrameReader reader(rule);
      std::vector<std::string> frames;
      std::string f;
      for (size_t off = 0; off < c.stream.size(); off += piece) {
        reader.Append(c.stream.data() + off, std::min(piece, c.stream.size() - off));
        for (int guard = 0; guard < 1000 && reader.Pending() > 0; ++guard) {
          const size_t before = reader.Pending();
          if (reader.Pop(f)) {
            frames.push_back(f);
          } else if (reader.Pending() == before || rule.kind != FrameKind::kLengthPrefix) {
            break;
          }
        }
      }
      EXPECT_EQ(frames, expect) << c.rule.dump() << " piece " << piece;
      EXPECT_EQ(reader.Pending(), whole.size()) << c.rule.dump() << " piece " << piece;
    }
  }
}

namespace {

// A reader fed stream in pieces ending at cuts (then the rest), through the
// trigger's own feeding; the frames it hands over, and (when given) the
// excerpt told for each document it passed over.
std::vector<std::string> FedInPieces(const FrameIn& rule, const std::string& stream, std::vector<size_t> cuts,
                                     std::vector<std::string>* passed = nullptr) {
  cuts.push_back(stream.size());
  FrameReader reader(rule);
  std::vector<std::string> frames;
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut < from) continue;
    FeedInbox(
        reader, stream.data() + from, cut - from,
        [&frames](std::string&& f) {
          frames.push_back(std::move(f));
          return true;
        },
        [passed](const std::string& excerpt, uint64_t count) {
          for (uint64_t i = 0; passed != nullptr && i < count; ++i) passed->push_back(excerpt);
        });
    from = cut;
  }
  return frames;
}

// The frames of stream fed whole, cut once at every byte, byte by byte, in
// threes and at the given cuts are all want.
void ExpectSameFramesForEveryCut(const FrameIn& rule, const std::string& stream, const std::vector<std::string>& want,
                                 const std::string& name, const std::vector<size_t>& more = {}) {
  EXPECT_EQ(FedInPieces(rule, stream, {}), want) << name << " whole";
  std::vector<size_t> bytes, threes;
  for (size_t i = 1; i < stream.size(); ++i) {
    EXPECT_EQ(FedInPieces(rule, stream, {i}), want) << name << " cut at " << i;
    bytes.push_back(i);
    if (i % 3 == 0) threes.push_back(i);
  }
  EXPECT_EQ(FedInPieces(rule, stream, bytes), want) << name << " byte by byte";
  EXPECT_EQ(FedInPieces(rule, stream, threes), want) << name << " in threes";
  if (!more.empty()) {
    EXPECT_EQ(FedInPieces(rule, stream, more), want) << name << " at the limit";
  }
}

}  // namespace

// A frame over the limit is dropped to its end (its delimiter, the length its
// header gives, the bracket that closes it), also when that end arrives
// later; the frame after it is cut as usual, and a frame exactly at the
// limit is taken: the same frames however the bytes are split.
TEST(RuleFraming, ReaderDropsARefusedFrameToItsEnd) {
  struct Case {
    const char* name;
    json rule;
    std::string at_limit, over, next;
    std::vector<std::string> frames;
  };
  const std::string a16(16, 'a');
  const std::vector<Case> cases = {
      {"line", {{"max_bytes", 16}}, a16 + "\n", std::string(17, 'x') + "\n", "ok\n", {a16, "ok"}},
      {"CR LF", {{"max_bytes", 16}, {"delimiter", "hex:0D0A"}}, a16 + "\r\n",
       "x\rx\nx" + std::string(25, 'x') + "\r\n", "ok\r\n", {a16, "ok"}},
      {"two hashes", {{"max_bytes", 16}, {"delimiter", "##"}}, a16 + "##",
       "x#x#x#x#x#x#x#x#x#x#x#x#" + std::string(9, 'x') + "##", "ok##", {a16, "ok"}},
      {"json", {{"max_bytes", 16}, {"mode", "json"}}, R"({"a":"aaaaaaaa"})",
       R"({"pad":"xxxxxxxxxxxx","in":{"ok":0},"s":"}{[\"]"})", R"({"ok":1})",
       {R"({"a":"aaaaaaaa"})", R"({"ok":1})"}},
      // The limit falls just after a backslash: the quote after it is escaped.
      {"json escape at the limit", {{"max_bytes", 16}, {"mode", "json"}}, "[1,2,3,4,5,6,77]",
       R"({"a":"xxxxxxxxx\"}"})", R"({"ok":1})", {"[1,2,3,4,5,6,77]", R"({"ok":1})"}},
  };
  for (const auto& c : cases) {
    const FrameIn rule = In(c.rule);
    ASSERT_EQ(c.frames[0].size(), 16u) << c.name;  // the payload exactly at the limit
    ASSERT_GT(c.over.size(), 17u) << c.name;
    const std::string stream = c.at_limit + c.over + c.next;
    // Pieces that end exactly at the limit of the refused frame.
    const size_t limit_end = c.at_limit.size() + 16;
    ExpectSameFramesForEveryCut(rule, stream, c.frames, c.name, {c.at_limit.size(), limit_end, limit_end + 1});
  }
}

// In json mode a reader passes over bytes that cannot start a document and
// over a broken document up to the bracket that breaks it, so the next
// document is found whatever the cut.
TEST(RuleFraming, ReaderResynchronisesAfterMalformedJson) {
  const FrameIn rule = In({{"mode", "json"}, {"max_bytes", 32}});
  const std::string ok = R"({"ok":1})";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"a":1])" + ok, {ok}},
      {"x" + ok, {ok}},
      {"]} stray text, " + ok + " zz [2]", {ok, "[2]"}},
      {R"({"a":[}{"b":"]"}])" + ok, {R"({"b":"]"})", ok}},
      {R"([1,{"c":2]]})" + ok + "}" + ok, {ok, ok}},
      // A refused document is dropped to its close, then the same holds.
      {R"({"long":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxx"} x)" + ok, {ok}},
  };
  for (const auto& c : cases) ExpectSameFramesForEveryCut(rule, c.first, c.second, c.first);
}

// Bracket-balanced documents that are not JSON (bare keys, empty array
// fields, a trailing comma, single quotes) are passed over as broken ones
// are; JSON with null members, arrays of nulls and blanks inside is handed
// over, whatever the cut.
TEST(RuleFraming, ReaderPassesOverDocumentsThatAreNotJson) {
  const FrameIn rule = In({{"mode", "json"}});
  const std::string ok = R"({"ok":1})", nulls = R"([null, 1, {"a":null}])";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"{n:1}" + ok, {ok}},
      {"[1,,2]" + nulls, {nulls}},
      {"[,]{'a':1}" + ok + R"({"a":1,})", {ok}},
      {R"({"s":"{n:1}"} [])", {R"({"s":"{n:1}"})", "[]"}},
  };
  for (const auto& c : cases) ExpectSameFramesForEveryCut(rule, c.first, c.second, c.first);
}

// A document whose only fault is text that is not UTF-8 (Latin-1, GBK, an
// overlong form, a surrogate) is handed over byte for byte; one that is not
// JSON either is passed over, and every document passed over, broken or
// balanced, is told with its first bytes, whether it comes whole or byte by
// byte.
TEST(RuleFraming, ReaderHandsOverTextThatIsNotUtf8AndTellsWhatItPassesOver) {
  const FrameIn rule = In({{"mode", "json"}});
  const std::string ok = R"({"ok":1})";
  const std::string latin1 = "{\"name\":\"F\xf6rder\"}", gbk = "[\"\xb2\xe2\xca\xd4\",{\"k\":\"\xd6\xd0\"}]";
  const std::string overlong = "{\"a\":\"\xc0\xaf\"}", surrogate = "{\"s\":\"\xed\xa0\x80\"}";
  const std::string longBad = "{n:\"" + std::string(100, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> frames, passed;
  };
  const std::vector<Case> cases = {
      {"latin-1", latin1 + ok, {latin1, ok}, {}},
      {"gbk", gbk + " " + ok, {gbk, ok}, {}},
      {"overlong and surrogate", overlong + surrogate, {overlong, surrogate}, {}},
      {"bare key", "{n:1}" + ok, {ok}, {"{n:1}"}},
      {"bare key with latin-1", "{n:\"\xf6\"}" + latin1, {latin1}, {"{n:\"\xf6\"}"}},
      {"stray byte outside strings", "{\"a\":1\xff}" + ok, {ok}, {"{\"a\":1\xff}"}},
      {"broken, then not JSON", R"({"a":1][,])" + ok, {ok}, {R"({"a":1])", "[,]"}},
      {"long", longBad + ok, {ok}, {longBad.substr(0, FramePassed::kExcerpt + 1)}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.stream.size(); ++i) bytes.push_back(i);
    for (const auto& cuts : {std::vector<size_t>{}, bytes}) {
      std::vector<std::string> passed;
      EXPECT_EQ(FedInPieces(rule, c.stream, cuts, &passed), c.frames) << c.name << " in " << cuts.size() + 1;
      EXPECT_EQ(passed, c.passed) << c.name << " in " << cuts.size() + 1;
    }
  }
}

// A length header declaring more than the limit leaves the reader unable to
// find the next frame: it hands over the frames before the header, then takes
// nothing more, whatever the cut. A payload exactly at the limit is taken,
// the limit not counting the header.
TEST(RuleFraming, ReaderGivesUpAtALengthOverTheLimit) {
  for (const int width : {2, 4, 8}) {
    const FrameIn rule = In({{"mode", "length_prefix"}, {"length_bytes", width}, {"max_bytes", 16}});
    const auto frame = [width](const std::string& payload, uint64_t declared) {
      std::string out;
      for (int i = width - 1; i >= 0; --i) out += static_cast<char>((declared >> (8 * i)) & 0xFF);
      return out + payload;
    };
    const std::string a16(16, 'a');
    std::string stream = frame(a16, 16) + frame("", width == 2 ? 0x7fff : 0x7fffffff);
    for (int i = 0; i < 40; ++i) stream += frame("ok", 2);
    ExpectSameFramesForEveryCut(rule, stream, {a16}, "width " + std::to_string(width));
    // The declared length is over by one.
    ExpectSameFramesForEveryCut(rule, frame("b", 1) + frame(std::string(17, 'x'), 17) + frame("ok", 2), {"b"},
                                "over by one, width " + std::to_string(width));
    FrameReader reader(rule);
    reader.Append(stream.data(), stream.size());
    std::string got;
    EXPECT_TRUE(reader.Pop(got));
    EXPECT_FALSE(reader.Pop(got));
    EXPECT_TRUE(reader.Desynchronised());
    EXPECT_EQ(reader.DeclaredLength(), width == 2 ? 0x7fffu : 0x7fffffffu);
    EXPECT_EQ(reader.Pending(), 0u);
    reader.Append("\0\x01z", 3);  // nothing more is taken
    EXPECT_EQ(reader.Pending(), 0u);
    reader.Clear();
    reader.Append(frame("z", 1).data(), static_cast<size_t>(width) + 1);
    EXPECT_TRUE(reader.Pop(got));
    EXPECT_EQ(got, "z");
  }
}

namespace {

// The block-skipping scan of doc, whole and resumed over pieces, against the
// byte-by-byte reading.
void ExpectScanAgrees(const std::string& doc, size_t piece, const std::string& what) {
  size_t want_end = 0, got_end = 0;
  const JsonScan want = PlainJsonScan(doc, 0, &want_end);
  FrameScan whole;
  ASSERT_EQ(ScanJsonDocument(doc, 0, whole, &got_end), want) << what;
  if (want == JsonScan::kClosed) {
    ASSERT_EQ(got_end, want_end) << what;
  }
  FrameScan scan;
  JsonScan got = JsonScan::kOpen;
  for (size_t n = std::min(piece, doc.size());; n = std::min(n + piece, doc.size())) {
    got = ScanJsonDocument(std::string_view(doc).substr(0, n), 0, scan, &got_end);
    if (got != JsonScan::kOpen || n == doc.size()) break;
  }
  ASSERT_EQ(got, want) << what << " in pieces of " << piece;
  if (want == JsonScan::kClosed) {
    ASSERT_EQ(got_end, want_end) << what << " in pieces of " << piece;
  }
}

// A random JSON value: nested objects and arrays, long numbers, and strings
// with brackets, quotes, backslashes and UTF-8 text.
json RandomValue(const std::function<uint32_t(uint32_t)>& next, int depth) {
  static const char* const kWords[] = {"{", "}", "[", "]", "\"", "\\", "中文", "ü", "😀", "Y_y", "\x7f", "x",
                                       "long run of plain text without anything special in it at all"};
  const uint32_t kind = depth > 5 ? 2 + next(3) : next(5);
  if (kind == 0 || kind == 1) {
    json v = kind == 0 ? json::object() : json::array();
    const uint32_t n = next(6);
    for (uint32_t i = 0; i < n; ++i) {
      json item = RandomValue(next, depth + 1);
      if (kind == 0)
        v["k" + std::to_string(i) + kWords[next(13)]] = std::move(item);
      else
        v.push_back(std::move(item));
    }
    return v;
  }
  if (kind == 2) {
    std::string text;
    for (uint32_t i = next(12); i > 0; --i) text += kWords[next(13)];
    return text;
  }
  if (kind == 3) return json(static_cast<double>(next(1000000)) * 1234567.891011 + 0.5);
  return next(2) ? json(true) : json(nullptr);
}

}  // namespace

// Long runs between brackets and quotes are skipped 64 bytes at a time: the
// scan must still stop at each of them wherever it falls in a block (every
// byte value at every offset of a block and on both sides of a block's end),
// pass over every other byte (those that only look alike, "Y_y" and 0x7F,
// and bytes at and above 0x80 included), and give what a byte-by-byte
// reading gives for long valid documents, whole or in pieces.
TEST(RuleFraming, JsonScanFindsEveryBracketAndQuoteInLongRuns) {
  for (int b = 0; b < 256; ++b) {
    // Offsets 0..159 after the opening bracket: the first two blocks and the
    // start of the third, with filler no block test stops at around it.
    for (size_t at = 0; at < 160; ++at) {
      const std::string doc = "[" + std::string(at, '0') + static_cast<char>(b) + std::string(200, '0') + "]";
      for (size_t piece : {doc.size(), size_t{7}, size_t{64}}) {
        ExpectScanAgrees(doc, piece, "byte " + std::to_string(b) + " at " + std::to_string(at));
        if (HasFatalFailure()) return;
      }
    }
  }
  // Escaped and unescaped quotes inside a string on both sides of a block's end.
  for (size_t at = 0; at < 140; ++at) {
    const std::string pad(at, 'a');
    for (const std::string& doc :
         {"[\"" + pad + "\\\"]\"]", "[\"" + pad + "\\\\\"]", "[\"" + pad + "\\\\\\\"]\"]", "[\"" + pad + "\"]"}) {
      ExpectScanAgrees(doc + std::string(100, ' '), 64, "string of " + std::to_string(at));
      if (HasFatalFailure()) return;
    }
  }
  // Long valid documents, one after another: each is cut exactly, by the
  // scan and by a reader, whole and in pieces.
  uint32_t seed = 12345;
  const std::function<uint32_t(uint32_t)> next = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  FrameIn rule = In({{"mode", "json"}});
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> docs;
    std::string stream;
    while (stream.size() < 20000) {
      json v = next(2) ? json::object() : json::array();
      while (v.dump().size() < 4000) {
        if (v.is_object())
          v["m" + std::to_string(v.size())] = RandomValue(next, 1);
        else
          v.push_back(RandomValue(next, 1));
      }
      docs.push_back(v.dump(static_cast<int>(next(4)) - 1));
      stream += docs.back() + std::string(next(3), ' ');
    }
    for (const auto& doc : docs) {
      ExpectScanAgrees(doc + "]}", 1 + next(200), "document of round " + std::to_string(round));
      size_t end = 0;
      FrameScan scan;
      ASSERT_EQ(ScanJsonDocument(doc + "{\"next\":[1]}", 0, scan, &end), JsonScan::kClosed);
      ASSERT_EQ(end, doc.size()) << doc;
    }
    std::vector<size_t> cuts;
    for (size_t at = next(300); at < stream.size(); at += 1 + next(3000)) cuts.push_back(at);
    EXPECT_EQ(FedInPieces(rule, stream, {}), docs) << round;
    EXPECT_EQ(FedInPieces(rule, stream, cuts), docs) << round;
  }
}

// A reader counts every frame it refuses and keeps the bytes the last one
// was known to hold when refused: the whole payload when its end was there,
// else what came before the limit was passed (a json document counts on to
// its closing bracket as it is dropped); a packet too large in whole_packet
// mode is refused too.
TEST(RuleFraming, ReaderCountsRefusalsWithTheirSize) {
  struct Case {
    const char* name;
    json rule;
    std::vector<std::string> pieces;
    uint64_t refused, size;
  };
  const std::vector<Case> cases = {
      {"line at once", {{"max_bytes", 8}}, {std::string(12, 'x') + "\nok\n"}, 1, 12},
      {"line in pieces", {{"max_bytes", 8}}, {std::string(9, 'x'), std::string(5, 'x') + "\nok\n"}, 1, 9},
      {"line at the limit", {{"max_bytes", 8}}, {std::string(8, 'x') + "\n"}, 0, 0},
      {"CR LF held back", {{"max_bytes", 8}, {"delimiter", "hex:0D0A"}}, {std::string(8, 'x') + "\r", "\n"}, 0, 0},
      {"two lines", {{"max_bytes", 4}}, {"xxxxx\nyyyyyy\nok\n"}, 2, 6},
      // A document counts to its closing bracket, not what follows it.
      {"json", {{"mode", "json"}, {"max_bytes", 8}}, {R"({"a":"xxxxxxx"} {"ok":1})"}, 1, 15},
      {"json in pieces", {{"mode", "json"}, {"max_bytes", 8}}, {R"({"a":"xxxx)", R"(xxx"} {"ok":1})"}, 1, 15},
      {"packet", {{"mode", "whole_packet"}, {"max_bytes", 8}}, {std::string(9, 'x'), std::string(8, 'y')}, 1, 9},
  };
  for (const auto& c : cases) {
    FrameReader reader(In(c.rule));
    std::string frame;
    for (const std::string& piece : c.pieces) {
      reader.Append(piece.data(), piece.size());
      while (reader.Pop(frame)) {
      }
    }
    EXPECT_EQ(reader.Refused(), c.refused) << c.name;
    EXPECT_EQ(reader.RefusedSize(), c.size) << c.name;
  }
}

// A large frame's buffer stays while frames keep coming (regrowing it for
// each would cost more than cutting), and goes back once the connection was
// quiet for FrameReader::kQuietMs with nothing held.
TEST(RuleFraming, ReaderKeepsALargeFramesBufferUntilTheConnectionIsQuiet) {
  for (const char* mode : {"delimiter", "json"}) {
    SCOPED_TRACE(mode);
    const bool json_mode = std::string(mode) == "json";
    const std::string body(1 << 20, 'x');
    const std::string stream = json_mode ? "{\"k\":\"" + body + "\"}" : body + "\n";
    FrameReader reader(In({{"mode", mode}, {"max_bytes", 4 << 20}}));
    std::string frame;
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < stream.size(); i += 1024)
        reader.Append(stream.data() + i, std::min<size_t>(1024, stream.size() - i));
      ASSERT_TRUE(reader.Pop(frame));
      EXPECT_EQ(frame.size(), json_mode ? stream.size() : body.size());
      EXPECT_EQ(reader.Pending(), 0u);
      EXPECT_GE(reader.Capacity(), body.size()) << "round " << round;
    }
    // The first look after bytes came starts the quiet time.
    const uint64_t t = 5000;
    reader.ReleaseWhenQuiet(t);
    reader.ReleaseWhenQuiet(t + FrameReader::kQuietMs - 1);
    EXPECT_GE(reader.Capacity(), body.size());
    reader.ReleaseWhenQuiet(t + FrameReader::kQuietMs);
    EXPECT_LE(reader.Capacity(), size_t{65536});

    // A frame still arriving keeps its bytes however long the peer pauses.
    reader.Append(stream.data(), stream.size() - 1);
    EXPECT_FALSE(reader.Pop(frame));
    reader.ReleaseWhenQuiet(t + 1000);
    reader.ReleaseWhenQuiet(t + 1000 + 10 * FrameReader::kQuietMs);
    EXPECT_EQ(reader.Held().size(), stream.size() - 1);
    reader.Append(stream.data() + stream.size() - 1, 1);
    ASSERT_TRUE(reader.Pop(frame));
    EXPECT_EQ(frame.size(), json_mode ? stream.size() : body.size());
    // Clear (a connection that fails) drops the bytes and keeps the buffer.
    reader.Append(stream.data(), 100);
    reader.Clear();
    EXPECT_EQ(reader.Pending(), 0u);
    EXPECT_GE(reader.Capacity(), body.size());
  }
}
