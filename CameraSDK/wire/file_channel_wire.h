// TCP file channel of the cameras (port 9900): the upload/download messages
// and the chunked raw-image protocol "TFP2". Pure build and parse functions,
// no sockets; shared by the camera library, the emulator, the tests and the
// fuzz targets. All numbers are little-endian; the download header carries
// its 64-bit length as two 32-bit words, high word first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovwire {
namespace filechan {

constexpr uint16_t kPort = 9900;

enum MsgType : uint32_t {
  kMsgBegin = 0,  // upload begin; also the download header
  kMsgData = 1,
  kMsgEnd = 2,
  kMsgDownload = 6,  // download request (begin layout)
};

constexpr size_t kBeginSize = 88;     // begin message and download request
constexpr size_t kMd5Field = 64;      // MD5 text field of the begin message
constexpr size_t kDataHeadSize = 16;  // reqid, type, index, length
constexpr size_t kDataIdSize = 12;    // reqid, type, index (the length follows)
constexpr size_t kEndSize = 12;
constexpr size_t kRspSize = 16;        // answer to every upload message
constexpr size_t kHeadMinSize = 24;    // download header before its MD5 text
constexpr size_t kHeadMaxSize = 1024;  // a download header arrives in one piece of at most this
constexpr uint32_t kUploadPiece = 1048576;
// Largest download piece the host accepts.
constexpr uint32_t kMaxDownloadPiece = 16u << 20;

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }
inline void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putLe64(uint8_t* p, uint64_t v) {
  putLe32(p, static_cast<uint32_t>(v));
  putLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Upload begin (msg_type 0) or download request (msg_type 6), 88 bytes.
struct BeginMsg {
  uint32_t reqid = 0;
  uint32_t type = kMsgBegin;
  uint32_t index = 0;
  uint32_t file_type = 0;
  uint64_t file_length = 0;
  std::string md5;  // at most 64 characters are carried, then zero bytes
};
void buildBegin(const BeginMsg& m, uint8_t out[kBeginSize]);
// False when fewer than 88 bytes; the MD5 text ends at its first zero byte.
bool parseBegin(const uint8_t* data, size_t len, BeginMsg& m);

// Head of a data piece: 12 id bytes then the u32 length, data follows.
struct DataHead {
  uint32_t reqid = 0;
  uint32_t type = kMsgData;
  uint32_t index = 0;
  uint32_t length = 0;
};
void buildDataHead(const DataHead& h, uint8_t out[kDataHeadSize]);
bool parseDataHead(const uint8_t* data, size_t len, DataHead& h);  // false below 16 bytes
// The 12 id bytes alone (the host receives them apart from the length).
bool parseDataId(const uint8_t* data, size_t len, DataHead& h);

void buildEnd(uint32_t reqid, uint8_t out[kEndSize]);

// Camera's answer to an upload message and to the download request; also the
// host's answer to the download header (word8 = msg_index, errcode 0).
struct Rsp {
  uint32_t reqid = 0;
  uint32_t type = 0;
  uint32_t word8 = 0;
  uint32_t errcode = 0;
};
void buildRsp(const Rsp& r, uint8_t out[kRspSize]);
bool parseRsp(const uint8_t* data, size_t len, Rsp& r);  // false below 16 bytes
// An answer matches when id and type are the request's and the code is 0.
inline bool rspMatches(const Rsp& r, uint32_t reqid, uint32_t type) {
  return r.reqid == reqid && r.type == type && r.errcode == 0;
}

// Download header (camera to host).
struct FileHead {
  uint32_t reqid = 0;
  uint32_t type = kMsgBegin;
  uint32_t index = 0;
  uint32_t file_type = 0;
  uint64_t file_length = 0;
  std::string md5;  // zero-terminated on the wire
};
// 24 header bytes, the MD5 text, then zero bytes up to 88 bytes.
std::vector<uint8_t> buildFileHead(const FileHead& h);
// False below 24 bytes. The MD5 text runs to the first zero byte or to the
// end of what arrived (at most kHeadMaxSize bytes are looked at).
bool parseFileHead(const uint8_t* data, size_t len, FileHead& h);

// ---- TFP2, the chunked raw-image protocol ("tcp image v2.1") ----
namespace tfp2 {

constexpr uint32_t kMagic = 0x32504654;  // "TFP2" read as a little-endian u32
constexpr size_t kRequestSize = 24;
constexpr size_t kHeaderSize = 28;
constexpr uint16_t kVersion = 1;
constexpr uint16_t kRequestKind = 1;
constexpr uint16_t kRequestCommand = 9;
constexpr uint16_t kAnswerKind = 0x1001;
constexpr uint8_t kFlagLast = 0x01;
// Largest chunk the host accepts.
constexpr uint32_t kMaxChunk = 16u << 20;

struct Request {
  uint16_t version = kVersion;
  uint16_t kind = kRequestKind;
  uint16_t command = kRequestCommand;
  uint32_t req_id = 0;
  uint32_t arg = 0;
};
void buildRequest(const Request& r, uint8_t out[kRequestSize]);
// False below 24 bytes or without the "TFP2" letters.
bool parseRequest(const uint8_t* data, size_t len, Request& r);

struct Header {
  uint32_t magic = kMagic;
  uint16_t version = kVersion;
  uint16_t kind = kAnswerKind;
  uint16_t status = 0;
  uint8_t flags = 0;
  uint8_t reserved = 0;
  uint32_t rsp_req_id = 0;
  uint64_t total_size = 0;
  uint32_t chunk_size = 0;
  bool last() const { return (flags & kFlagLast) != 0; }
};
void buildHeader(const Header& h, uint8_t out[kHeaderSize]);
// Reads the fields; false below 28 bytes.
bool parseHeader(const uint8_t* data, size_t len, Header& h);
// Magic, version and answer kind as the protocol fixes them.
inline bool headerValid(const Header& h) { return h.magic == kMagic && h.version == kVersion && h.kind == kAnswerKind; }

}  // namespace tfp2
}  // namespace filechan
}  // namespace ovwire
