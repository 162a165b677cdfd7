// Runs one emulated GigE camera until interrupted (or for --seconds N).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "emulator_device_files.h"
#include "emulator_file_channel.h"
#include "gige_emulator.h"
#include "gvsp_streamer.h"
#include "imu_sender.h"
#include "laser_wire.h"
#include "side_data_peers.h"
#include "twod_frames.h"

namespace {

// Used as a printf format with the program name as its one argument, so a literal percent sign in
// the text has to stay doubled.
const char kUsage[] =
    "usage: %s [--ip A] [--announce-ip A] [--port P] [--kind K] [--netmask M] [--mac M]\n"
    "          [--serial S] [--id ID] [--broadcast] [--seconds N]\n"
    "          [--file-channel] [--serve TYPE=FILE]... [--raw-image FILE] [--description ZIP]\n"
    "          [--stream [--fps N] [--depth-format F]] [--twod F] [--imu]\n"
    "          [--msop] [--laser [--laser-port P]] [--calibration FILE]\n"
    "          [--memory-intrinsics] [--intrinsics FX,FY,CX,CY[,K1...]]\n"
    "          [--state FILE] [--trace FILE] [--help]\n"
    "  --ip            address the camera binds (default 127.0.0.1)\n"
    "  --announce-ip   address it gives in discovery answers (default: --ip)\n"
    "  --port          GVCP control port (default 3956; 0: the system picks one,\n"
    "                  printed in the \"listening on\" line)\n"
    "  --kind          device kind word of discovery answers (default 4: a Pav8)\n"
    "  --netmask       subnet mask the camera reports (default 255.0.0.0)\n"
    "  --broadcast     also answer discovery broadcasts to port 3956\n"
    "  --seconds       run N seconds, then end (default: until SIGINT or SIGTERM)\n"
    "  --serial        serial number (default sn0001); the host's device list\n"
    "                  shows it upper-cased\n"
    "  --id            camera id, 16 characters (default 0123456789abcdef); the\n"
    "                  host's device list shows its characters 1-8 and 13-16,\n"
    "                  upper-cased\n"
    "  --mac           MAC address aa:bb:cc:dd:ee:ff (default 00:1a:2b:3c:4d:5e),\n"
    "                  from which the host makes the camera's handle. Two emulators\n"
    "                  one host sees need distinct --id and --mac: with the same\n"
    "                  ones, discovery lists one camera (one handle) and, that one\n"
    "                  open, opening the listed camera again answers -1\n"
    "  --file-channel  TCP file channel on port 9900 of the camera's address\n"
    "                  (uploads, downloads, raw image)\n"
    "  --serve         file the channel hands out for download file type TYPE\n"
    "                  (a number); implies --file-channel; may be repeated\n"
    "  --raw-image     bytes the channel hands out as the raw image (chunked);\n"
    "                  implies --file-channel\n"
    "  --description   device description package (a ZIP file) kept in the camera's\n"
    "                  memory and named by its first-URL register\n"
    "  --stream        depth and amplitude frames, 640 x 480, from port 3959 once\n"
    "                  the host starts the stream\n"
    "  --fps           frames a second of --stream (default 20)\n"
    "  --depth-format  pixel format of depth and amplitude blocks: mono12 (default,\n"
    "                  one little-endian 16-bit word per pixel), mono16, mono12p,\n"
    "                  mono12packed, or a number\n"
    "  --twod          2-D frames of 640 x 480 besides (implies --stream): raw\n"
    "                  mono8, mono16, rgb8 or rgba8 pixels, or uyvy (packed 4:2:2)\n"
    "                  or yv12 (planar 4:2:0), which the host turns into BGR; the\n"
    "                  host enables OV_BOOL_ENABLE_2D_STREAM to receive them.\n"
    "                  Pattern at column x, row y: luma 16 + (3x + 5y) %% 220,\n"
    "                  blue difference 40 + (7x + y) %% 180, red difference\n"
    "                  60 + (x + 9y) %% 170 (chroma at x/2, and y/2 for yv12),\n"
    "                  all inside BT.601 video range; rgb8 and rgba8 carry them\n"
    "                  as R = red difference, G = luma, B = blue difference (alpha\n"
    "                  255), mono8 the luma, mono16 luma << 4 | x %% 16\n"
    "  --imu           IMU samples, 200 a second, from port 20001 once the host\n"
    "                  enables OV_BOOL_ENABLE_IMU\n"
    "  --msop          MSOP source: ten 976-byte datagrams a second from port 21001\n"
    "                  to the controlling host's port 21001 once the host enables it\n"
    "  --laser         laser-scan peer answering on port 9700 (or --laser-port)\n"
    "  --laser-port    port of the --laser peer (default 9700)\n"
    "  --calibration   calibration JSON text the camera keeps in memory (default:\n"
    "                  fx = fy = 500, cx = 319.5, cy = 239.5, no distortion)\n"
    "  --memory-intrinsics  no calibration text: the intrinsics (those above, or\n"
    "                  --intrinsics) only as doubles in the camera's memory at 0x10008068\n"
    "  --intrinsics    fx, fy, cx, cy and up to 14 distortion coefficients (k1, k2,\n"
    "                  p1, p2, k3, ...), comma-separated; implies --memory-intrinsics\n"
    "  --state         file in which the camera keeps its saved features across a\n"
    "                  restart, written at each save: the host has the camera save\n"
    "                  after each write of a kept feature (stream enables,\n"
    "                  exposures, ...). OV_CMD_SAVE_PARAM answers 2 (not supported)\n"
    "                  here and sends nothing: this camera's firmware does not\n"
    "                  list the command\n"
    "  --trace         file to which every register and memory write is appended\n"
    "  --help          this text\n";

// What the camera keeps when no --calibration is given: a 640 x 480 pinhole
// without distortion for depth and colour.
const char kCalibration[] = R"({"Intrs":{"Intr_TOF":[500,0,319.5,0,500,239.5,0,0,1],"distCoeffs_TOF":[0,0,0,0,0],)"
                            R"("Intr_RGB":[500,0,319.5,0,500,239.5,0,0,1],"distCoeffs_RGB":[0,0,0,0,0]}})";
const uint32_t kCalibrationAddress = 0x1007D800;
// The camera sends radial distances and leaves the conversion to Z to the
// host (calculation switch and distance-to-Z switch on), up to 10 m.
const std::pair<uint32_t, uint32_t> kHostDepthRegisters[] = {{0x10000088, 1}, {0x10002080, 1}, {0x100020D0, 10000}};

// 2-D size (width, height) and encoding registers.
const uint32_t kTwoDWidthRegister = 0x10001004, kTwoDHeightRegister = 0x10001008, kTwoDEncodeRegister = 0x10000058;

// The formats the depth path takes, and the others the camera may announce.
const std::map<std::string, uint32_t> kDepthFormats = {
    {"mono12", 0x01100005}, {"mono16", 0x01100007}, {"mono12p", 0x010C0047}, {"mono12packed", 0x010C0006}};

// What the command line settles. parseArgs fills it, setUpTwoD completes stream_cfg, and main
// builds the emulator and its peers from it.
struct Options {
  ovemu::EmulatorConfig cfg;
  ovemu::StreamConfig stream_cfg;
  int seconds = -1;
  bool file_channel = false;
  std::map<uint32_t, std::string> serve;  // file type -> path
  std::string raw_image, description, calibration;
  std::vector<double> intrinsics = {500, 500, 319.5, 239.5};
  std::string twod;  // kind of 2-D frames, none when empty
  bool stream = false, imu = false, msop = false, laser = false, memory_intrinsics = false;
  int laser_port = ovwire::laser::kLaserPort;
};

// False means the file could not be opened, and out is then left alone. An empty file counts as
// read and gives no bytes.
bool readFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// "fx,fy,cx,cy[,k1,...]": four to eighteen numbers.
bool parseIntrinsics(const std::string& text, std::vector<double>& out) {
  // Each round takes one number and then needs a comma or the end of the text. "500,500,320,240"
  // gives four values; "500,,320,240" and a trailing comma fail, since strtod finds no number
  // there. On failure out may hold the values read so far.
  out.clear();
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    double v = std::strtod(p, &end);
    if (end == p) return false;
    out.push_back(v);
    if (*end == '\0') break;
    if (*end != ',') return false;
    p = end + 1;
  }
  return out.size() >= 4 && out.size() <= 18;
}

// Tries the known names first, then a number. Base 0 lets 0x01100005 and its decimal form 17825797
// both mean the mono12 code. A number outside the table is accepted too.
bool parseDepthFormat(const std::string& text, uint32_t& format) {
  auto it = kDepthFormats.find(text);
  if (it != kDepthFormats.end()) {
    format = it->second;
    return true;
  }
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  // An empty text parses to 0 with nothing left over, so it needs its own test; text after the
  // number, as in "12x", is refused.
  if (text.empty() || *end != '\0') return false;
  format = static_cast<uint32_t>(v);
  return true;
}

// Switches of what the camera keeps: calibration, saved features, trace.
bool parseCalibrationSwitch(const std::string& a, const std::function<std::string()>& next, Options& o) {
  // Last in the chain: a switch unknown here too returns false, which makes main print the usage
  // and end with 2.
  if (a == "--calibration")
    o.calibration = next();
  else if (a == "--memory-intrinsics")
    o.memory_intrinsics = true;
  else if (a == "--intrinsics") {
    o.memory_intrinsics = true;
    return parseIntrinsics(next(), o.intrinsics);
  } else if (a == "--state")
    o.cfg.state_file = next();
  else if (a == "--trace")
    o.cfg.trace_file = next();
  else
    return false;
  return true;
}

// Switches of the camera itself (address, identity) and of its channels.
bool parseSwitch(const std::string& a, const std::function<std::string()>& next, Options& o) {
  // next() is called just by the switches that take a value, because each call consumes an
  // argument; calling it for a plain flag would swallow the switch behind it.
  ovemu::EmulatorConfig& cfg = o.cfg;
  if (a == "--ip")
    cfg.bind_ip = next();
  else if (a == "--announce-ip")
    cfg.ip = next();
  else if (a == "--port")
    cfg.port = std::atoi(next().c_str());
  else if (a == "--kind")
    cfg.device_kind = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
  else if (a == "--netmask")
    cfg.netmask = next();
  else if (a == "--serial")
    cfg.serial = next();
  else if (a == "--id")
    cfg.camera_id = next();
  else if (a == "--mac") {
    unsigned m[6];
    // Six fields must be read before cfg.mac is touched, so a short address such as aa:bb:cc,
    // which yields 3, is refused and leaves it unchanged.
    if (std::sscanf(next().c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6) return false;
    for (int k = 0; k < 6; ++k) cfg.mac[k] = static_cast<uint8_t>(m[k]);
  } else if (a == "--broadcast")
    cfg.listen_broadcast = true;
  else if (a == "--seconds")
    o.seconds = std::atoi(next().c_str());
  else if (a == "--file-channel")
    o.file_channel = true;
  else if (a == "--serve") {
    std::string v = next();
    // Split at the first equals sign, so a path may contain more of them: "3=/tmp/a=b" serves
    // /tmp/a=b for type 3. Repeating a type replaces its earlier path.
    size_t eq = v.find('=');
    if (eq == std::string::npos) return false;
    o.serve[static_cast<uint32_t>(std::atoi(v.substr(0, eq).c_str()))] = v.substr(eq + 1);
    o.file_channel = true;
  } else if (a == "--raw-image") {
    o.raw_image = next();
    o.file_channel = true;
  } else if (a == "--description")
    o.description = next();
  else if (a == "--stream")
    o.stream = true;
  else if (a == "--fps")
    o.stream_cfg.fps = std::atoi(next().c_str());
  else if (a == "--depth-format")
    return parseDepthFormat(next(), o.stream_cfg.depth_format);
  else if (a == "--twod") {
    // kind is looked up just to refuse an unknown name at once; setUpTwoD looks it up again when
    // the size is known.
    ovemu::TwoDKind kind;
    o.twod = next();
    o.stream = true;
    return ovemu::TwoDKindNamed(o.twod, kind);
  } else if (a == "--imu")
    o.imu = true;
  else if (a == "--msop")
    o.msop = true;
  else if (a == "--laser")
    o.laser = true;
  else if (a == "--laser-port")
    o.laser_port = std::atoi(next().c_str());
  else
    return parseCalibrationSwitch(a, next, o);
  return true;
}

bool parseArgs(int argc, char** argv, Options& o) {
  // A new user's host program reads depth as Mono12.
  o.stream_cfg.depth_format = kDepthFormats.at("mono12");
  for (int i = 1; i < argc; ++i) {
    bool missing = false;
    // Advances i, so the loop does not read a value as a switch. A switch at the very end gets an
    // empty text and sets missing, because an empty text alone does not show that the argument was
    // absent.
    auto next = [&]() -> std::string {
      if (i + 1 < argc) return argv[++i];
      missing = true;
      return "";
    };
    if (!parseSwitch(argv[i], next, o) || missing) return false;
  }
  // Done after the loop so that --ip and --announce-ip work in either order.
  if (o.cfg.ip.empty()) o.cfg.ip = o.cfg.bind_ip;
  return true;
}

// The host that holds control privilege ("ip:port"), without the port.
std::string holderAddress(const ovemu::GigeEmulator& emu) {
  std::string h = emu.PrivilegeHolder();
  // Without a colon, find gives npos and substr returns the whole text, so an empty one stays
  // empty.
  return h.substr(0, h.find(':'));
}

// One MSOP datagram: a counter in the first four bytes, then a ramp.
std::vector<uint8_t> msopDatagram(uint32_t n) {
  std::vector<uint8_t> d(ovwire::laser::kMsopSize);
  // The counter goes least significant byte first, and the ramp shifts by one with each datagram.
  // For n = 258 the bytes begin 2, 1, 0, 0, then 6, 7, 8.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i < 4 ? n >> (8 * i) : i + n);
  return d;
}

// The handler does no more than set this flag, which main's loop polls; volatile sig_atomic_t is
// the type the language allows a handler to write.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Returns false so that it fits into a || chain or, followed by ", 1", into main's return
// statements.
bool fail(const char* what, const std::string& where) {
  std::fprintf(stderr, "%s %s\n", what, where.c_str());
  return false;
}

// The file channel on port 9900 of the camera's address.
bool startFiles(const Options& o, ovemu::FileChannelEmulator& files) {
  std::vector<uint8_t> bytes;
  for (const auto& f : o.serve) {
    if (!readFile(f.second, bytes)) return fail("cannot read", f.second);
    files.SetDownload(f.first, bytes);
  }
  if (!o.raw_image.empty() && readFile(o.raw_image, bytes)) files.SetRawImage(bytes);
  // The port opens after the files are loaded, so the first host to connect finds them.
  return files.Start(o.cfg.bind_ip, 9900) || fail("cannot bind", o.cfg.bind_ip + ":9900");
}

// 2-D frames of the chosen kind at the camera's 2-D size, and the 2-D
// encoding the camera reports for them.
void setUpTwoD(const Options& o, ovemu::GigeEmulator& emu, ovemu::StreamConfig& sc) {
  ovemu::TwoDKind kind;
  if (o.twod.empty() || !ovemu::TwoDKindNamed(o.twod, kind)) return;
  // The frame is drawn at the size the registers hold now, and that same size goes into the stream
  // settings, so pixels and announced dimensions agree.
  uint32_t width = 0, height = 0;
  emu.GetRegister(kTwoDWidthRegister, width);
  emu.GetRegister(kTwoDHeightRegister, height);
  emu.SetRegister(kTwoDEncodeRegister, kind.encode);
  sc.twod_bytes = ovemu::TwoDFrame(kind, width, height);
  sc.twod_image_type = kind.image_type;
  sc.twod_format = kind.pixel_format;
  sc.twod_width = width;
  sc.twod_height = height;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked for ahead of the real parsing, so help appears even beside a wrong or incomplete
  // switch, and with exit code 0.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(kUsage, argv[0]);
      return 0;
    }
  Options o;
  if (!parseArgs(argc, argv, o)) {
    // Exit code 2 means a bad command line; 1 is used below for a file or port that cannot be
    // opened.
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  // Declared before the peers that are built on it or attached to it, so it is destroyed after
  // them on each return path.
  ovemu::GigeEmulator emu(o.cfg);
  if (!o.description.empty()) {
    std::vector<uint8_t> bytes;
    if (!readFile(o.description, bytes)) return fail("cannot read", o.description), 1;
    // Keeps the file name alone: "/tmp/cam.zip" becomes "cam.zip". Without a slash, npos + 1 wraps
    // to 0 and the whole name is kept.
    ovemu::InstallDescription(emu, o.description.substr(o.description.find_last_of('/') + 1), bytes);
  }
  std::string calibration = kCalibration;
  if (!o.calibration.empty()) {
    std::vector<uint8_t> bytes;
    if (!readFile(o.calibration, bytes)) return fail("cannot read", o.calibration), 1;
    calibration.assign(bytes.begin(), bytes.end());
  }
  if (o.memory_intrinsics) {
    // The colour values are fixed here and do not follow --intrinsics. The extrinsic record is the
    // nine numbers of an identity matrix and three zeros, so it describes no rotation and no
    // shift.
    std::vector<double> colour = {500, 500, 319.5, 239.5}, extrinsic = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    emu.SetCalibrationRecords(o.intrinsics, colour, extrinsic);
  } else {
    emu.SetMemoryText(kCalibrationAddress, calibration);
  }
  for (const auto& r : kHostDepthRegisters) emu.SetRegister(r.first, r.second);
  setUpTwoD(o, emu, o.stream_cfg);
  // Started once set up, so saved features go over these defaults.
  if (!emu.Start()) return fail("cannot bind", o.cfg.bind_ip + ":" + std::to_string(o.cfg.port)), 1;
  ovemu::FileChannelEmulator files;
  if (o.file_channel && !startFiles(o, files)) return 1;
  // GVSP from port 3959 once the start register is 1; IMU samples from 20001.
  ovemu::GvspStreamer streamer(emu, o.stream_cfg);
  if (o.stream && !streamer.Start()) return fail("cannot bind", o.cfg.bind_ip + ":3959"), 1;
  ovemu::ImuSender imu_sender(emu);
  if (o.imu && !imu_sender.Start()) return fail("cannot bind", o.cfg.bind_ip + ":20001"), 1;
  ovemu::MsopSource msop;
  if (o.msop) msop.Attach(emu);
  ovemu::LaserPeer laser;
  if (o.laser && !laser.Start(o.cfg.bind_ip, o.laser_port))
    return fail("cannot bind", o.cfg.bind_ip + ":" + std::to_string(o.laser_port)), 1;
  // Until here a signal ends the process in the default way; from now on it lets the loop finish
  // and the peers stop.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Printed after the requested peers have started, so a script can wait for this line; emu.Port()
  // gives the real number when 0 was asked for. The flush matters when stdout is a pipe, which is
  // buffered in blocks.
  std::printf("listening on %s:%d\n", o.cfg.bind_ip.c_str(), emu.Port());
  std::fflush(stdout);
  uint32_t msop_sent = 0;
  // One round lasts about 100 ms: --seconds 3 makes 30 rounds, 0 none, and a negative value goes
  // on until a signal. The loop condition notices a signal about one round later at most.
  for (int t = 0; !g_stop && (o.seconds < 0 || t < o.seconds * 10); ++t) {
    struct timespec ts = {0, 100000000};
    nanosleep(&ts, nullptr);
    // The holder is asked for anew before a send, so the datagrams follow a change of controlling
    // host. The counter moves on only after a successful send, so a failed one leaves no gap in
    // it.
    if (o.msop && msop.Enabled() && msop.Send(o.cfg.bind_ip, holderAddress(emu), msopDatagram(msop_sent))) ++msop_sent;
  }
  // The peers go before the emulator they work with. Stop is called on them whether or not they
  // were started.
  laser.Stop();
  streamer.Stop();
  imu_sender.Stop();
  files.Stop();
  emu.Stop();
  return 0;
}
