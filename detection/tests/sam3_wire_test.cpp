// The SAM3 service on the wire: generated stubs against a Python peer built
// from the same definition, golden bytes, hand-made replies and the
// connection holder.
#include <gtest/gtest.h>

#include <set>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "SAM3Service.h"
#include "det_test_util.h"
#include "sam3_client.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using namespace dettest;

namespace {

std::string python() { return "/usr/bin/python3"; }
std::string peer() { return std::string(OV_SOURCE_DIR) + "/detection/tests/py/sam3_peer.py"; }
// The generated Python modules are in the build tree while the peer script is in the source tree,
// so callers hand this directory over through PYTHONPATH.
std::string pyPath() { return std::string(OV_BINARY_DIR) + "/detection/gen-py"; }

// Runs the peer to its end and returns what it printed, without the trailing line break, so the
// text can be compared directly. Standard error goes into the same file: it explains a failure,
// but a warning printed by the peer would also become part of the result.
std::string runPeer(const std::string& args) {
  const std::string cmd = "PYTHONPATH=" + pyPath() + " " + python() + " " + peer() + " " + args + " > peer.out 2>&1";
  EXPECT_EQ(0, std::system(cmd.c_str())) << readFile("peer.out");
  std::string s = readFile("peer.out");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string hexOf(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // The bytes are read as unsigned char because a signed 0xff would be negative and index before
  // the digit table. The high half comes first, so 'a' gives "61".
  for (unsigned char c : bytes) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Writes the bare struct without a message header, so the result is its fields and the stop byte
// and can be compared byte for byte.
template <typename T>
std::string serialize(const T& v) {
  auto buf = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol p(buf);
  v.write(&p);
  return buf->getBufferAsString();
}

// A raw reply message in front of the client, written field by field.
struct Reply {
  // The writer and the client share this buffer: what a test writes through w is what the client
  // receives. The buffers are declared before their users because members are initialised in
  // declaration order.
  std::shared_ptr<TMemoryBuffer> in = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TMemoryBuffer> out = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TBinaryProtocol> w = std::make_shared<TBinaryProtocol>(in);
  SAM3ServiceClient client{sorbanet::makeProtocol(in), sorbanet::makeProtocol(out)};
  explicit Reply(const std::string& name = "detect",
                 apache::thrift::protocol::TMessageType type = apache::thrift::protocol::T_REPLY) {
    // The header is written on construction with sequence id 0. A test then adds the body field by
    // field and calls the client's recv_ method without sending a request.
    w->writeMessageBegin(name, type, 0);
  }
};

void writeImage(TBinaryProtocol& w, int width, int height, const std::string& data) {
  using namespace apache::thrift::protocol;
  // The binary protocol writes no bytes for a struct's beginning, nor for the end of a field; the
  // stop field alone closes the struct. Leaving it out would make the reader take the following
  // bytes as another field.
  w.writeStructBegin("ImageData");
  w.writeFieldBegin("width", T_I32, 1);
  w.writeI32(width);
  w.writeFieldBegin("height", T_I32, 2);
  w.writeI32(height);
  w.writeFieldBegin("channels", T_I32, 3);
  w.writeI32(1);
  w.writeFieldBegin("data", T_STRING, 4);
  w.writeBinary(data);
  w.writeFieldStop();
}

// One SAM3Result; `score_type` other than T_DOUBLE mistypes the score.
void writeResult(TBinaryProtocol& w, apache::thrift::protocol::TType score_type, bool extra_field) {
  using namespace apache::thrift::protocol;
  // List elements have no header of their own, so a result starts directly with its first field. A
  // mistyped score still has a matching type byte and value, which lets the reader step over it
  // correctly.
  w.writeFieldBegin("score", score_type, 1);
  if (score_type == T_DOUBLE)
    w.writeDouble(0.75);
  else
    w.writeI32(3);
  // Fields 2 to 5 get ten times their id, so the last of them, h, is expected as 50.
  for (int16_t id = 2; id <= 5; ++id) {
    w.writeFieldBegin("", T_DOUBLE, id);
    w.writeDouble(id * 10.0);
  }
  // The extra field stands before the mask on purpose: if its length were skipped wrongly, the
  // mask after it could not be decoded.
  if (extra_field) {
    w.writeFieldBegin("future", T_STRING, 9);
    w.writeString(std::string("ignored"));
  }
  w.writeFieldBegin("mask", T_STRUCT, 6);
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after the first byte.
  writeImage(w, 2, 1, std::string("\x01\x00", 2));
  w.writeFieldStop();
}

}  // namespace

TEST(Sam3Wire, GoldenBytesMatchTheSpecAndThePythonPeer) {
  // ImageData by hand from the binary protocol: i32 fields, binary, stop.
  ImageData img;
  img.__set_width(2);
  img.__set_height(1);
  img.__set_channels(1);
  img.__set_data("ab");
  // Each integer field is type 08, a two-byte id and a four-byte big-endian value, so width 2 is
  // 08 0001 00000002. The data is type 0b, id 4, length 2 and the bytes 61 62, and 00 is the stop.
  EXPECT_EQ(
      "080001000000020800020000000108000300000001"
      "0b0004000000026162"
      "00",
      hexOf(serialize(img)));
  SAM3Result r;
  // The peer builds the same values on its side. 0.1 has no exact binary form, so it shows that
  // the full double is sent, and -1.25 covers the sign bit.
  r.score = 0.5;
  r.cx = -1.25;
  r.cy = 3.0;
  r.w = 640.0;
  r.h = 0.1;
  r.mask.width = 2;
  r.mask.height = 1;
  r.mask.channels = 1;
  // A zero byte and 0xff show that the data is handled as binary: neither cut at the zero nor
  // converted as text.
  r.mask.data = std::string("\x00\xff", 2);
  EXPECT_EQ(runPeer("bytes result"), hexOf(serialize(r)));
  SAM3Exception e;
  e.error_code = 7;
  e.error_message = "x";
  EXPECT_EQ(runPeer("bytes exception"), hexOf(serialize(e)));
  SAM3Service_detect_args args;
  args.image.width = 1;
  args.image.height = 1;
  args.image.channels = 3;
  args.image.data = "abc";
  args.key_word = "box";
  EXPECT_EQ(runPeer("bytes args"), hexOf(serialize(args)));
}

TEST(Sam3Wire, PrintFormsAndWhatTexts) {
  SAM3Exception e;
  e.error_code = 7;
  e.error_message = "x";
  EXPECT_STREQ("TException - service has thrown: SAM3Exception(error_code=7, error_message=x)", e.what());
  SAM3Result a, b;
  a.score = 0.5;
  b.score = 0.1;
  std::ostringstream sa, sb;
  sa << a;
  sb << b;
  // Looking for the text at position 0 checks the beginning and leaves whatever follows open. It
  // also fixes the defaults of a new mask: 960 x 540 with 3 channels and no data.
  EXPECT_EQ(0u, sa.str().find("SAM3Result(score=0.5, cx=0, cy=0, w=0, h=0, mask=ImageData(width=960, height=540, "
                              "channels=3, data=)"));
  // 0.1 is printed with 17 significant digits, enough to read back the same double, whereas 0.5
  // stays short because it is exact.
  EXPECT_NE(std::string::npos, sb.str().find("score=0.10000000000000001"));
  SAM3Service_detect_args args;
  // An argument with a default counts as set from construction, even though nobody has assigned
  // it.
  EXPECT_TRUE(args.__isset.nms);
  EXPECT_FALSE(args.nms);
}

TEST(Sam3Wire, HandMadeRepliesToTheClient) {
  using namespace apache::thrift::protocol;
  {  // An unknown field inside a result is skipped.
    Reply r;
    r.w->writeStructBegin("");
    // Field 0 of a result struct is the return value; declared exceptions use the positive ids,
    // such as 1 for the error further down.
    r.w->writeFieldBegin("success", T_LIST, 0);
    r.w->writeListBegin(T_STRUCT, 1);
    writeResult(*r.w, T_DOUBLE, true);
    r.w->writeFieldStop();
    std::vector<SAM3Result> out;
    r.client.recv_detect(out);
    ASSERT_EQ(1u, out.size());
    EXPECT_DOUBLE_EQ(0.75, out[0].score);
    EXPECT_DOUBLE_EQ(50.0, out[0].h);
    EXPECT_EQ(2, out[0].mask.width);
  }
  {  // A required field of another wire type is skipped, then missing.
    Reply r;
    r.w->writeStructBegin("");
    r.w->writeFieldBegin("success", T_LIST, 0);
    r.w->writeListBegin(T_STRUCT, 2);
    writeResult(*r.w, T_DOUBLE, false);
    // The second score is written as an i32. The reader reaches the end of the element before it
    // reports the required field, so the error type is invalid data and not a broken stream.
    writeResult(*r.w, T_I32, false);
    r.w->writeFieldStop();
    std::vector<SAM3Result> out;
    try {
      r.client.recv_detect(out);
      FAIL() << "no exception";
    } catch (const TProtocolException& e) {
      EXPECT_EQ(TProtocolException::INVALID_DATA, e.getType());
      EXPECT_STREQ("TProtocolException: Invalid data", e.what());
    }
    EXPECT_EQ(2u, out.size());  // resized to the announced count, filled up to the failing element
    EXPECT_DOUBLE_EQ(0.75, out[0].score);
  }
  {  // No field at all.
    Reply r;
    // The struct is well formed but has neither a return value nor an exception, and the client
    // must not take that for an empty list.
    r.w->writeStructBegin("");
    r.w->writeFieldStop();
    std::vector<SAM3Result> out;
    try {
      r.client.recv_detect(out);
      FAIL() << "no exception";
    } catch (const TApplicationException& e) {
      EXPECT_EQ(TApplicationException::MISSING_RESULT, e.getType());
      EXPECT_STREQ("detect failed: unknown result", e.what());
    }
  }
  for (int32_t count : {INT32_MAX, INT32_MIN}) {  // 2^31 elements announced: refused, nothing allocated
    Reply r;
    r.w->writeStructBegin("");
    r.w->writeFieldBegin("success", T_LIST, 0);
    // A list header is the element type byte followed by an i32 count. Writing the two parts by
    // hand announces a count with no elements behind it.
    r.w->writeByte(T_STRUCT);
    r.w->writeI32(count);
    std::vector<SAM3Result> out;
    EXPECT_THROW(r.client.recv_detect(out), TProtocolException) << count;
    EXPECT_LT(out.size(), 2u);
  }
  {  // A mask announcing more bytes than a message may hold.
    Reply r;
    r.w->writeStructBegin("");
    r.w->writeFieldBegin("success", T_LIST, 0);
    r.w->writeListBegin(T_STRUCT, 1);
    r.w->writeFieldBegin("mask", T_STRUCT, 6);
    r.w->writeFieldBegin("data", T_STRING, 4);
    // Just the length is written, one above the limit, and no data follows. The expected exception
    // type matters: an attempt to read the bytes would end in a transport error instead of a
    // protocol error.
    r.w->writeI32(sorbanet::kMaxStringBytes + 1);
    std::vector<SAM3Result> out;
    EXPECT_THROW(r.client.recv_detect(out), TProtocolException);
  }
  for (int8_t bad : {int8_t(-1), int8_t(5), int8_t(40)}) {  // a type byte the protocol does not have
    Reply r;
    r.w->writeStructBegin("");
    // 5 is a gap in Thrift's type numbers, 40 lies above them and -1 below. The id that follows
    // completes the field header, so the failure comes from the type and not from a short message.
    r.w->writeByte(bad);
    r.w->writeI16(0);
    std::vector<SAM3Result> out;
    try {
      r.client.recv_detect(out);
      FAIL() << "no exception";
    } catch (const TProtocolException& e) {
      EXPECT_EQ(TProtocolException::INVALID_DATA, e.getType()) << int(bad);
    }
  }
  {  // An empty success list is no error; the SAM3 error comes as an exception.
    Reply r;
    r.w->writeStructBegin("");
    r.w->writeFieldBegin("success", T_LIST, 0);
    r.w->writeListBegin(T_STRUCT, 0);
    r.w->writeFieldStop();
    // The three old elements have to go: a received list replaces the content of the vector and is
    // not appended to it.
    std::vector<SAM3Result> out(3);
    r.client.recv_detect(out);
    EXPECT_TRUE(out.empty());
  }
  {
    Reply r;
    r.w->writeStructBegin("");
    r.w->writeFieldBegin("error", T_STRUCT, 1);
    SAM3Exception e;
    e.error_code = 9;
    e.error_message = "busy";
    // The exception writes its own stop byte; the stop written after it closes the result struct
    // around it.
    e.write(r.w.get());
    r.w->writeFieldStop();
    std::vector<SAM3Result> out;
    try {
      r.client.recv_detect(out);
      FAIL() << "no exception";
    } catch (const SAM3Exception& got) {
      EXPECT_EQ(9, got.error_code);
      EXPECT_EQ("busy", got.error_message);
    }
  }
  {  // An exception message carries a TApplicationException.
    // With this message type the body is the TApplicationException itself, without a result struct
    // around it, so the client has to look at the header before it decodes.
    Reply r("ping", T_EXCEPTION);
    TApplicationException x(TApplicationException::UNKNOWN_METHOD, "Invalid method name: 'ping'");
    x.write(r.w.get());
    std::string s;
    try {
      r.client.recv_ping(s);
      FAIL() << "no exception";
    } catch (const TApplicationException& e) {
      EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, e.getType());
    }
  }
}

TEST(Sam3Wire, ProcessorAnswersUnknownMethodsByName) {
  using namespace apache::thrift::protocol;
  struct H : SAM3ServiceIf {
    void detect(std::vector<SAM3Result>&, const ImageData&, const std::string&, bool) override {
      throw std::runtime_error("handler broke");
    }
    void getStatus(std::string& s) override { s = "ok"; }
    void ping(std::string& s) override { s = "pong"; }
  };
  SAM3ServiceProcessor proc(std::make_shared<H>());
  // The processor reads requests from in and writes replies to out. The same pair of buffers
  // serves both halves of the test, so the first reply must be read completely before the second
  // call.
  auto in = std::make_shared<TMemoryBuffer>(), out = std::make_shared<TMemoryBuffer>();
  auto ip = std::make_shared<TBinaryProtocol>(in), op = std::make_shared<TBinaryProtocol>(out);
  // The sequence id 42 is there to be recognised: the reply must repeat both the name and the id
  // of the call it answers.
  ip->writeMessageBegin("nosuch", T_CALL, 42);
  ip->writeStructBegin("");
  ip->writeFieldStop();
  ip->writeMessageEnd();
  proc.process(ip, op, nullptr);
  std::string name;
  TMessageType type;
  int32_t seq = 0;
  op->readMessageBegin(name, type, seq);
  EXPECT_EQ("nosuch", name);
  EXPECT_EQ(T_EXCEPTION, type);
  EXPECT_EQ(42, seq);
  TApplicationException x;
  x.read(op.get());
  EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, x.getType());
  EXPECT_STREQ("Invalid method name: 'nosuch'", x.what());

  // A handler failing with a standard exception: type 0 with its text.
  SAM3ServiceClient c(op, ip);
  // The client is wired as the processor's mirror image, reading from op and writing to ip. Both
  // ends run in this thread, so send, process and receive must be called in that order.
  c.send_detect(ImageData(), "box", false);
  proc.process(ip, op, nullptr);
  std::vector<SAM3Result> res;
  try {
    c.recv_detect(res);
    FAIL() << "no exception";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(TApplicationException::UNKNOWN, e.getType());
    EXPECT_STREQ("handler broke", e.what());
  }
}

TEST(Sam3Wire, OurClientAgainstThePythonServer) {
  DET_ENTER_NETNS();
  for (const std::string mode : {"normal", "exception", "error"}) {
    // A ready file left by the previous mode would end the wait at once, before the new server is
    // listening, so it is removed before each start.
    std::filesystem::remove("py.ready");
    Child server({"/usr/bin/env", "PYTHONPATH=" + pyPath(), python(), peer(), "server", "9090", mode, "py.ready"},
                 "py.log");
    ASSERT_TRUE(waitForFile("py.ready", 15000)) << readFile("py.log");
    // No port is given here, so the holder uses its default, which has to be the 9090 passed to
    // the server.
    SAM3ThriftClient holder("127.0.0.1");
    ASSERT_TRUE(holder.transport->isOpen());
    std::string pong;
    holder.client->ping(pong);
    EXPECT_EQ("pong", pong);
    ImageData img;
    img.width = 3;
    img.height = 2;
    img.channels = 3;
    // 18 letters are exactly 3 x 2 pixels of 3 channels.
    img.data = "abcdefghijklmnopqr";
    std::vector<SAM3Result> out;
    if (mode == "normal") {
      holder.client->detect(out, img, "four", true);
      ASSERT_EQ(2u, out.size());
      EXPECT_DOUBLE_EQ(0.5, out[0].score);
      // The peer returns the length of the key word as w: "four" gives 4.
      EXPECT_DOUBLE_EQ(4.0, out[0].w);  // the key word reached the peer
      EXPECT_DOUBLE_EQ(1.0, out[0].h);  // and nms
      // The mask is the first 3 x 2 = 6 image bytes in reverse, which shows that the image arrived
      // with its bytes in order.
      EXPECT_EQ("fedcba", out[0].mask.data);
      EXPECT_DOUBLE_EQ(0.1, out[1].score);
      std::string status;
      holder.client->getStatus(status);
      EXPECT_EQ("python peer", status);
    } else if (mode == "exception") {
      try {
        holder.client->detect(out, img, "box", false);
        FAIL() << "no exception";
      } catch (const SAM3Exception& e) {
        EXPECT_EQ(7, e.error_code);
        EXPECT_STREQ("TException - service has thrown: SAM3Exception(error_code=7, error_message=x)", e.what());
      }
    } else {
      // An error that the service definition does not declare arrives as a general application
      // exception, not as a SAM3Exception.
      EXPECT_THROW(holder.client->detect(out, img, "box", false), TApplicationException);
    }
  }
}

TEST(Sam3Wire, PythonClientAgainstOurServer) {
  DET_ENTER_NETNS();
  cv::Mat labels = cv::Mat::zeros(6, 8, CV_16UC1);
  // Both rectangles have 6 pixels, 3 x 2 and 2 x 3. The labels 1 and 4 leave a gap that must not
  // produce empty results, so two detections are expected.
  labels(cv::Rect(1, 1, 3, 2)).setTo(1);
  labels(cv::Rect(5, 3, 2, 3)).setTo(4);
  ASSERT_TRUE(cv::imwrite("labels.png", labels));
  Child server;
  // Two refused pings give the client "not ready" twice before the first "pong".
  startFakeServer(server, {"--labels", "labels.png", "--refuse-pings", "2", "--port", "9091"});
  runPeer("client 9091 py.json 8 6");
  const auto j = nlohmann::json::parse(readFile("py.json"));
  EXPECT_EQ((std::vector<std::string>{"not ready", "not ready", "pong"}), j["pings"].get<std::vector<std::string>>());
  ASSERT_EQ(2u, j["detect"].size());
  EXPECT_EQ(6, j["detect"][0]["ones"]);
  EXPECT_EQ(6, j["detect"][1]["ones"]);
  // The centre is that of the box edges: 1 + 3 / 2 = 2.5. The mean of the pixel columns 1, 2 and 3
  // would be 2.
  EXPECT_DOUBLE_EQ(2.5, j["detect"][0]["cx"].get<double>());
  EXPECT_EQ(8, j["detect"][0]["mw"]);
  EXPECT_EQ(2, j["wrong_size"][0]);
  EXPECT_EQ("nosuch", j["unknown"][0]);
  EXPECT_EQ(3, j["unknown"][1]);  // exception message
  EXPECT_EQ(5, j["unknown"][2]);  // the call's sequence id
  EXPECT_EQ(1, j["unknown"][3]);  // unknown method
  EXPECT_EQ("Invalid method name: 'nosuch'", j["unknown"][4]);
}

TEST(Sam3Holder, RefusedStaysUnconnectedAndPrintsOnce) {
  DET_ENTER_NETNS();
  // The constructor itself tries to connect and prints the outcome, so both streams must be
  // captured before the holder is built.
  CaptureFd err(2), out(1);
  auto holder = std::make_unique<SAM3ThriftClient>("localhost");
  EXPECT_FALSE(holder->transport->isOpen());
  ASSERT_TRUE(holder->client);
  Child server;
  // The service starts after the failed attempt. The ping must still fail with NOT_OPEN, which
  // shows that a holder does not reconnect by itself.
  startFakeServer(server, {});
  std::string s;
  try {
    holder->client->ping(s);
    FAIL() << "no exception";
  } catch (const TTransportException& e) {
    EXPECT_EQ(TTransportException::NOT_OPEN, e.getType());
  }
  holder.reset();  // never opened: writes nothing
  // Both captures end before the checks, so that the test framework's own messages are not caught
  // in them.
  const std::string o1 = out.release();
  const std::string e1 = err.release();
  EXPECT_NE(std::string::npos, e1.find("Connection failed: ")) << e1;
  EXPECT_EQ("", o1);

  CaptureFd out2(1);
  {
    // The inner scope destroys the holder before the capture is read; otherwise the closing line
    // would not be in the text yet.
    SAM3ThriftClient live("localhost");
    ASSERT_TRUE(live.transport->isOpen());
    live.client->ping(s);
    EXPECT_EQ("pong", s);
  }
  EXPECT_EQ("Connected to server localhost:9090\nConnection closed\n", out2.release());
}

TEST(Sam3Holder, ConnectionCarriesMoreThanTheMessageLimitInTotal) {
  DET_ENTER_NETNS();
  // 20 masks of 1920 x 1080 per reply: about 41 MB each.
  cv::Mat labels = cv::Mat::zeros(1080, 1920, CV_16UC1);
  // Squares of 80 at a pitch of 90 do not touch, and the last one ends at column 1794, inside the
  // 1920. Each label thus gives a separate mask.
  for (int i = 0; i < 20; ++i) labels(cv::Rect(90 * i + 5, 100, 80, 80)).setTo(i + 1);
  ASSERT_TRUE(cv::imwrite("labels.png", labels));
  Child server;
  startFakeServer(server, {"--labels", "labels.png"});
  SAM3ThriftClient holder("localhost");
  ImageData img;
  img.width = 1920;
  img.height = 1080;
  img.channels = 3;
  img.data.assign(1920u * 1080u * 3u, '\x7f');
  // The total of about 166 MB passes Thrift's default message limit of 100 MB while each reply
  // stays below it, so a byte count that ran on over the connection would fail in one of the later
  // calls.
  for (int call = 0; call < 4; ++call) {  // 4 x 41 MB received on one connection
    std::vector<SAM3Result> out;
    ASSERT_NO_THROW(holder.client->detect(out, img, "box", false)) << call;
    ASSERT_EQ(20u, out.size());
  }
}

TEST(Sam3Holder, MessageBudgetStartsAfreshWithEveryMessage) {
  // A 1000-byte message limit; twelve replies of about 300 bytes each, read
  // through the small-string path that counts consumed bytes.
  auto config = std::make_shared<apache::thrift::TConfiguration>(1000);
  auto wire = [] {
    auto mem = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol w(mem);
    // One reply is 21 bytes of header, 7 for the field and its length, 280 of text and a stop: 309
    // bytes. Three fit into the limit of 1000 and the fourth does not, and twelve make 3708.
    for (int i = 0; i < 12; ++i) {
      w.writeMessageBegin("getStatus", apache::thrift::protocol::T_REPLY, 0);
      w.writeStructBegin("");
      w.writeFieldBegin("success", apache::thrift::protocol::T_STRING, 0);
      w.writeString(std::string(280, 'a' + i));
      w.writeFieldStop();
      w.writeMessageEnd();
    }
    return mem;
  };
  // Returns how many replies were read correctly in a row. Each one has its own letter, so a reply
  // that is shifted or repeated ends the count just as an exception does.
  auto readAll = [](std::shared_ptr<apache::thrift::transport::TTransport> t) {
    SAM3ServiceClient c(std::make_shared<TBinaryProtocol>(t), std::make_shared<TBinaryProtocol>(t));
    int n = 0;
    try {
      for (; n < 12; ++n) {
        std::string s;
        c.recv_getStatus(s);
        if (s != std::string(280, char('a' + n))) break;
      }
    } catch (const TTransportException&) {}
    return n;
  };
  // Each reading drains its buffer, so wire() builds a fresh one per transport. Contents, buffer
  // sizes and limit are equal for both, which leaves the transport as the one difference.
  EXPECT_EQ(12, readAll(std::make_shared<sorbanet::MessageBufferedTransport>(wire(), 512, 512, config)));
  // The plain buffered transport counts across messages and stops early.
  EXPECT_LT(readAll(std::make_shared<apache::thrift::transport::TBufferedTransport>(wire(), 512, 512, config)), 12);
}

// Replies of `count` masks of side x side bytes, mask k filled with seed + k.
std::shared_ptr<TMemoryBuffer> maskReplies(const std::vector<std::pair<int, char>>& replies, int count) {
  // Puts the replies one after another into a single buffer, so that a client reads them in turn
  // as on an open connection.
  auto mem = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol w(mem);
  for (const auto& [side, seed] : replies) {
    SAM3Service_detect_result r;
    r.success.resize(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
      ImageData& m = r.success[static_cast<size_t>(k)].mask;
      m.width = m.height = side;
      m.channels = 1;
      m.data.assign(static_cast<size_t>(side) * static_cast<size_t>(side), static_cast<char>(seed + k));
    }
    // The result writes its list only when this flag is set; without it the client would report a
    // missing result.
    r.__isset.success = true;
    w.writeMessageBegin("detect", apache::thrift::protocol::T_REPLY, 0);
    r.write(&w);
    w.writeMessageEnd();
  }
  return mem;
}

TEST(Sam3Holder, MasksDecodeIntoStorageGivenBack) {
  auto pool = std::make_shared<sorbanet::BinaryPool>();
  auto wire = std::make_shared<sorbanet::MessageBufferedTransport>(
      maskReplies({{300, 'a'}, {300, 'k'}, {260, 'p'}, {400, 'u'}}, 3), 512, 512);
  // The pool is given to the reading protocol alone, since it is the incoming masks that need
  // large storage.
  SAM3ServiceClient c(sorbanet::makeProtocol(wire, pool), sorbanet::makeProtocol(wire));
  const auto expectMasks = [](const std::vector<SAM3Result>& out, int side, char seed) {
    // An ASSERT inside a lambda leaves just the lambda, so the test goes on after a wrong count;
    // it does protect the indexing below it.
    ASSERT_EQ(3u, out.size());
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(std::string(static_cast<size_t>(side * side), static_cast<char>(seed + k)),
                out[static_cast<size_t>(k)].mask.data);
  };
  std::vector<SAM3Result> out;
  c.recv_detect(out);
  expectMasks(out, 300, 'a');
  std::set<const char*> first;
  for (auto& r : out) {
    // The address is noted before the string is given away. It later identifies the storage when a
    // new mask has been decoded into it.
    first.insert(r.mask.data.data());
    pool->give(r.mask.data);
  }
  EXPECT_EQ(3u, pool->size());
  out.clear();
  c.recv_detect(out);  // the same sizes: decoded into the storage given back
  expectMasks(out, 300, 'k');
  for (auto& r : out) EXPECT_EQ(1u, first.count(r.mask.data.data()));
  EXPECT_EQ(0u, pool->size());
  for (auto& r : out) pool->give(r.mask.data);
  out.clear();
  // 260 x 260 = 67600 bytes fit into the kept 90000. The comparison with the fresh letters also
  // shows that no old bytes remain at the end.
  c.recv_detect(out);  // smaller masks shorten the kept strings
  expectMasks(out, 260, 'p');
  for (auto& r : out) EXPECT_EQ(1u, first.count(r.mask.data.data()));
  for (auto& r : out) pool->give(r.mask.data);
  out.clear();
  // 400 x 400 = 160000 bytes are more than the kept 90000, so nothing is taken and the pool still
  // holds its three strings afterwards.
  c.recv_detect(out);  // larger ones than any kept string get their own memory
  expectMasks(out, 400, 'u');
  EXPECT_EQ(3u, pool->size());
}

TEST(Sam3Holder, KeptStorageIsBounded) {
  sorbanet::BinaryPool pool;
  // One byte under the minimum is already too small to be kept.
  std::string small(sorbanet::BinaryPool::kMinBytes - 1, 'x');
  pool.give(small);
  EXPECT_EQ(0u, pool.size());
  for (size_t i = 0; i < sorbanet::BinaryPool::kMaxStrings + 5; ++i) {
    std::string s(sorbanet::BinaryPool::kMinBytes, 'y');
    pool.give(s);
  }
  EXPECT_EQ(sorbanet::BinaryPool::kMaxStrings, pool.size());
  sorbanet::BinaryPool bytes;
  for (int i = 0; i < 3; ++i) {
    std::string s;
    // The string is reserved but stays empty, so the bound has to count capacity and not length.
    // Two make 200 MiB and are kept; a third would make 300.
    s.reserve(100u * 1024 * 1024);
    bytes.give(s);
  }
  EXPECT_EQ(2u, bytes.size());  // 256 MiB at most
  std::string taken;
  bytes.take(taken, 1000);  // small requests take nothing
  EXPECT_TRUE(taken.empty());
  // A kept string of 100 MiB can serve this request of 90. It leaves the pool, so one remains, and
  // it arrives with its capacity intact.
  bytes.take(taken, 90u * 1024 * 1024);
  EXPECT_EQ(1u, bytes.size());
  EXPECT_GE(taken.capacity(), 90u * 1024 * 1024);
}

TEST(Sam3Holder, RequestStorageIsKeptAndRowsFollowTheStep) {
  DET_ENTER_NETNS();
  CaptureFd err(2), out(1);
  SAM3ThriftClient holder("127.0.0.1", 1);  // refused: only the kept storage is used
  cv::Mat big(40, 60, CV_8UC3);
  cv::randu(big, cv::Scalar::all(0), cv::Scalar::all(255));
  // The region shares the rows of the larger image: a row has 90 bytes of its own, but the next
  // one starts 180 bytes on. request() therefore needs the step, and a copy in one block would
  // pick up foreign pixels.
  const cv::Mat roi = big(cv::Rect(5, 7, 30, 20));
  const ImageData& a = holder.request(roi.data, roi.cols, roi.rows, 3, roi.step[0]);
  EXPECT_EQ(30, a.width);
  EXPECT_EQ(20, a.height);
  EXPECT_EQ(3, a.channels);
  const cv::Mat copy = roi.clone();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.data), copy.total() * 3), a.data);
  const char* storage = a.data.data();
  // A second request of the same size must reuse the first one's memory. The image returned
  // earlier is therefore good only until the next call, which is why its content is checked before
  // this line.
  const ImageData& b = holder.request(copy.data, copy.cols, copy.rows, 3, copy.step[0]);
  EXPECT_EQ(storage, b.data.data());
  std::vector<SAM3Result> results(2);
  // One mask reaches the minimum size and the other is empty, so the pool gains one string while
  // the result list is cleared altogether.
  results[0].mask.data.assign(sorbanet::BinaryPool::kMinBytes, 'm');
  holder.recycle(results);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(1u, holder.pool->size());
}

TEST(Sam3Wire, SingletonFactoryProcessorsShareOneHandler) {
  struct H : SAM3ServiceIf {
    int pings = 0;
    void detect(std::vector<SAM3Result>&, const ImageData&, const std::string&, bool) override {}
    void getStatus(std::string& s) override { s = "ok"; }
    void ping(std::string& s) override {
      ++pings;
      s = "pong";
    }
  };
  auto handler = std::make_shared<H>();
  SAM3ServiceProcessorFactory factory(std::make_shared<SAM3ServiceIfSingletonFactory>(handler));
  apache::thrift::TConnectionInfo info;
  // Each call gets its own buffers and runs send, process and receive in one thread, so the
  // handler is the one thing the two processors have in common.
  auto callPing = [](const std::shared_ptr<apache::thrift::TProcessor>& proc) {
    auto in = std::make_shared<TMemoryBuffer>(), out = std::make_shared<TMemoryBuffer>();
    auto ip = std::make_shared<TBinaryProtocol>(in), op = std::make_shared<TBinaryProtocol>(out);
    SAM3ServiceClient c(op, ip);
    c.send_ping();
    proc->process(ip, op, nullptr);
    std::string s;
    c.recv_ping(s);
    return s;
  };
  {
    auto a = factory.getProcessor(info);
    auto b = factory.getProcessor(info);
    EXPECT_EQ("pong", callPing(a));
    EXPECT_EQ("pong", callPing(b));
  }
  EXPECT_EQ(2, handler->pings);
  // Two references remain once the processors are gone, the test's own and the one held through
  // the factory, so the count less one is 1.
  EXPECT_EQ(1, handler.use_count() - 1);  // released processors leave the handler alive
}
