// Texts kept in device memory (read and written through GVCP memory, or the
// TCP file channel when they do not fit), and the device description
// package that the first URL names: fetched from device memory, saved,
// unzipped and turned into a table of function items.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "device_component.h"
#include "device_gige.h"
#include "ov_zip.h"
#include "socket_tcp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

// One GVCP read of a text asks for this many bytes, and the text ends at the first zero byte among
// them. A text that fills all 3072 bytes has no terminator and is taken whole.
constexpr size_t kMemTextSize = 3072;
// The longest text written straight to device memory: 1472 bytes still go through setmem, 1473
// take the file channel.
constexpr size_t kMemWriteMax = 1472;
constexpr size_t kUrlSize = 512;
constexpr uint16_t kZipPiece = 536;
// Upper bound for the package length that the device states, 16777216 bytes. That length sizes a
// buffer, so it is checked against this bound before the buffer is allocated.
constexpr uint32_t kMaxPackage = 16u << 20;
constexpr int kFileChannelPort = 9900;

// File types of the file channel by memory address.
int readFileType(unsigned address) {
  // A result of -1 means that the file channel does not serve the address, so a failed memory read
  // has no second way.
  switch (address) {
    case 0x10008128: return 20;
    case 0x10009928: return 21;
    case 0x10008D28: return 22;
    case 0x1002B1B8: return 23;
    default: return -1;
  }
}

int writeFileType(unsigned address) {
  // Fewer addresses than for reading: 0x10008D28 and 0x1002B1B8 have no write type, so a text over
  // kMemWriteMax for them ends in OV_W_NOT_SUPPORT, while a shorter one still goes through setmem.
  switch (address) {
    case 0x10008128: return 20;
    case 0x10009928: return 21;
    default: return -1;
  }
}

// The search for the terminator is bounded by max, so p need not be terminated: with max 4, the
// bytes 'a', 'b', 0, 'c' give "ab", and four letters give all four.
std::string cText(const uint8_t* p, size_t max) {
  const void* end = std::memchr(p, 0, max);
  return std::string(reinterpret_cast<const char*>(p),
                     end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - p) : max);
}

// Hexadecimal text with an optional "0x"; stops at the first other character.
uint32_t parseHex(const std::string& text) {
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  uint32_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) break;
    // Each digit moves the value up four bits: "0x1F0" goes 1, 31, 496. Past eight digits the
    // first ones drop out at the top, so "123456789" gives 0x23456789.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// Saturates instead of wrapping: "4294967295" gives 2147483647. Text that does not start with a
// number gives 0, as strtol does, so the caller cannot tell it from a real zero.
int32_t parseDec(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  return static_cast<int32_t>(std::max<long>(INT32_MIN, std::min<long>(INT32_MAX, v)));
}

// A package name from the camera is one plain file name in the working
// folder: its last path component, of letters, digits, '.', '_' and '-'.
bool plainFileName(std::string& name) {
  // The caller's string is changed in place, even when the answer is then false: "pkg/cam.zip"
  // becomes "cam.zip". get_zip_info therefore logs a refused name from first_url.
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  // Both dot names consist of allowed characters, so the loop below would let them through
  // although they name folders.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Reads a whole file into `text` without following a link; empty when it
// cannot be opened.
void readWhole(const char* path, std::string& text) {
  text.clear();
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
}

}  // namespace

// Turns a result of RecvFile or SendString into an OV_STATE and logs the known failures with the
// file type. A result outside 0 to -7 becomes OV_ERROR without a log line.
OV_STATE DeviceGige::file_channel_state(int result, int file_type) {
  switch (result) {
    case 0: return OV_SUCCESS;
    case -1:
      LOG_E << id() << " tcp file transmission input param illegal, file_type:" << file_type;
      return OV_E_FILE_INVALID;
    case -2: LOG_E << id() << " tcp file transmission send failed, file_type:" << file_type; return OV_E_NETWORK_ERROR;
    case -3:
      LOG_E << id() << " tcp file transmission receive rsp network error, file_type:" << file_type;
      return OV_E_NETWORK_ERROR;
    case -4:
      LOG_E << id() << " tcp file transmission receive rsp msg not match, file_type:" << file_type;
      return OV_E_DEVICE_ERROR;
    case -5:
      LOG_E << id() << " tcp file transmission md5sum error, file_type:" << file_type;
      return OV_E_CRC_CHECK_FAILED;
    case -6:
      LOG_E << id() << " tcp file transmission socket has not connected, file_type:" << file_type;
      return OV_ERROR;
    case -7: LOG_E << id() << " tcp file format error or can't open, file_type:" << file_type; return OV_E_FILE_INVALID;
    default: return OV_ERROR;
  }
}

// The caller owns the socket and calls this after it has found a file type, so an unsupported
// address costs no connection attempt. The address itself serves the log message only.
bool DeviceGige::open_file_channel(SocketTcp& tcp, unsigned address) {
  int local_port = 0, remote_port = kFileChannelPort;
  if (tcp.InitWithBindConn(device_info.localip, device_info.ip, local_port, remote_port, 3000)) return true;
  LOG_E << id() << " init tcp_file_socket error, mem_addr:" << get_regname(address);
  return false;
}

// The text is the output of a read and the input of a write. A read turns to the file channel when
// getmem fails; a write picks the channel by size alone and does not fall back when setmem fails.
// A read that fails before its transfer starts leaves the text as it was.
int DeviceGige::operate_file_from_devmem(unsigned address, std::string& text, bool read) {
  if (read) {
    std::vector<uint8_t> buf(kMemTextSize, 0);
    int r = gvcp->getmem(address, static_cast<uint16_t>(kMemTextSize), buf.data(), GVCP::request_time_out);
    if (r == OV_SUCCESS) {
      text = cText(buf.data(), buf.size());
      return OV_SUCCESS;
    }
    const int type = readFileType(address);
    if (type < 0) {
      LOG_E << id() << "  not support this string type:" << 0 << " mem_addr:" << get_regname(address)
            << " error_code:" << r;
      return OV_W_NOT_SUPPORT;
    }
    SocketTcp tcp;
    if (!open_file_channel(tcp, address)) return OV_E_NETWORK_ERROR;
    // A private file per transfer, read back and removed: two devices (or
    // a planted link) never share it.
    char path[] = "./tmp_XXXXXX.json";
    // The 5 is the length of ".json", which mkstemps needs to find the six X in front of it. It
    // writes the chosen name into path, so path has to be a writable array.
    int fd = mkstemps(path, 5);
    if (fd < 0) {
      LOG_E << id() << " create temporary file failed, errno:" << errno;
      return OV_E_FILE_INVALID;
    }
    ::close(fd);
    int rc = tcp.RecvFile(path, type, 0, 8000);
    // The text is filled only after a transfer that returned 0, but the file is removed after a
    // failed one too, so unlink stands outside the condition.
    if (rc == 0) readWhole(path, text);
    unlink(path);
    return file_channel_state(rc, type);
  }

  if (text.size() <= kMemWriteMax) {
    int r = gvcp->setmem(address, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()),
                         GVCP::request_time_out);
    if (r != OV_SUCCESS) {
      LOG_E << id() << " set_mem failed, filestr:" << text << " error_code:" << r;
      return r;
    }
    return OV_SUCCESS;
  }
  const int type = writeFileType(address);
  if (type < 0) {
    LOG_E << id() << "  not support this string type:" << 0 << " mem_addr:" << get_regname(address);
    return OV_W_NOT_SUPPORT;
  }
  SocketTcp tcp;
  if (!open_file_channel(tcp, address)) return OV_E_NETWORK_ERROR;
  return file_channel_state(tcp.SendString(text, type), type);
}

// Reads the URL at the address, fetches and saves the package it names, unpacks the XML into
// xml_doc and fills xml_func_items. "Local:cam.zip;10000;2F00" gives the name cam.zip, address
// 0x10000 and length 12032. A failed step returns false, and members set before it, such as
// first_url, keep their new values.
bool DeviceGige::get_zip_info(unsigned address) {
  std::vector<uint8_t> url(kUrlSize, 0);
  uint16_t received = 0;
  if (gvcp->getmem(address, static_cast<uint16_t>(kUrlSize), url.data(), received, false, GVCP::request_time_out) !=
      OV_SUCCESS) {
    LOG_E << id() << " get first url error";
    return false;
  }
  first_url = cText(url.data(), url.size());
  const size_t colon = first_url.find(':');
  const size_t semi = first_url.find(';');
  const size_t last_semi = first_url.rfind(';');
  // The colon has to come before the semicolon: otherwise semi - colon - 1 below would wrap around
  // to a huge length.
  if (colon == std::string::npos || semi == std::string::npos || colon > semi) {
    LOG_E << id() << " get first url data from device error";
    return false;
  }
  std::string name = first_url.substr(colon + 1, semi - colon - 1);
  // The address lies between the first and the last semicolon, the length after the last. parseHex
  // stops at the first character that is no hex digit, so a tail such as "?SchemaVersion=1.0.0"
  // after the length is ignored.
  const uint32_t addr = parseHex(semi < last_semi ? first_url.substr(semi + 1, last_semi - semi - 1) : "");
  const uint32_t len = parseHex(first_url.substr(last_semi + 1));
  if (len == 0 || len > kMaxPackage) {
    LOG_E << id() << " get first url data zipregaddr or len error";
    return false;
  }
  if (!plainFileName(name)) {
    LOG_E << id() << " get first url file name illegal, file name:" << first_url.substr(colon + 1, semi - colon - 1);
    return false;
  }
  zip_mem_addr = addr;
  zip_mem_len = len;

  std::vector<uint8_t> package(len, 0);
  uint32_t total = 0;
  while (total < len) {
    // The last piece is shorter: a length of 1200 is read as 536, 536 and 128 bytes.
    const uint16_t ask = static_cast<uint16_t>(std::min<uint32_t>(kZipPiece, len - total));
    uint16_t got = 0;
    if (gvcp->getmem(addr + total, ask, package.data() + total, got, false, GVCP::request_time_out) != OV_SUCCESS) {
      LOG_E << id() << " get zip file error, now recvalllen:" << total << " need recv all len:" << len;
      return false;
    }
    // A short answer ends the fetch, so total can advance by ask below without leaving a gap in
    // the package.
    if (got < ask) {
      LOG_E << id() << " get zip file error, oncerecvlen:" << got << " now recvalllen:" << total
            << " but need recv all len:" << len;
      return false;
    }
    total += ask;
  }
  LOG_W << id() << " get all zip file success!";

  std::string path = work_dir;
  // A folder may end in either separator or in none: a trailing backslash becomes a slash, and
  // "out" and "out/" both lead to "out/cam.zip".
  if (!path.empty() && path.back() == '\\') path.back() = '/';
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  {
    // The inner block closes the file before unpacking begins. The saved copy is not read back
    // here: unzip_from_buff works on the bytes in memory.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
  }
  // The XML entry has to share the package's base name: "cam.zip" must contain "cam.xml". The
  // search is case-sensitive, so "CAM.ZIP" is refused, after the save step.
  const size_t dot_zip = name.find(".zip");
  if (dot_zip == std::string::npos) {
    LOG_E << id() << " zip file name not found zip";
    return false;
  }
  const std::string entry = name.substr(0, dot_zip) + ".xml";
  if (!unzip_from_buff(reinterpret_cast<const char*>(package.data()), len, entry.c_str())) {
    LOG_E << id() << " unzip_file error";
    return false;
  }
  bool ok = parse_xml_file();
  if (!ok) LOG_E << id() << " parse_xml_file error";
  return ok;
}

// Loads one entry of an open archive into xml_doc. The entry is closed here, while the archive
// stays the caller's to close whatever the result. The read_error text lets both unzip functions
// share this code and still log differently.
bool DeviceGige::extract_entry(ovzip::zip_t* zip, const char* entry, const char* read_error) {
  std::vector<uint8_t> bytes;
  if (ovzip::zip_entry_open(zip, entry) == 0) {
    long long n = ovzip::zip_entry_read(zip, bytes);
    if (n < 0 || static_cast<unsigned long long>(n) != bytes.size()) {
      LOG_E << id() << read_error << n;
      ovzip::zip_entry_close(zip);
      return false;
    }
  }
  ovzip::zip_entry_close(zip);
  if (!xml_doc) xml_doc = std::make_shared<pugi::xml_document>();
  // load_buffer copies the bytes and replaces what the document held before. An entry that did not
  // open leaves bytes empty, which pugixml rejects for want of a document element, so that case
  // returns false as well.
  pugi::xml_parse_result r = xml_doc->load_buffer(bytes.data(), bytes.size());
  if (!r) {
    LOG_E << id() << " xmlfile_ load_buffer failed";
    return false;
  }
  return true;
}

bool DeviceGige::unzip_from_buff(const char* data, unsigned length, const char* entry) {
  if (data == nullptr || length == 0 || entry == nullptr) {
    LOG_E << id() << " input param illegal when unzip_file";
    return false;
  }
  ovzip::zip_t* zip = ovzip::zip_stream_open(data, length, 0, 'r');
  if (zip == nullptr) {
    LOG_E << id() << " zip_stream_open failed";
    return false;
  }
  bool ok = extract_entry(zip, entry, " zip_entry_read failed, recv bufsize:");
  ovzip::zip_stream_close(zip);
  return ok;
}

bool DeviceGige::unzip_from_file(const char* path, const char* entry) {
  if (path == nullptr || entry == nullptr) {
    LOG_E << id() << " input param illegal when unzip_file";
    return false;
  }
  ovzip::zip_t* zip = ovzip::zip_open(path, 0, 'r');
  if (zip == nullptr) {
    LOG_E << id() << " zip_open failed, input_filename:" << path;
    return false;
  }
  bool ok = extract_entry(zip, entry, " zip_entry_read failed, read bufsize:");
  ovzip::zip_close(zip);
  return ok;
}

bool DeviceGige::unzip_file(const char*, unsigned, const char*) { return true; }

// Collects the child texts of the first node whose first attribute equals the name; parse_xml_file
// uses them as the names to look up next. Each child adds an entry whatever its tag, and the
// output stays untouched when no node matches.
bool DeviceGige::get_xml_funname(const std::string& name, std::vector<std::string>& out) {
  if (!xml_doc) return false;
  for (pugi::xml_node rd : xml_doc->children("RegisterDescription")) {
    for (pugi::xml_node node : rd.children()) {
      if (name != node.first_attribute().value()) continue;
      out.clear();
      for (pugi::xml_node child : node.children()) out.push_back(child.child_value());
      return true;
    }
  }
  return false;
}

// Follows pValue links in one forward pass until a node with an Address turns up. A node with
// pValue "WidthReg" and a later node WidthReg with Address 0x1000 and Length 4 together give one
// item holding all three values.
bool DeviceGige::get_xml_funparam(const std::string& name, TXmlFuncItem& item) {
  item = TXmlFuncItem();
  if (!xml_doc) return false;
  std::string search = name;
  for (pugi::xml_node rd : xml_doc->children("RegisterDescription")) {
    for (pugi::xml_node node : rd.children()) {
      if (search != node.first_attribute().value()) continue;
      bool complete = false;
      for (pugi::xml_node e : node.children()) {
        const std::string tag = e.name();
        if (tag == "Address") {
          item.Address = parseHex(e.child_value());
          complete = true;
        } else if (tag == "AccessMode") {
          item.AccessMode = e.child_value();
        } else if (tag == "Length") {
          item.Length = parseDec(e.child_value());
        } else if (tag == "pValue") {
          item.pValue = e.child_value();
        } else if (tag == "CommandValue") {
          item.CommandValue = parseDec(e.child_value());
        }
      }
      // Fields of the visited nodes add up in the item: an AccessMode from the first node stays
      // unless a linked node brings its own.
      if (complete) return true;
      if (item.pValue.empty()) {
        LOG_E << id() << " xml error, not found Address, not found  pValue";
        return false;
      }
      // The node a pValue names is looked for among the nodes after this one.
      search = item.pValue;
    }
  }
  return false;
}

// Needs xml_doc to be loaded. The children of Root give the first-level names, the children of
// each of those the second-level names, and each second-level name is resolved to an item.
bool DeviceGige::parse_xml_file() {
  std::vector<std::string> first;
  if (!get_xml_funname("Root", first)) {
    LOG_E << id() << " get_xml_funname failed, get first funlist from device xml error";
    return false;
  }
  for (const std::string& f : first) {
    std::vector<std::string> second;
    if (!get_xml_funname(f, second)) {
      LOG_E << id() << "get_xml_funname fialed, get second funlist from device xml error, first funname:" << f;
      return false;
    }
    for (const std::string& s : second) {
      TXmlFuncItem item;
      if (!get_xml_funparam(s, item)) {
        LOG_E << id() << "get_xml_funparam failed, get funparam from device xml error, second funname:" << s;
        // A second-level name that cannot be resolved is skipped, whereas a missing first-level
        // node ends the whole parse; items added before that stay in the table.
        continue;
      }
      // The key joins both levels, so one second-level name under two first-level names gives two
      // items, for example "Image##OV##Width" and "Sensor##OV##Width".
      xml_func_items.emplace(f + "##OV##" + s, item);
    }
  }
  LOG_W << id() << "parse xml file from device success!!!";
  return true;
}

}  // namespace ZTAPI
