// The file-channel upload (SocketTcp::SendFile as the file uploads call it,
// SendString as the text uploads do) against a camera that answers what the
// input says, over loopback TCP. A fresh connection, file and request id per
// input.
// Input: byte 0: bit 0 SendFile (else SendString), bit 1 the content starts
// with the zip signature, bits 2-7 the file type; byte 1 the message index
// (SendFile); byte 2 the content's length (cut at the input's end), the
// content; then the camera's answers as turns of [u16 little-endian length]
// [bytes], each sent once the host has taken the one before (an answer is
// cut to 2048 bytes; the host reads at most 1024 bytes per answer, the rest
// is the next one). After the last the camera closes its side.
// Checks: the result is what a reading of the answers here says (the first
// message whose answer is missing gives -3, one whose answer is not 16 bytes
// of this request's id, the message's type and code 0 gives -4, else 0; a
// zip upload of something else gives -7 before anything is sent), and the
// camera received exactly the messages up to the one that failed: the begin
// message with the length and MD5 (OpenSSL's) of the content, the content in
// one piece, the end.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "file_channel_wire.h"
#include "fuzz_md5.h"
#include "fuzz_quiet.h"
#include "fuzz_seeds.h"
#include "fuzz_tcp_camera.h"
#include "ov_fuzz_tmp.h"
#include "socket_tcp.h"

namespace fc = ovwire::filechan;

namespace {

constexpr uint32_t kReqId = 7;  // the request id the seeds answer
constexpr size_t kAnswerMost = 2048;
constexpr size_t kReadSize = 1024;  // what the host takes per answer
const char kZip[] = "PK\x03\x04";

uint32_t le32(const std::string& s, size_t at) { return fc::le32(reinterpret_cast<const uint8_t*>(s.data()) + at); }

// The upload's messages, each a type, and what each carries.
struct Message {
  uint32_t type;
  std::string bytes;
};

std::vector<Message> expectedMessages(const std::string& content, uint32_t file_type, uint32_t index, bool file) {
  std::string begin(fc::kBeginSize, '\0');
  auto put32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  put32(begin, 0, kReqId);
  put32(begin, 4, fc::kMsgBegin);
  put32(begin, 8, file ? index : 0);
  put32(begin, 12, file_type);
  // A text goes out with length 0; a file with its own, low word first.
  put32(begin, 16, file ? static_cast<uint32_t>(content.size()) : 0);
  const std::string md5 = fuzzcam::Md5Hex(content);
  begin.replace(24, md5.size(), md5);
  std::vector<Message> out{{fc::kMsgBegin, begin}};
  // An empty file has no piece; a text has one, even an empty one.
  if (!file || !content.empty()) {
    std::string piece(fc::kDataHeadSize, '\0');
    put32(piece, 0, kReqId);
    put32(piece, 4, fc::kMsgData);
    put32(piece, 8, 0);
    put32(piece, 12, static_cast<uint32_t>(content.size()));
    out.push_back({fc::kMsgData, piece + content});
  }
  std::string end(fc::kEndSize, '\0');
  put32(end, 0, kReqId);
  put32(end, 4, fc::kMsgEnd);
  out.push_back({fc::kMsgEnd, end});
  return out;
}

// What the host reads as answers: each non-empty turn in reads of at most
// 1024 bytes.
std::vector<std::string> answerReads(const std::vector<std::string>& turns) {
  std::vector<std::string> reads;
  for (const std::string& t : turns)
    for (size_t at = 0; at < t.size(); at += kReadSize) reads.push_back(t.substr(at, kReadSize));
  return reads;
}

std::vector<fuzzcam::Seed> seeds() {
  auto answer = [](uint32_t type, uint32_t code) {
    uint8_t r[fc::kRspSize];
    fc::buildRsp({kReqId, type, 0, code}, r);
    return fuzzcam::Framed(std::string(reinterpret_cast<char*>(r), sizeof(r)));
  };
  // Byte 0 from SendFile, zip and the type; the index; the content.
  auto upload = [](bool file, bool zip, int type, int index, const std::string& content) {
    return std::string{char(file | zip << 1 | type << 2), char(index), char(content.size())} + content;
  };
  const std::string all = answer(fc::kMsgBegin, 0) + answer(fc::kMsgData, 0) + answer(fc::kMsgEnd, 0);
  return {
      {"string_whole", upload(false, false, 20, 0, "hello") + all},
      {"string_empty", upload(false, false, 21, 0, "") + all},
      {"file_whole", upload(true, false, 3, 2, "abc") + all},
      {"file_zip", upload(true, true, 0, 0, "zz") + all},
      {"file_not_zip", upload(true, false, 0, 0, "zz") + all},
      {"file_empty", upload(true, false, 5, 1, "") + answer(fc::kMsgBegin, 0) + answer(fc::kMsgEnd, 0)},
      {"begin_refused", upload(false, false, 20, 0, "x") + answer(fc::kMsgBegin, 3)},
      {"data_wrong_type", upload(true, false, 3, 0, "x") + answer(fc::kMsgBegin, 0) + answer(fc::kMsgEnd, 0)},
      {"end_missing", upload(false, false, 20, 0, "x") + answer(fc::kMsgBegin, 0) + answer(fc::kMsgData, 0)},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcam::WriteSeedsIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  static fuzzcam::Listener listener;
  if (size < 3) return 0;
  const bool file = data[0] & 1;
  const bool zip = data[0] & 2;
  const uint32_t file_type = data[0] >> 2;
  const uint32_t index = data[1];
  const size_t length = std::min<size_t>(data[2], size - 3);
  std::string content(reinterpret_cast<const char*>(data + 3), length);
  if (zip) content.insert(0, kZip, 4);
  std::vector<std::string> turns = fuzzcam::Turns(data + 3 + length, size - 3 - length);
  for (std::string& t : turns)
    if (t.size() > kAnswerMost) t.resize(kAnswerMost);

  ZTAPI::SocketTcp::reqid_ = kReqId;
  ZTAPI::SocketTcp tcp;
  fuzzcam::TurnCamera cam;
  if (!cam.Connect(tcp, listener)) return 0;
  cam.Start(turns, turns.size());
  int r;
  if (file) {
    const std::string path = ov_fuzz::FreshDir("upload") + "/upload.bin";
    std::ofstream(path, std::ios::binary) << content;
    r = tcp.SendFile(path.c_str(), static_cast<int>(file_type), static_cast<int>(index));
    std::remove(path.c_str());
  } else {
    r = tcp.SendString(content, static_cast<int>(file_type));
  }
  // The host may hold its last message back (Nagle) after its answer came:
  // the camera has all of it once the host's side has nothing unacknowledged.
  for (int i = 0; i < 50000; ++i) {
    int unacked = 0;
    if (::ioctl(tcp.handle(), SIOCOUTQ, &unacked) != 0 || unacked == 0) break;
    ::usleep(100);
  }
  cam.Finish();
  tcp.CloseSock();

  // The reference: zip uploads first look at the signature; then each
  // message in turn takes the next answer.
  const std::vector<Message> messages = expectedMessages(content, file_type, index, file);
  const std::vector<std::string> reads = answerReads(turns);
  int expect = 0;
  size_t sent = messages.size();
  if (file && (file_type == 0 || file_type == 1 || file_type == 4) && content.compare(0, 4, kZip, 4) != 0) {
    expect = -7;
    sent = 0;
  } else {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i >= reads.size()) {
        expect = -3;
      } else {
        const std::string& a = reads[i];
        if (a.size() < fc::kRspSize || le32(a, 0) != kReqId || le32(a, 4) != messages[i].type || le32(a, 12) != 0)
          expect = -4;
      }
      if (expect != 0) {
        sent = i + 1;
        break;
      }
    }
  }
  if (r != expect) {
    std::fprintf(stderr, "upload gave %d, the answers say %d\n", r, expect);
    __builtin_trap();
  }
  std::string want;
  for (size_t i = 0; i < sent; ++i) want += messages[i].bytes;
  if (cam.Received() != want) {
    std::fprintf(stderr, "the camera received %zu bytes, expected %zu\n", cam.Received().size(), want.size());
    __builtin_trap();
  }
  return 0;
}
