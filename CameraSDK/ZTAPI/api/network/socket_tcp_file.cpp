// File channel of SocketTcp: upload of files and texts, download of files,
// and the chunked raw-image download "TFP2".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "file_channel_wire.h"
#include "md5.h"
#include "socket_tcp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace fc = ovwire::filechan;
namespace tfp2 = ovwire::filechan::tfp2;

namespace {

// Lets the early returns in the transfers leave without closing the file by hand.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Creates (or truncates) a download target. A symbolic link in the last
// component is refused rather than followed.
FilePtr createLocalFile(const char* path) {
  // The truncation happens here, so the old content of an existing file is gone even if the
  // transfer fails later.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  // fdopen takes over the descriptor only on success; on failure it must be closed here or it
  // would leak. The caller then gets an empty pointer, as it does when open fails.
  if (f == nullptr) close(fd);
  return FilePtr(f);
}

// Flushes and closes a download target; a failing flush or close turns a
// success into -7. A result other than 0 removes the file.
int finishLocalFile(FilePtr& file, const char* path, int result) {
  // The stream is released so that fclose is called here and its result can be seen; the deleter
  // would discard it. Buffered data may reach the disk only at this point, so a full disk can show
  // up here after each fwrite has succeeded.
  FILE* f = file.release();
  if (f != nullptr) {
    bool ok = fflush(f) == 0;
    ok = (fclose(f) == 0) && ok;
    if (!ok && result == 0) {
      LOG_E << "flush or close failed, local file:" << path;
      result = -7;
    }
  }
  // A partial or unverified download does not stay under the target name. The code from the
  // transfer is returned unchanged, so a -5 is still -5 after the removal.
  if (result != 0) std::remove(path);
  return result;
}

// Milliseconds allowed for each answer, not for the whole upload: 30 s for type 5, 5 hours for
// type 11 and 3 s for the rest.
int uploadTimeout(int file_type) {
  if (file_type == 5) return 30000;
  if (file_type == 11) return 18000000;
  return 3000;
}

}  // namespace

// One upload on an open connection: the begin message, pieces of at most
// 1 MiB from one zeroed buffer, the end message. Each message waits for the
// camera's matching answer; lines are written in the name of the calling
// operation `fn`. Every step gives 0, DoRequest's code (-1, -2, -3) or -4.
class Upload {
 public:
  // One request id is drawn here and used for all messages of the upload, so an object serves one
  // transfer. The buffer has room for a data head in front of a full piece, which lets head and
  // data go out in one send without copying.
  Upload(const char* fn, SocketTcp& s, unsigned timeout)
      : fn_(fn),
        s_(s),
        timeout_(timeout),
        reqid_(SocketTcp::gen_req_id()),
        piece_(fc::kDataHeadSize + fc::kUploadPiece, 0) {}

  // Announces the transfer. SendFile passes the byte count of the file, while SendString passes 0
  // as the length.
  int begin(int index, int file_type, uint64_t length, const std::string& md5) {
    fc::BeginMsg m;
    m.reqid = reqid_;
    m.type = fc::kMsgBegin;
    m.index = static_cast<uint32_t>(index);
    m.file_type = static_cast<uint32_t>(file_type);
    m.file_length = length;
    m.md5 = md5;
    uint8_t head[fc::kBeginSize];
    fc::buildBegin(m, head);
    return exchange(head, sizeof(head), fc::kMsgBegin, "send file_msg_begin error", "check file_msg_begin rsp error");
  }
  // Where a piece's data goes before `send`.
  uint8_t* data() { return piece_.data() + fc::kDataHeadSize; }
  // Sends the piece; `size_label` names the count in the error lines.
  int send(uint32_t index, size_t size, const char* size_label) {
    fc::buildDataHead({reqid_, fc::kMsgData, index, static_cast<uint32_t>(size)}, piece_.data());
    const std::string what = std::to_string(index) + size_label + std::to_string(size);
    return exchange(piece_.data(), static_cast<int>(fc::kDataHeadSize + size), fc::kMsgData,
                    "send file_msg_data error, index:" + what, "check file_msg_data rsp error, index:" + what);
  }
  int end() {
    uint8_t msg[fc::kEndSize];
    fc::buildEnd(reqid_, msg);
    return exchange(msg, sizeof(msg), fc::kMsgEnd, "send file_msg_end error", "check file_msg_end rsp error");
  }

 private:
  // Strict one-message, one-answer step shared by begin, send and end. The next message goes out
  // only after the answer to this one was accepted, so the camera sets the pace and an upload
  // stops at the first refusal.
  int exchange(const void* msg, int len, uint32_t type, const std::string& send_error, const std::string& check_error) {
    std::string reply;
    int rc = s_.DoRequest(msg, len, timeout_, reply);
    if (rc != 0) {
      OV_LOG_RAW(LOG_ERROR) << fn_ << " " << send_error;
      return rc;
    }
    fc::Rsp rsp;
    fc::parseRsp(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), rsp);
    // An answer to another request or another kind of message counts as a failure and is not
    // skipped; there is no second read to look for the right one.
    if (!fc::rspMatches(rsp, reqid_, type)) {
      OV_LOG_RAW(LOG_ERROR) << fn_ << " "
                            << " recv rsp msg_errcode:" << rsp.errcode << " msg_reqid:" << rsp.reqid
                            << " msg_type:" << rsp.type << ", not match req msg_id:" << reqid_
                            << " req msg_type:" << type << " except msg_errcode:" << 0;
      OV_LOG_RAW(LOG_ERROR) << fn_ << " " << check_error;
      return -4;
    }
    return 0;
  }

  const char* fn_;
  // Held by reference, so the socket must outlive the upload; the callers create the upload on the
  // stack inside a method of that socket.
  SocketTcp& s_;
  unsigned timeout_;
  uint32_t reqid_;
  // Allocated once and reused for each piece, which avoids a new buffer of about 1 MiB per
  // message.
  std::vector<uint8_t> piece_;
};

// Reads the file twice: first for the digest, length and zip check, then for the data. The digest
// has to be known beforehand because it travels in the begin message.
int SocketTcp::SendFile(const char* local_file, int file_type, int msg_index) {
  if (sock < 0 || !connected) {
    LOG_E << "socket have not create or connect before sendfile";
    return -6;
  }
  if (local_file == nullptr) {
    LOG_E << "local_file is NULL";
    return -1;
  }
  const int timeout = uploadTimeout(file_type);
  // Set before the first exchange so that a blocked recv wakes up in step with the limit given to
  // Upload.
  SetSock(timeout);

  MD5 md5(local_file);
  const std::string md5val = md5.toString();
  if (md5val.empty() || md5val.size() > 64) {
    LOG_E << "md5sum error, local file:" << local_file << " local_file_md5 val:" << md5val;
    return -5;
  }
  // Checked before anything is sent, so a wrong package is refused without the camera seeing a
  // begin message.
  if ((file_type == 0 || file_type == 1 || file_type == 4) && !md5.is_zip) {
    LOG_E << "file not zip, local file:" << local_file << " send_file_type:" << file_type;
    return -7;
  }

  Upload up(__func__, *this, static_cast<unsigned>(timeout));
  LOG_W << "send file, begin send local_file:" << local_file << " send_file_type:" << file_type
        << " msg_index:" << msg_index << " md5val:" << md5val;
  int rc = up.begin(msg_index, file_type, md5.byte_count, md5val);
  if (rc != 0) return rc;

  FilePtr file(std::fopen(local_file, "rb"));
  if (!file) {
    LOG_E << "can't open local file:" << local_file;
    return -7;
  }
  // The index counts pieces from 0. A file of 2.5 MiB goes out as pieces 0 and 1 with 1048576
  // bytes and piece 2 with 524288; the next fread gives 0 and ends the loop. An empty file sends
  // no data piece at all, only begin and end.
  for (uint32_t index = 0;; ++index) {
    size_t nread = std::fread(up.data(), 1, fc::kUploadPiece, file.get());
    if (nread == 0) break;
    rc = up.send(index, nread, " nread:");
    if (rc != 0) return rc;
  }
  rc = up.end();
  if (rc != 0) return rc;
  LOG_W << " send file success...,file_name:" << local_file << " file_type:" << file_type << " md5value:" << md5val;
  return 0;
}

// Uploads text from memory with the same messages as SendFile. Types 20 and 21 get 30 s for each
// answer, the others 3 s.
int SocketTcp::SendString(std::string& text, int type) {
  if (sock < 0 || !connected) {
    LOG_E << "socket have not create or connect before sendfile";
    return -6;
  }
  const int timeout = (type == 20 || type == 21) ? 30000 : 3000;
  SetSock(timeout);
  const std::string md5val = MD5(text).toString();
  if (md5val.size() > 64) {
    LOG_E << "md5sum error, send_string:" << text << " local_file_md5 val:" << md5val;
    return -5;
  }

  Upload up(__func__, *this, static_cast<unsigned>(timeout));
  LOG_W << "send long string, begin send_type:" << type << " msg_index:" << 0 << " md5val:" << md5val;
  int rc = up.begin(0, type, 0, md5val);
  if (rc != 0) return rc;
  // Pieces 0 .. n / 1 MiB; the last carries the rest, possibly nothing.
  const size_t n = text.size();
  const size_t count = n / fc::kUploadPiece;
  // The loop includes count, so there is always a final piece below 1 MiB. A text of exactly 3 MiB
  // gives count 3: pieces 0 to 2 are full and piece 3 has size 0. An empty text still sends one
  // empty piece.
  for (size_t i = 0; i <= count; ++i) {
    size_t size = i < count ? fc::kUploadPiece : n % fc::kUploadPiece;
    // For an empty last piece the source offset is the end of the text, and there is nothing to
    // copy.
    if (size > 0) std::memcpy(up.data(), text.data() + i * fc::kUploadPiece, size);
    rc = up.send(static_cast<uint32_t>(i), size, " size:");
    if (rc != 0) return rc;
  }
  rc = up.end();
  if (rc != 0) return rc;
  LOG_W << " send string success..., file_type:" << type << " md5value:" << md5val;
  return 0;
}

namespace {

// The download's steps write the lines of RecvFile.
constexpr const char* kRecvFn = "RecvFile";
#define RECV_LOG(level) OV_LOG_AS(level, kRecvFn)

// Sends the download request; 0 with the camera's answer, or the failure.
int requestDownload(SocketTcp& s, uint32_t reqid, int file_type, int msg_index, unsigned wait, std::string& reply) {
  fc::BeginMsg req;
  req.reqid = reqid;
  req.type = fc::kMsgDownload;
  req.index = static_cast<uint32_t>(msg_index);
  req.file_type = static_cast<uint32_t>(file_type);
  uint8_t head[fc::kBeginSize];
  fc::buildBegin(req, head);
  RECV_LOG(LOG_WARN) << "receive file, begin file_msg_begin msg_type:" << fc::kMsgDownload << " file_type:" << file_type
                     << " msg_index:" << msg_index;
  int rc = s.DoRequest(head, sizeof(head), wait, reply);
  if (rc != 0) {
    RECV_LOG(LOG_ERROR) << "send file_msg_begin error, sendrc:" << rc;
    return rc;
  }
  fc::Rsp rsp;
  fc::parseRsp(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), rsp);
  if (!fc::rspMatches(rsp, reqid, fc::kMsgDownload)) {
    RECV_LOG(LOG_ERROR) << " receive rsp_file_msg_head error"
                        << ", msg_reqid:" << rsp.reqid << ", msg_type:" << rsp.type << ", msg_errcode:" << rsp.errcode;
    return -4;
  }
  return 0;
}

// The camera's header: one receive, completed to its fixed 24 bytes when it
// arrives in pieces. A header that came with the answer is not lost.
int readFileHead(SocketTcp& s, const std::string& reply, int file_type, unsigned wait, fc::FileHead& fh) {
  std::vector<uint8_t> hbuf(fc::kHeadMaxSize, 0);
  // The inner min keeps the unsigned subtraction from wrapping when the reply is shorter than an
  // answer; the outer one keeps the copy inside hbuf. A reply 10 bytes longer than kRspSize gives
  // got = 10.
  int got = static_cast<int>(std::min(reply.size() - std::min(reply.size(), fc::kRspSize), hbuf.size()));
  if (got > 0) std::memcpy(hbuf.data(), reply.data() + fc::kRspSize, static_cast<size_t>(got));
  int rc = got > 0 ? 0 : s.RecvBuff(hbuf.data(), static_cast<int>(hbuf.size()), wait, false, &got);
  // With 10 bytes in hand and a minimum of 24, exactly 14 more are read behind them. Asking for
  // more could wait for bytes that the camera does not send before its header is acknowledged.
  if (rc == 0 && got < static_cast<int>(fc::kHeadMinSize))
    rc = s.RecvBuff(hbuf.data() + got, static_cast<int>(fc::kHeadMinSize) - got, wait, true);
  if (rc != 0) {
    RECV_LOG(LOG_ERROR) << " receive file_msg_head error, errcode:" << rc;
    return rc;
  }
  fc::parseFileHead(hbuf.data(), hbuf.size(), fh);
  // The header must be for the requested file type and carry a digest, because the finished file
  // is checked against it.
  if (fh.type != fc::kMsgBegin || fh.file_type != static_cast<uint32_t>(file_type) || fh.md5.empty()) {
    RECV_LOG(LOG_ERROR) << " receive file_msg_head error"
                        << ", msg_type:" << fh.type << ", file_type:" << fh.file_type << ", file_md5:" << fh.md5;
    return -4;
  }
  // A length of 0 is refused here because receiveFileData ends only after a piece brings the total
  // to the announced length, and empty pieces are not accepted.
  if (fh.file_length == 0) {
    RECV_LOG(LOG_ERROR) << " receive file_msg_head error, file_length:" << fh.file_length;
    return -4;
  }
  return 0;
}

// One data piece: its id, its length and its bytes. A piece is bounded and
// never carries bytes beyond the announced length.
int receivePiece(SocketTcp& s, const fc::FileHead& fh, uint64_t total, unsigned wait, fc::DataHead& dh,
                 std::vector<uint8_t>& data) {
  uint8_t id[fc::kDataIdSize];
  uint8_t lenbuf[4];
  int rc = s.RecvBuff(id, sizeof(id), wait, true);
  if (rc != 0) {
    RECV_LOG(LOG_ERROR) << " receive file_msg_data_head error, errcode:" << rc;
    return rc;
  }
  rc = s.RecvBuff(lenbuf, sizeof(lenbuf), wait, true);
  if (rc != 0) {
    RECV_LOG(LOG_ERROR) << " receive file_msg_data_len error, errcode:" << rc;
    return rc;
  }
  fc::parseDataId(id, sizeof(id), dh);
  dh.length = fc::le32(lenbuf);
  // The length is checked before the buffer is resized, so a bad value cannot cause a huge
  // allocation. With 1000 bytes announced and 600 received, a piece of 500 exceeds the remaining
  // 400 and gives -4. The subtraction cannot wrap, because this same test keeps total from passing
  // file_length.
  if (dh.reqid != fh.reqid || dh.type != fc::kMsgData || dh.length == 0 || dh.length > fc::kMaxDownloadPiece ||
      dh.length > fh.file_length - total) {
    RECV_LOG(LOG_ERROR) << " receive file_msg_data_head error, errcode:" << -4 << " msg_reqid:" << dh.reqid
                        << " tmp_msg_type:" << dh.type << " tmp_msg_len:" << dh.length;
    return -4;
  }
  data.resize(dh.length);
  rc = s.RecvBuff(data.data(), static_cast<int>(dh.length), wait, true);
  if (rc != 0) RECV_LOG(LOG_ERROR) << " receive file_msg_data error, errcode:" << rc;
  return rc;
}

// Pieces until the announced length, each written, summed and acknowledged;
// the digest is checked before the last acknowledgement.
int receiveFileData(SocketTcp& s, const fc::FileHead& fh, FILE* file, unsigned wait) {
  MD5 md5;
  uint64_t total = 0;
  std::vector<uint8_t> data;
  uint8_t ack[fc::kRspSize];
  for (;;) {
    fc::DataHead dh;
    if (int rc = receivePiece(s, fh, total, wait, dh, data)) return rc;
    if (std::fwrite(data.data(), 1, dh.length, file) != dh.length) {
      RECV_LOG(LOG_ERROR) << " fwrite error, errcode:" << 0;
      return -7;
    }
    md5.update(data.data(), dh.length);
    total += dh.length;
    // A digest mismatch returns before the acknowledgement of the last piece, so the camera is not
    // told that the final piece was accepted.
    if (total == fh.file_length) {
      std::string local = md5.toString();
      if (local != fh.md5) {
        RECV_LOG(LOG_ERROR) << "md5sum error, local sum md5 val:" << local << "  recv md5 val:" << fh.md5;
        return -5;
      }
    }
    // The piece's own index is echoed, which tells the camera which piece is meant; the index is
    // not checked for order here.
    fc::buildRsp({fh.reqid, fc::kMsgData, dh.index, 0}, ack);
    if (!s.Send(ack, sizeof(ack))) {
      RECV_LOG(LOG_ERROR) << " send file_msg_data_rsp error, msg_index:" << dh.index;
      return -2;
    }
    if (total == fh.file_length) {
      RECV_LOG(LOG_WARN) << " receive all file data success, total_receive_len:" << total;
      return 0;
    }
  }
}

}  // namespace

// Request, header, header acknowledgement and data follow each other on the same connection. The
// local file is created only after the header was accepted, so a refused request leaves an
// existing file untouched.
int SocketTcp::RecvFile(const char* local_file, int file_type, int msg_index, int timeout) {
  if (sock < 0 || !connected) {
    LOG_E << "socket have not create or connect before recvfile";
    return -6;
  }
  if (local_file == nullptr) {
    LOG_E << "local_file_name is NULL";
    return -1;
  }
  if (file_type < 0 || file_type > 26) {
    LOG_E << "recv_file_type is illegal, recv_file_type:" << file_type;
    return -1;
  }
  // For these types the caller's timeout is replaced by 18000000 ms, which is 5 hours for each
  // wait.
  if (file_type == 7 || file_type == 12 || file_type == 13) timeout = 18000000;
  SetSock(timeout);
  // A negative timeout becomes 0 because a plain conversion to unsigned would give a limit of many
  // days. With 0, the first recv that brings nothing ends the wait.
  const unsigned wait = timeout < 0 ? 0u : static_cast<unsigned>(timeout);
  std::string reply;
  int rc = requestDownload(*this, gen_req_id(), file_type, msg_index, wait, reply);
  if (rc != 0) return rc;
  fc::FileHead fh;
  if ((rc = readFileHead(*this, reply, file_type, wait, fh)) != 0) return rc;
  uint8_t ack[fc::kRspSize];
  // The id comes from the camera's header, not from the request; the data pieces are checked
  // against this same id.
  fc::buildRsp({fh.reqid, fc::kMsgBegin, fh.index, 0}, ack);
  if (!Send(ack, sizeof(ack))) {
    LOG_E << " send file_msg_head_rsp error";
    return -2;
  }
  FilePtr file = createLocalFile(local_file);
  if (!file) {
    LOG_E << "can't open local file:" << local_file;
    return -7;
  }
  // receiveFileData only borrows the stream. finishLocalFile then closes it and decides whether
  // the file stays, so all results after creation must go through it.
  return finishLocalFile(file, local_file, receiveFileData(*this, fh, file.get(), wait));
}

#undef RECV_LOG

// One request is answered by a row of chunks, each with its own header, and no acknowledgement is
// sent in between. The transfer ends with the chunk marked as last, and the sum of the chunks must
// then equal the announced total.
int SocketTcp::RecvRawImageV21(const char* local_file, unsigned arg, int timeout) {
  if (sock < 0 || !connected) {
    LOG_E << "socket have not create or connect before RecvRawImageV21";
    return -6;
  }
  if (local_file == nullptr) {
    LOG_E << "local_file_name is NULL when RecvRawImageV21";
    return -1;
  }
  SetSock(timeout);
  const unsigned wait = timeout < 0 ? 0u : static_cast<unsigned>(timeout);
  const uint32_t req_id = gen_req_id();
  tfp2::Request req;
  req.req_id = req_id;
  req.arg = arg;
  uint8_t out[tfp2::kRequestSize];
  tfp2::buildRequest(req, out);
  if (!Send(out, sizeof(out))) {
    LOG_E << "send tcp image v2.1 request failed, req_id:" << req_id;
    return -2;
  }

  FilePtr file = createLocalFile(local_file);
  if (!file) {
    LOG_E << "can't open local file:" << local_file << " for RecvRawImageV21";
    return -7;
  }
  std::vector<uint8_t> payload;
  // Chunks up to 262144 bytes fit without a new allocation; a larger accepted chunk makes the
  // vector grow.
  payload.reserve(262144);
  uint64_t received = 0;
  uint64_t old_total = 0;
  bool have_total = false;
  int rc = 0;
  // Failures leave the loop with break rather than return, so finishLocalFile below always closes
  // the file and removes a failed download.
  for (;;) {
    uint8_t hb[tfp2::kHeaderSize];
    rc = RecvBuff(hb, sizeof(hb), wait, true);
    if (rc != 0) {
      LOG_E << "recv tcp image v2.1 response header failed, errcode:" << rc;
      break;
    }
    tfp2::Header h;
    tfp2::parseHeader(hb, sizeof(hb), h);
    // Preset for the header checks that follow, which can then just break. It is replaced once a
    // payload is read or the final sum is compared.
    rc = -4;
    if (!tfp2::headerValid(h)) {
      LOG_E << "recv tcp image v2.1 decode response header failed";
      break;
    }
    if (h.status != 0) {
      LOG_E << "recv tcp image v2.1 server status error=" << h.status << " req_id(expect)=" << req_id
            << " rsp_req_id=" << h.rsp_req_id;
      break;
    }
    if (h.rsp_req_id != req_id) {
      LOG_E << "recv tcp image v2.1 request id mismatch"
            << " rsp_req_id:" << h.rsp_req_id << " req_id:" << req_id;
      break;
    }
    // The first header has nothing to be compared with, hence have_total. Later headers must
    // repeat the same total, since the bound on the chunk size is worked out from it.
    if (have_total && h.total_size != old_total) {
      LOG_E << "recv tcp image v2.1 total_size changed"
            << " old:" << old_total << " new:" << h.total_size;
      break;
    }
    // A chunk is bounded and never carries bytes beyond the announced size.
    if (h.chunk_size > tfp2::kMaxChunk || h.chunk_size > h.total_size - std::min(received, h.total_size)) {
      LOG_E << "recv tcp image v2.1 chunk too large, chunk_size:" << h.chunk_size << " received_size:" << received
            << " total_size:" << h.total_size;
      break;
    }
    if (h.chunk_size > 0) {
      payload.resize(h.chunk_size);
      rc = RecvBuff(payload.data(), static_cast<int>(h.chunk_size), wait, true);
      if (rc != 0) {
        LOG_E << "recv tcp image v2.1 payload failed, errcode:" << rc << " chunk_size:" << h.chunk_size;
        break;
      }
      size_t written = std::fwrite(payload.data(), 1, h.chunk_size, file.get());
      if (written != h.chunk_size) {
        LOG_E << "fwrite failed in RecvRawImageV21, write_len:" << written << " chunk_size:" << h.chunk_size;
        rc = -7;
        break;
      }
      received += h.chunk_size;
      if (!h.last()) {
        old_total = h.total_size;
        have_total = true;
        continue;
      }
    } else if (!h.last()) {
      LOG_E << "recv tcp image v2.1 invalid zero chunk before last chunk";
      break;
    }
    // The last mark alone is not enough: a stream that ends early, for example at 400000 of 500000
    // bytes, gives -4 and the file is removed.
    if (received == h.total_size) {
      LOG_W << "recv tcp image v2.1 success, req_id:" << req_id << " total_size:" << h.total_size;
      rc = 0;
    } else {
      LOG_E << "recv tcp image v2.1 total size mismatch"
            << " received_size:" << received << " total_size:" << h.total_size;
      rc = -4;
    }
    break;
  }
  return finishLocalFile(file, local_file, rc);
}

}  // namespace ZTAPI
