/*
 * Turns a model path into a checked ModelPackage. A directory is resolved to a package file
 * through its config.json, any other path is taken as the package file itself, and the
 * protobuf-encoded bytes are then decoded. load() passes the location from resolvePackage() on to
 * decode(), which needs it for the file suffix and the size given in the configuration. WireReader
 * walks the bytes of one message, and nested tensor messages get a reader of their own. Fields are
 * read first, in whatever order they come, and checked together afterwards; what breaks a rule is
 * refused through fail() as std::runtime_error.
 */
#include "ModelPackage.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace zorvu::v3::internal {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string readWhole(std::ifstream& in) {
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The configuration is scanned as text: the first quoted occurrence of the
// key counts, wherever it stands.
size_t jsonValueStart(const std::string& text, const std::string& key, const std::string& configPath) {
  size_t at = text.find("\"" + key + "\"");
  // The 2 stands for the two quotes around the key, so the search for the colon begins right
  // behind the closing one.
  size_t colon = at == std::string::npos ? std::string::npos : text.find(':', at + key.size() + 2);
  if (colon == std::string::npos) fail("config.json has no " + key + " field: " + configPath);
  size_t pos = text.find_first_not_of(" \t\r\n", colon + 1);
  if (pos == std::string::npos) fail("config.json has no value for " + key + ": " + configPath);
  // The position is inside the text, so callers may read the character there without a further
  // check.
  return pos;
}

// Reads decimal digits from the start of the value. A sign or a quote in that place means no digit
// was seen, so -640 and "640" are refused just like 0.
uint32_t jsonPositiveUint(const std::string& text, const std::string& key, const std::string& configPath) {
  size_t pos = jsonValueStart(text, key, configPath);
  uint32_t value = 0;
  bool any = false;
  bool overflow = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    any = true;
    uint32_t digit = static_cast<uint32_t>(text[pos] - '0');
    // Tested before multiplying, because the product would wrap. With 429496729 read so far, a
    // next digit 5 still fits and gives 4294967295; a 6 lowers the limit to 429496728 and counts
    // as overflow.
    if (value > (std::numeric_limits<uint32_t>::max() - digit) / 10u) {
      overflow = true;
      break;
    }
    value = value * 10u + digit;
  }
  if (!any || overflow || value == 0) fail("config.json " + key + " must be a positive integer: " + configPath);
  return value;
}

class WireReader {
 public:
  // Keeps pointers into the caller's bytes and owns nothing, so the buffer must outlive the
  // reader. The reads check how much is left before they move cur_, which keeps it from passing
  // end_.
  WireReader(const char* begin, const char* end) : start_(begin), cur_(begin), end_(end) {}
  bool done() const { return cur_ >= end_; }

  // Seven bits per byte, lowest group first; the top bit says that another byte follows. The bytes
  // AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
  uint64_t varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (cur_ >= end_) fail("truncated protobuf message");
      uint8_t b = static_cast<uint8_t>(*cur_++);
      // Nine bytes have filled 63 bits, so the tenth can add just bit 63, and a further
      // continuation is an error.
      if (i == 9) {
        if (b & 0x80) fail("invalid protobuf varint");
        v |= static_cast<uint64_t>(b & 1) << 63;
        return v;
      }
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return v;
  }
  float fixed32f() {
    if (end_ - cur_ < 4) fail("truncated protobuf message");
    // Put together byte by byte as little-endian, so the result does not depend on the byte order
    // of the host; memcpy then takes the bits over as a float.
    uint32_t u = uint32_t(uint8_t(cur_[0])) | uint32_t(uint8_t(cur_[1])) << 8 | uint32_t(uint8_t(cur_[2])) << 16 |
                 uint32_t(uint8_t(cur_[3])) << 24;
    cur_ += 4;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  void skipFixed(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) fail("truncated protobuf message");
    cur_ += n;
  }
  std::string bytes() {
    uint64_t len = varint();
    // The length comes from the data, so it is compared with what is left before it is added to
    // the pointer. A huge length thus fails here.
    if (len > static_cast<uint64_t>(end_ - cur_)) fail("truncated protobuf field");
    std::string s(cur_, cur_ + len);
    cur_ += len;
    return s;
  }
  // Steps over a value whose field is not used. The wire type alone gives its size: varint, 8
  // bytes, length-prefixed or 4 bytes. Groups, types 3 and 4, are refused.
  void skip(uint32_t wireType) {
    switch (wireType) {
      case 0: varint(); break;
      case 1: skipFixed(8); break;
      case 2: bytes(); break;
      case 5: skipFixed(4); break;
      default: fail("unsupported protobuf wire type");
    }
  }

 private:
  const char* start_;
  const char* cur_;
  const char* end_;
};

TensorSpec decodeTensorSpec(const std::string& payload) {
  TensorSpec spec;
  WireReader r(payload.data(), payload.data() + payload.size());
  while (!r.done()) {
    // The key holds the field number above three bits of wire type: 18 is field 2 with wire type
    // 2.
    uint64_t key = r.varint();
    uint64_t field = key >> 3;
    uint32_t wire = static_cast<uint32_t>(key & 7);
    if (field == 1 && wire == 2) {
      spec.name = r.bytes();
    } else if (field == 2 && wire == 0) {
      // Dimensions may come one per key or packed into one block; both forms append to the same
      // list, so their order is kept.
      spec.dims.push_back(static_cast<int64_t>(r.varint()));
    } else if (field == 2 && wire == 2) {
      std::string packed = r.bytes();
      WireReader p(packed.data(), packed.data() + packed.size());
      while (!p.done()) spec.dims.push_back(static_cast<int64_t>(p.varint()));
    } else if (field == 3 && wire == 2) {
      spec.text3 = r.bytes();
    } else if (field == 4 && wire == 2) {
      spec.text4 = r.bytes();
    } else {
      // Also reached by a known field number with another wire type, which is then ignored.
      r.skip(wire);
    }
  }
  return spec;
}

// Tasks 1 to 3 have a fixed name. For the others the package's own name is returned, so the
// comparison in decode() holds whatever it is.
std::string requiredName(const ModelPackage& p) {
  switch (p.task) {
    case 1: return "OD26";
    case 2: return "IS26";
    case 3: return "RD26";
    default: return p.name;
  }
}

}  // namespace

// A path that is not a directory, even one that does not exist, is returned unchecked and fails
// later when load() opens it. The fixed sizes stay unset in that case, which turns off the size
// comparison in decode().
PackageLocation resolvePackage(const std::string& modelPath) {
  PackageLocation loc;
  fs::path dir(modelPath);
  if (!fs::is_directory(fs::status(dir))) {
    loc.packagePath = dir;
    return loc;
  }
  fs::path configPath = dir / "config.json";
  std::ifstream in(configPath, std::ios::binary);
  if (!in) fail("ZorvuV3 model directory has no config.json: " + modelPath);
  const std::string text = readWhole(in);
  const std::string cfg = configPath.string();

  size_t pos = jsonValueStart(text, "fix_input_shape", cfg);
  // The branch is empty because true is the accepted value and needs no action; the other two
  // branches throw.
  if (text.compare(pos, 4, "true") == 0) {
  } else if (text.compare(pos, 5, "false") == 0) {
    fail("ZorvuV3 requires fix_input_shape=true: " + cfg);
  } else {
    fail("config.json fix_input_shape must be boolean: " + cfg);
  }
  uint32_t w = jsonPositiveUint(text, "fixed_input_w", cfg);
  uint32_t h = jsonPositiveUint(text, "fixed_input_h", cfg);

  pos = jsonValueStart(text, "model_file", cfg);
  if (text[pos] != '"') fail("config.json model_file must be a string: " + cfg);
  size_t close = text.find('"', pos + 1);
  if (close == std::string::npos) fail("config.json has an invalid model_file string: " + cfg);
  fs::path file(text.substr(pos + 1, close - pos - 1));
  // Just a bare file name is accepted. Joining dir with an absolute path would drop dir
  // altogether.
  if (file.empty() || file.has_parent_path() || file.has_root_directory())
    fail("config.json model_file must be a filename in the model directory");
  fs::path packagePath = dir / file;
  if (!fs::is_regular_file(fs::status(packagePath)))
    fail("configured ZorvuV3 model file does not exist: " + packagePath.string());
  std::string ext = packagePath.extension().string();
  if (ext != ".zorvur3" && ext != ".zorvu3") fail("configured model_file must end in .zorvur3 or .zorvu3");
  loc.packagePath = packagePath;
  // Values above INT32_MAX can never match a packaged int32 size; keep the
  // bit pattern so the comparison below fails rather than wraps silently.
  loc.fixedInputWidth = static_cast<int32_t>(w);
  loc.fixedInputHeight = static_cast<int32_t>(h);
  return loc;
}

ModelPackage ModelPackage::load(const std::string& modelPath) {
  PackageLocation loc = resolvePackage(modelPath);
  std::ifstream in(loc.packagePath, std::ios::binary);
  if (!in) fail("cannot open ZorvuV3 model: " + loc.packagePath.string());
  std::string data = readWhole(in);
  return decode(data, loc);
}

ModelPackage ModelPackage::decode(const std::string& data, const PackageLocation& loc) {
  ModelPackage p;
  WireReader r(data.data(), data.data() + data.size());
  while (!r.done()) {
    uint64_t key = r.varint();
    uint64_t field = key >> 3;
    uint32_t wire = static_cast<uint32_t>(key & 7);
    // A scalar field that comes twice keeps its last value, while labels and tensors are appended
    // in file order.
    switch (field) {
      case 1: p.formatVersion = static_cast<uint32_t>(r.varint()); break;
      case 2: p.name = r.bytes(); break;
      // Cut to 32 bits first and then read as signed: protobuf writes a negative int32 as a
      // ten-byte varint, and -1 comes back as -1 this way.
      case 3: p.task = static_cast<int32_t>(static_cast<uint32_t>(r.varint())); break;
      case 4: p.backend = static_cast<int32_t>(static_cast<uint32_t>(r.varint())); break;
      case 5: p.model = r.bytes(); break;
      case 6: p.labels.push_back(r.bytes()); break;
      case 7: p.inputWidth = static_cast<int32_t>(static_cast<uint32_t>(r.varint())); break;
      case 8: p.inputHeight = static_cast<int32_t>(static_cast<uint32_t>(r.varint())); break;
      case 9: p.confidence = r.fixed32f(); break;
      case 10: p.iou = r.fixed32f(); break;
      case 11: p.maxDetections = static_cast<int32_t>(static_cast<uint32_t>(r.varint())); break;
      case 12: p.letterbox = r.varint() != 0; break;
      case 13: p.endToEnd = r.varint() != 0; break;
      case 14: p.weightId = r.bytes(); break;
      case 15: p.text15 = r.bytes(); break;
      case 16: p.tensors.push_back(decodeTensorSpec(r.bytes())); break;
      case 17: p.text17 = r.bytes(); break;
      case 18: p.normalizedBoxes = r.varint() != 0; break;
      // Unknown field numbers are stepped over, so extra fields do not make a package unreadable.
      default: r.skip(wire); break;
    }
  }

  // The order matters: task and backend must be known to be in range before the name and the
  // suffix are derived from them.
  if (p.formatVersion != 3) fail("unsupported ZorvuV3 package format version: " + std::to_string(p.formatVersion));
  if (p.model.empty()) fail("empty model in ZorvuV3 package");
  if (p.labels.empty()) fail("model package has no class labels");
  if (p.task < 1 || p.task > 4) fail("unsupported task in ZorvuV3 package");
  if (p.backend != 1 && p.backend != 2) fail("unsupported backend in ZorvuV3 package");
  const std::string required = requiredName(p);
  if (p.name != required) fail("ZorvuV3 task/model name mismatch: expected " + required);
  const std::string ext = loc.packagePath.extension().string();
  if (ext != (p.backend == 1 ? ".zorvur3" : ".zorvu3")) fail("ZorvuV3 package suffix does not match its backend");
  // A negative size can never be a network input; refuse it with zero.
  if (p.inputWidth <= 0 || p.inputHeight <= 0) fail("invalid model input resolution");
  // Compared just when the model came from a directory, as both sizes are unset for a direct file
  // path.
  if (loc.fixedInputWidth && loc.fixedInputHeight &&
      (p.inputWidth != *loc.fixedInputWidth || p.inputHeight != *loc.fixedInputHeight))
    fail("config.json fixed_input_w/fixed_input_h do not match the packaged model resolution");
  // Both limits, 0 and 1, are allowed; NaN and infinity are refused.
  auto unit = [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; };
  if (p.maxDetections == 0 || !unit(p.confidence) || !unit(p.iou))
    fail("invalid postprocess settings in .zorvur3 package");
  return p;
}

}  // namespace zorvu::v3::internal
