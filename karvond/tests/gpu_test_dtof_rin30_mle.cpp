// Rin30 maximum-likelihood peak finder: each of the five kernels on PoCL
// against the test's float transcription, the whole pass through the
// operator against the chained transcription and the synthetic truth, the
// operator's set-up and refusals, and an A1B1 capture end to end through the
// exports.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "dtof_rin30_mle_ref.h"
#include "dtof_rin30_synth.h"
#include "dtof_test_util.h"
#include "gpu_test_common_util.h"
#include "ov_skip.h"
#include "rin30_module.h"

// Builds synthetic histogram frames, sends them through the OpenCL program or the operator, runs
// the same data through mle_ref on the CPU and demands word-for-word equality of the outputs. A
// pixel enters as 68 words and leaves as an 8-word record; in between, parse_raw3 writes two
// 16-word peak entries for it, which match_peak2 refines and postprocess folds into the record.
// Device work happens in forked children whose body returns an empty string for success and
// otherwise the first mismatch. Template files go to the current directory and must be there
// before an operator's init. The last test stays on the CPU and compares the half and float
// transcriptions with each other.
extern const char ovcl_dtof_rin30_mle[];

using dtest::json;
using dtest::Step;
namespace syn30 = dtof_synth30;

namespace {

// A byte image in memory shared with the device (GPU use must be on).
cv::Mat Shared(const void* src, size_t bytes) {
  // The image is a one-column copy, one row per byte, so a kernel may write into it in place while
  // the caller's vector stays as it was for the next parameter set.
  cv::Mat m(static_cast<int>(bytes), 1, CV_8UC1);
  std::memcpy(m.data, src, bytes);
  return m;
}
// Reads a byte image back as elements of T. Because the image has one-byte elements, total() is
// its size in bytes; a tail too short for a whole T is dropped.
template <class T>
std::vector<T> Back(const cv::Mat& m) {
  // Mapping comes before the memcpy, so that the host reads what the kernel wrote.
  CL_CONTEXT::GetInstance()->MapToCPUMem(m);
  std::vector<T> v(m.total() / sizeof(T));
  std::memcpy(v.data(), m.data, v.size() * sizeof(T));
  return v;
}

// Launches one kernel of the program over items work items.
struct Runner : Kernel_Param {
  // Holds a pointer to the argument and no copy, so the caller's variable must live until Run
  // returns. The size must be that of the kernel's own parameter type.
  struct Arg {
    size_t size;
    const void* value;
  };
  // One running index numbers the images first and the scalars after them, so both lists must
  // follow the order of the kernel's parameters. The codes -100, -101 and -102 tell a failed
  // build, image and scalar apart. Init is repeated with each name, which lets one Runner launch
  // several kernels in turn.
  int Run(const char* name, std::vector<std::pair<cv::Mat*, int>> images, std::vector<Arg> args, size_t items) {
    std::string text(ovcl_dtof_rin30_mle);
    if (Init(text, name, "-cl-std=CL2.0", "") != 0) return -100;
    int i = 0;
    for (auto& im : images)
      if (SetInputImage(*im.first, i++, im.second) != 0) return -101;
    for (auto& a : args)
      if (SetKernelArg(i++, a.size, a.value) != 0) return -102;
    return RunKernel(8, 1, items, 1);
  }
};

// Takes the 8-bit template from MleSimpleTemplates instead of scaling it here, so the reference
// and the kernels are fed the same 64 bytes. The bytes are copied out because the image is local.
std::vector<uint8_t> Template8() {
  auto t = syn30::TemplateHalf(64, 5000);
  t.insert(t.end(), t.begin(), t.end());  // the same template for both histograms
  std::vector<uint8_t> bytes(t.size() * 4);
  std::memcpy(bytes.data(), t.data(), bytes.size());
  const cv::Mat m = MleSimpleTemplates(bytes)[0];
  return std::vector<uint8_t>(m.data, m.data + 64);
}

// A frame of rows x 180 records mixing the cases the kernels tell apart.
std::vector<int16_t> MixedFrame(int rows, uint32_t seed) {
  const int cols = 180;
  // Each record holds 64 bins, the shot count in two words and two filler words.
  std::vector<int16_t> f(static_cast<size_t>(rows) * cols * 68);
  std::mt19937 rng(seed);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (int g = 0; g < rows * cols; ++g) {
    int16_t* r = &f[static_cast<size_t>(g) * 68];
    const double amb = uni(0, 40);
    std::vector<double> e(64, amb);
    // Adds to the expected counts, so overlapping pulses and the ambient level sum up. The centre
    // c may lie between bins.
    auto pulse = [&](double c, double a) {
      for (int b = 0; b < 64; ++b) e[b] += a * syn30::Shape(b - c);
    };
    int shots = 2000;
    // Since 180 is a multiple of 10, a column keeps its case in each row: record 187 is row 1,
    // column 7, and is case 7 like record 7. Row neighbours within a column are therefore alike,
    // while column neighbours differ.
    switch (g % 10) {
      case 0: break;  // ambient only
      case 1: pulse(uni(3, 60), uni(50, 900)); break;
      case 2:
        pulse(uni(5, 25), uni(100, 600));
        pulse(uni(30, 60), uni(30, 600));
        break;
      case 3: {  // a second return within the dead time
        const double c = uni(8, 40);
        pulse(c, uni(200, 800));
        pulse(c + uni(3, 8), uni(10, 60));
        break;
      }
      case 4: pulse(uni(0, 1.5), 800); break;   // at the first bins
      case 5: pulse(uni(20, 40), 3000); break;  // saturating
      case 6:
        // About a third of these records get no shots at all; the others reach up to 19999, which
        // needs the upper shot word as well.
        shots = static_cast<int>(rng() % 3 == 0 ? 0 : rng() % 20000);
        pulse(uni(5, 60), uni(50, 400));
        break;
      case 7:
        for (double& v : e) v = uni(0, 3000);
        break;
      case 8: pulse(uni(60, 63), uni(100, 500)); break;  // at the last bins
      default: pulse(uni(10, 55), uni(30, 120)); break;
    }
    for (int b = 0; b < 64; ++b) r[b] = static_cast<int16_t>(std::poisson_distribution<int>(e[b])(rng));
    // The shot count is split in base 4096: 2000 is stored as 2000 and 0, 19999 as 3615 and 4.
    r[64] = static_cast<int16_t>(shots % 4096);
    r[65] = static_cast<int16_t>(shots / 4096);
    r[66] = r[67] = 0x1234;
  }
  return f;
}

// Returns an empty string when the vectors are equal, which is what callers test for. The value
// per only shapes the message: with 16 words per item, index 35 is reported as item 2 word 3.
template <class T>
std::string FirstDiff(const std::vector<T>& want, const std::vector<T>& got, int per, const char* what) {
  // Checked first, so that the loop below can index got by the length of want.
  if (want.size() != got.size()) return std::string(what) + ": sizes differ";
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i] != got[i])
      return std::string(what) + ": item " + std::to_string(i / per) + " word " + std::to_string(i % per) + " want " +
             std::to_string(want[i]) + " got " + std::to_string(got[i]);
  return "";
}

// Holds the settings as the operator receives them; Args derives from them the values that the
// parse kernel takes.
struct Params {
  int bintime1, peak2_ratio, enable_binning1, hardware_binning1, amb;
  mle_ref::ParseArgs Args() const {
    mle_ref::ParseArgs a;
    // Whole-number division: a width of 1000 gives 25 dead bins, 500 gives 50 and 2500 gives 10.
    // The guard keeps 0 from dividing and turns a negative width into no dead time.
    a.deadtimebin = bintime1 > 0 ? 25000 / bintime1 : 0;
    a.max_count = hardware_binning1 ? 4 : 1;
    a.min_peak_width = bintime1 == 500 ? 5 : 4;
    // The setting is a percentage raised by 2 and capped at one half: 20 gives 0.22, 47 gives
    // 0.49, while 48 and 1000 both give 0.5.
    a.peak2_ratio = peak2_ratio + 2 > 49 ? 0.5f : static_cast<float>((peak2_ratio + 2) / 100.0);
    a.row_swap = enable_binning1 != 0 ? 1 : 0;
    a.amb_noise_level = amb;
    return a;
  }
};

// The chained transcription of one pass: result records.
template <class F>
std::vector<uint16_t> RefPass(std::vector<int16_t> raw, int rows, int cols, const Params& p,
                              const std::vector<uint8_t>& tmpl) {
  // Only the value 3 bins the frame; another nonzero value merely sets row_swap in Args. Binning
  // overwrites its input, which is why raw is taken by value.
  if (p.enable_binning1 == 3) mle_ref::Binning3x3<F>(raw, rows, cols);
  std::vector<int16_t> peaks;
  std::vector<uint16_t> res;
  mle_ref::ParseRaw3<F>(raw, rows * cols, p.Args(), peaks, res);
  // A row holds cols * 2 peak entries, two per pixel. The weight is used below a width of 2000,
  // which includes 0 and negative widths. This step must stand between the other two, as it
  // refines the peaks that Postprocess merges into res.
  mle_ref::MatchPeak2<F>(peaks, tmpl.data(), cols * 2, p.bintime1 < 2000 ? 1 : 0, rows);
  mle_ref::Postprocess(peaks, res, rows * cols);
  return res;
}

void WriteTemplates() {
  // The two halves are scaled differently, 5000 and 300, yet SetUpAndRefusals expects 255 at bin
  // 25 of both images, so each half has to be normalised by itself.
  syn30::WriteSimpleTemplate("wave_template_simple.bin", syn30::TemplateHalf(64, 5000), syn30::TemplateHalf(64, 300));
  syn30::WriteTemplateTable("wave_template.bin", syn30::CpuTemplateTable(1000));
}

json MleParams(const Params& p) {
  return json{{"bintime1", p.bintime1},
              {"peak2_ratio", p.peak2_ratio},
              {"enable_binning1", p.enable_binning1},
              {"hardware_binning1", p.hardware_binning1},
              {"amb_noise_level", p.amb}};
}

// One frame through the operator; its result records.
std::string RunOperator(const std::vector<uint16_t>& raw, int rows, int cols, const Params& p,
                        std::vector<uint16_t>* out) {
  find_peak_MLE op;
  const int r = op.init(json::object(), ".", syn30::Info(rows, cols), nullptr);
  if (r != 0) return "init " + std::to_string(r);
  auto prm = op.init_param(MleParams(p));
  std::vector<PackDataHistogram> packs(1);
  packs[0].info = syn30::Info(rows, cols);
  // The operator gets a writable pointer to the caller's own frame. Tests send the same frame
  // again with other settings, so a pass that changed it would spoil the next comparison.
  packs[0].hist_data = const_cast<uint16_t*>(raw.data());
  packs[0].hist_bytes = raw.size() * 2;
  const int w = op.work(packs, dtest::Params(0), prm, nullptr);
  if (w != 0) return "work " + std::to_string(w);
  // Eight 16-bit words per pixel: 240 x 180 pixels must report 691200 bytes. The check comes
  // before the copy, which reads that many.
  if (packs[0].peak_bytes != static_cast<size_t>(rows) * cols * 16) return "peak bytes";
  const uint16_t* rec = static_cast<const uint16_t*>(packs[0].peak_data);
  // Copied while op is still alive, since peak_data is only a pointer handed over by work.
  out->assign(rec, rec + static_cast<size_t>(rows) * cols * 8);
  return "";
}

}  // namespace

// Each kernel of the program on the device against the transcription in F.
template <class F>
std::string EachKernelMatches() {
  const int rows = 7, cols = 180, n = rows * cols;  // an odd row count: the last row has no partner
  const auto frame = MixedFrame(rows, 11);

  // Binning, both passes, in place.
  {
    // The result is expected in raw, and mid only carries the values between the two passes, so
    // raw alone is compared.
    cv::Mat raw = Shared(frame.data(), frame.size() * 2), mid = Shared(frame.data(), frame.size() * 2);
    find_peak_MLE::MLE_CL cl;
    if (cl.gpu_hist3x3binning(raw, rows, cols, mid) != 0) return "binning launch";
    auto want = frame;
    mle_ref::Binning3x3<F>(want, rows, cols);
    const std::string d = FirstDiff(want, Back<int16_t>(raw), 68, "binning");
    if (!d.empty()) return d;
  }

  const auto tmpl = Template8();
  // The sets cover the branches of Args: dead times of 25, 0, 50 and 10 bins, minimum peak widths
  // 4 and 5, ratios 0.5, 0.02 and 0.22, row swap on and off, and count limits 1 and 4. The width
  // 2500 is the one that turns the weight off.
  const Params sets[] = {
      {1000, 1000, 0, 0, 20}, {0, 0, 1, 1, 2}, {500, 20, 0, 0, 5}, {2500, 48, 0, 1, 0}, {-7, 1000, 0, 0, 20}};
  for (const Params& p : sets) {
    mle_ref::ParseArgs a = p.Args();
    if (p.bintime1 < 0) a.deadtimebin = -3;  // the kernel itself treats a negative dead time as none
    const std::string tag = "bintime1 " + std::to_string(p.bintime1) + " ";
    std::vector<int16_t> peaks;
    std::vector<uint16_t> res;
    mle_ref::ParseRaw3<F>(frame, n, a, peaks, res);

    Runner run;
    cv::Mat raw = Shared(frame.data(), frame.size() * 2);
    // Both outputs start filled with 0x77, so a word the kernel fails to write shows up as 30583
    // and cannot pass for a correct zero.
    cv::Mat pk(n * 64, 1, CV_8UC1, cv::Scalar(0x77)), rs(n * 16, 1, CV_8UC1, cv::Scalar(0x77));
    // These three are passed with size 2, so the int fields are first narrowed into variables of
    // that size.
    const int16_t dtb = static_cast<int16_t>(a.deadtimebin), mc = static_cast<int16_t>(a.max_count),
                  mpw = static_cast<int16_t>(a.min_peak_width);
    if (run.Run(
            "parse_raw3", {{&raw, OV_CL_READ_ONLY}, {&pk, OV_CL_WRITE_ONLY}, {&rs, OV_CL_WRITE_ONLY}},
            {{2, &dtb}, {2, &mc}, {2, &mpw}, {4, &a.peak2_ratio}, {4, &a.row_swap}, {4, &a.amb_noise_level}, {4, &n}},
            n) != 0)
      return tag + "parse_raw3 launch";
    std::string d = FirstDiff(peaks, Back<int16_t>(pk), 16, "parse_raw3 peaks");
    if (d.empty()) d = FirstDiff(res, Back<uint16_t>(rs), 8, "parse_raw3 results");
    if (!d.empty()) return tag + d;

    // The fit on the same records.
    const int w = cols * 2, use_weight = p.bintime1 < 2000 ? 1 : 0;
    cv::Mat tm = Shared(tmpl.data(), tmpl.size());
    // Takes one work item per row, not per pixel, and goes on with the device's own peaks. These
    // have just been found equal to the reference's, so a difference after this step comes from
    // the fit alone.
    if (run.Run("match_peak2", {{&pk, OV_CL_READ_WRITE}, {&tm, OV_CL_READ_ONLY}},
                {{4, &w}, {4, &use_weight}, {4, &rows}}, rows) != 0)
      return tag + "match_peak2 launch";
    mle_ref::MatchPeak2<F>(peaks, tmpl.data(), w, use_weight, rows);
    d = FirstDiff(peaks, Back<int16_t>(pk), 16, "match_peak2");
    if (!d.empty()) return tag + d;

    // Reads and updates rs, which still holds what parse_raw3 wrote, so it cannot be run on a
    // fresh result image.
    if (run.Run("postprocess", {{&pk, OV_CL_READ_WRITE}, {&rs, OV_CL_READ_WRITE}}, {{4, &n}}, n) != 0)
      return tag + "postprocess launch";
    mle_ref::Postprocess(peaks, res, n);
    d = FirstDiff(res, Back<uint16_t>(rs), 8, "postprocess");
    if (!d.empty()) return tag + d;
    int found = 0;
    for (int g = 0; g < n; ++g) found += res[g * 8] != 0 || res[g * 8 + 3] != 0;
    // Guards against an empty success in which both sides agree on finding nothing: with 1260
    // pixels, at least 252 must hold a peak.
    if (found < n / 5) return tag + "too few peaks: " + std::to_string(found);
  }
  return "";
}

// A device without cl_khr_fp16 computes the fractional steps in float.
TEST(Rin30MleGpu, EachKernelMatchesItsTranscription) {
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    if (CL_CONTEXT::GetInstance()->has_half) return "skip: device computes in half precision";
    return EachKernelMatches<float>();
  });
  // A child cannot skip the parent's test, so it sends a message starting with skip. Any message
  // makes the exit code 1, hence this check has to come before the one on the code.
  if (child.message.rfind("skip", 0) == 0) OV_HARDWARE_SKIP() << child.message;
  EXPECT_EQ(child.code, 0) << child.message;
}

TEST(Rin30MleGpu, EachKernelMatchesItsHalfTranscription) {
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    // The reverse of the condition in the float test: on a given device one of the two tests
    // compares and the other skips.
    if (!CL_CONTEXT::GetInstance()->has_half) return "skip: device has no cl_khr_fp16";
    return EachKernelMatches<mle_ref::Half>();
  });
  if (child.message.rfind("skip", 0) == 0) OV_HARDWARE_SKIP() << child.message;
  EXPECT_EQ(child.code, 0) << child.message;
}

TEST(Rin30MleGpu, WholePassMatchesTheChainAndTheScene) {
  WriteTemplates();
  syn30::Scene s;  // 240 x 180
  s.noise = false;
  // Matches the dead time that a bin width of 1000 yields, 25000 / 1000 = 25 bins.
  s.dead_bins = 25;
  // The farthest pixel lies at about 6770, still nearer than the second return at 8000, so the
  // first of two returns is always this surface.
  s.distance = [](int r, int c) { return 1500.0 + 25.3 * c + 3.1 * r; };
  s.second = [](int r, int) { return r < 120 ? 0.0 : 8000.0; };
  s.second_amplitude = 150;
  const auto raw = syn30::Frame(s);
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    const std::vector<int16_t> raw16(raw.begin(), raw.end());
    const auto tmpl = Template8();
    for (const Params& p : {Params{1000, 1000, 0, 0, 20}, Params{1000, 30, 3, 0, 20}}) {
      std::vector<uint16_t> got;
      const std::string e = RunOperator(raw, s.rows, s.cols, p, &got);
      if (!e.empty()) return e;
      // The reference must round as the device does, and only the child, with the GPU on, can ask
      // which precision that is.
      const auto want = CL_CONTEXT::GetInstance()->has_half ? RefPass<mle_ref::Half>(raw16, s.rows, s.cols, p, tmpl)
                                                            : RefPass<float>(raw16, s.rows, s.cols, p, tmpl);
      const std::string d = FirstDiff(want, got, 8, p.enable_binning1 ? "binned" : "plain");
      if (!d.empty()) return d;
      if (p.enable_binning1) continue;
      // Positions within a quarter bin (16) of the truth. A lone return sits
      // in the second slot (the windows are exchanged by start bin).
      for (int r = 0; r < s.rows; ++r)
        for (int c = 0; c < s.cols; ++c) {
          // Words 0 and 3 are the amplitudes of the two slots, words 2 and 5 their positions, and
          // word 7 the shot count.
          const uint16_t* rec = &got[(static_cast<size_t>(r) * s.cols + c) * 8];
          // Positions count 64 to a bin, so a distance is divided by the length of a bin and
          // multiplied by 64.
          const double truth = s.distance(r, c) / syn30::BinMm(1000) * 64;
          const double far = 8000.0 / syn30::BinMm(1000) * 64;
          const bool two = r >= 120;
          const uint16_t amp_near = two ? rec[0] : rec[3], pos_near = two ? rec[2] : rec[5];
          if (std::abs(pos_near - truth) > 16 || amp_near < 100 || amp_near > 160)
            return "pixel " + std::to_string(r) + "," + std::to_string(c) + " position " + std::to_string(pos_near) +
                   " truth " + std::to_string(truth) + " amplitude " + std::to_string(amp_near);
          if (two && (std::abs(rec[5] - far) > 16 || rec[3] == 0))
            return "second return at " + std::to_string(r) + "," + std::to_string(c) + ": " + std::to_string(rec[5]);
          if (!two && (rec[0] != 0 || rec[2] != 0)) return "first slot should be empty";
          if (rec[7] != 2000) return "shots";
        }
    }
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}

// A negative bin width (a bad setting) has no dead time: the pass equals the
// one of the unset width (0), whose other derived values are the same.
TEST(Rin30MleGpu, NegativeBinWidthMeansNoDeadTime) {
  WriteTemplates();
  syn30::Scene s;
  s.noise = false;
  s.dead_bins = 25;
  s.distance = [](int r, int c) { return 1500.0 + 25.3 * c + 3.1 * r; };
  const auto raw = syn30::Frame(s);
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    std::vector<uint16_t> unset;
    std::string e = RunOperator(raw, s.rows, s.cols, Params{0, 1000, 0, 0, 20}, &unset);
    if (!e.empty()) return "bintime1 0: " + e;
    int found = 0;
    // Without any peak in the baseline, the comparisons below would hold for empty records too.
    for (size_t g = 0; g < unset.size(); g += 8) found += unset[g] != 0 || unset[g + 3] != 0;
    if (found == 0) return "no peaks at bintime1 0";
    // Divided into 25000 without regard to sign, these would give dead times of -25000, -250 and
    // -1, so both large and small negative values are tried.
    for (int bintime1 : {-1, -100, -25000}) {
      std::vector<uint16_t> got;
      e = RunOperator(raw, s.rows, s.cols, Params{bintime1, 1000, 0, 0, 20}, &got);
      if (!e.empty()) return "bintime1 " + std::to_string(bintime1) + ": " + e;
      const std::string d = FirstDiff(unset, got, 8, "negative bin width");
      if (!d.empty()) return "bintime1 " + std::to_string(bintime1) + ": " + d;
    }
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}

TEST(Rin30MleGpu, SetUpAndRefusals) {
  // Capture starts before the first operator call, because the counts below include the messages
  // of init. A forked child inherits the lines captured so far, but its own lines do not come
  // back.
  htest::CaptureLog();
  // Without GPU use: init reads only wave_template.bin; every frame is refused.
  {
    find_peak_MLE op;
    EXPECT_EQ(op.init(json::object(), ".", syn30::Info(), nullptr), -16);  // no file at all
    struct Case {
      InputInfo info;
      int want;
    } cases[] = {
        {syn30::Info(240, 180, "A1B1", DTOF_TAG_HST1), -4},
        {dtest::Rin30Info(240, 180, "A1B1", 2), -4},
        {syn30::Info(240, 180, "B3"), -4},
    };
    // No template file exists at this point, yet the result is -4 and not -16: the sensor and mode
    // are checked before a file is looked for.
    for (const Case& k : cases) {
      find_peak_MLE o;
      EXPECT_EQ(o.init(json::object(), ".", k.info, nullptr), k.want);
    }
    EXPECT_EQ(htest::Count("not supported sensor ID", 2), 2);
    EXPECT_EQ(htest::Count("work mode not supported", 2), 1);
  }
  WriteTemplates();
  find_peak_MLE op;
  ASSERT_EQ(op.init(json::object(), ".", syn30::Info(), nullptr), 0);
  EXPECT_EQ(op.wave_template.rows, 128);
  // Spot check of the layout: row 83, column 2 of the matrix must equal element 83 * 9 + 2 = 749
  // of the flat table, which has nine columns.
  EXPECT_NEAR(op.wave_template.at<float>(8 * 10 + 3, 2), syn30::CpuTemplateTable(1000)[(8 * 10 + 3) * 9 + 2], 1e-3);
  EXPECT_TRUE(op.wave_templates.empty());  // read only with GPU use
  // The second bin width is kept in the record, for no processing step.
  auto prm = op.init_param(json{{"peak2_ratio", 7.9}, {"bintime1", true}, {"bintime2", 4000}, {"other", 1}});
  auto* cp = dynamic_cast<find_peak_MLE::custom_param*>(prm.get());
  ASSERT_NE(cp, nullptr);
  // The fraction is cut, not rounded, so 7.9 becomes 7; a JSON true is taken as 1 below. The
  // ambient level was not given and keeps its default of 20, and the unknown key does no harm.
  EXPECT_EQ(cp->peak2_ratio, 7);
  EXPECT_EQ(cp->bintime1, 1);
  EXPECT_EQ(cp->bintime2, 4000);
  EXPECT_EQ(cp->amb_noise_level, 20);
  std::vector<uint16_t> raw(240 * 180 * 68, 1);
  std::vector<PackDataHistogram> packs(1);
  packs[0].info = syn30::Info();
  packs[0].hist_data = raw.data();
  packs[0].hist_bytes = raw.size() * 2;
  // Any recognisable address will do: a refused or skipped frame must leave peak_data as the
  // caller set it.
  int marker = 0;
  packs[0].peak_data = &marker;
  EXPECT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), -1);
  EXPECT_EQ(htest::Count("cpu version not available!", 2), 1);
  EXPECT_EQ(packs[0].peak_data, &marker);
  // The result is 0 although GPU use is still off, so the frame type has to be tested before the
  // lack of a device is reported.
  packs[0].info.type = DTOF_TAG_DAMA;  // not a histogram frame: skipped
  EXPECT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), 0);
  EXPECT_EQ(packs[0].peak_data, &marker);

  // With GPU use: the simple templates, one 8-bit image a histogram.
  const auto child = ovgpu::InChild([&]() -> std::string {
    // This works because the parent has used the operator only without the GPU, so the one-shot
    // switch is still open in the child.
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    find_peak_MLE g;
    if (g.init(json::object(), ".", syn30::Info(), nullptr) != 0) return "init";
    if (g.wave_templates.size() != 2) return "templates";
    const cv::Mat& t0 = g.wave_templates[0];
    const cv::Mat& t1 = g.wave_templates[1];
    if (t0.rows != 64 || t1.rows != 64 || t0.type() != CV_8UC1) return "template sizes";
    if (t0.at<uint8_t>(25) != 255 || t1.at<uint8_t>(25) != 255) return "template scale";
    const auto half = syn30::TemplateHalf(64, 5000);
    // Rounds to the nearest value: a sample of 2500 would give 127.5 and so 128, where cutting
    // would give 127.
    for (int i = 0; i < 64; ++i)
      if (t0.at<uint8_t>(i) != static_cast<uint8_t>(std::lround(half[i] * 255.0 / 5000))) return "rounding";
    // The count of 1 holds even with the parent's inherited lines, as the parent never loaded the
    // templates for OpenCL.
    if (htest::Count("load wave_template done. opencl", 0) != 1) return "log";
    // A short frame, and a template half without a positive value.
    std::vector<PackDataHistogram> e(1);
    e[0].info = syn30::Info();
    std::vector<uint16_t> shortraw(100);
    e[0].hist_data = shortraw.data();
    e[0].hist_bytes = 200;
    if (g.work(e, dtest::Params(0), g.init_param(json::object()), nullptr) != -4) return "short frame";
    // Records that cannot be mapped back for the host are not handed over.
    std::vector<uint16_t> full(240 * 180 * 68, 3);
    e[0].hist_data = full.data();
    e[0].hist_bytes = full.size() * 2;
    if (g.work(e, dtest::Params(0), g.init_param(json::object()), nullptr) != 0) return "first frame";
    // The address is kept to show further down that, after a failed mapping, the operator hands
    // out the same result memory again. The pointer is then cleared, so a leftover value cannot
    // look like a delivered result.
    void* first = e[0].peak_data;
    e[0].peak_data = nullptr;
    // Set for a single call and removed at once, because the next call has to succeed. The change
    // stays within the child's environment.
    setenv("OV_SHIM_FAIL_MAP", "1", 1);
    const int unmapped = g.work(e, dtest::Params(0), g.init_param(json::object()), nullptr);
    unsetenv("OV_SHIM_FAIL_MAP");
    if (unmapped != -27 || e[0].peak_data != nullptr) return "unmappable result " + std::to_string(unmapped);
    if (g.work(e, dtest::Params(0), g.init_param(json::object()), nullptr) != 0 || e[0].peak_data != first)
      return "recovery";
    // With no positive value there is no peak to scale by. Init still returns 0, since
    // wave_template.bin is present, but the image list stays empty. The overwritten file outlives
    // the child, so a test that needs good templates writes them itself.
    std::vector<int32_t> neg(64, -5);
    syn30::WriteSimpleTemplate("wave_template_simple.bin", neg, neg);
    find_peak_MLE bad;
    if (bad.init(json::object(), ".", syn30::Info(), nullptr) != 0) return "init with table";
    if (!bad.wave_templates.empty() || htest::Count("load wave_template failed. opencl", 2) != 1) return "neg";
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}

TEST(Rin30MleGpu, A1B1CaptureEndToEndThroughTheExports) {
  WriteTemplates();
  const int rows = syn30::kRows, cols = syn30::kCols;
  json zero = json::array();
  for (int i = 0; i < rows * cols; ++i) zero.push_back(0);
  dtest::WriteText("calib.json", json{{"hist1_coeff", {{"zero_offset", zero}, {"global_delay", 0}}},
                                      {"hist2_coeff", {{"zero_offset", zero}, {"global_delay", 0}}}}
                                     .dump());
  const json mle = {{"bintime1", 1000}};
  const json calib = {{"bin_time1", 1000}, {"bin_time2", 1000}};
  // Called twice to give the pipeline two modules with the same four steps.
  auto module = [&]() {
    return json::array({Step("find_peak", "MLE", mle), Step("reorder_peak", "default"),
                        Step("calib_peak", "rin30", calib), Step("select_peak", "rin30apex")});
  };
  dtest::WritePipeline(".", json::array({module(), module()}));
  // A tilted plane; the second exposure sees only the left half.
  syn30::Scene a, b;
  a.dead_bins = b.dead_bins = 25;
  a.noise = b.noise = false;
  a.amplitude = 400;
  b.amplitude = 200;
  // Columns 0 to 89 return nothing in this scene while b covers the whole plane, so depth there
  // can only come from the second frame. Where both see the plane, their distances are the same.
  a.distance = [](int r, int c) { return c < 90 ? 0.0 : 2000.0 + 4.0 * c + 2.0 * r; };
  b.distance = [](int r, int c) { return 2000.0 + 4.0 * c + 2.0 * r; };
  b.seed = 2;
  const auto f0 = syn30::Frame(a), f1 = syn30::Frame(b);
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    void* h = nullptr;
    const InputInfo info = syn30::Info();
    const int ir = InitDtofHandle(&h, ".", &info);
    if (ir != 0) return "init " + std::to_string(ir);
    const int bytes = static_cast<int>(f0.size() * 2);
    // The second round reuses the handle, so state left over from the first pair of frames would
    // show up as holes or wrong depths.
    for (int round = 0; round < 2; ++round) {
      ProcessParams pp = dtest::Params(0);
      pp.laser_temp = pp.tof_temp = 40;
      SetDtofConfig(h, &pp);
      if (DtofProcess(h, const_cast<uint16_t*>(f0.data()), bytes) != 0) return "frame 0";
      // The settings carry the exposure number, so they are sent again before the second frame.
      // The images are fetched only after both frames are in.
      pp.nhist = 1;
      SetDtofConfig(h, &pp);
      if (DtofProcess(h, const_cast<uint16_t*>(f1.data()), bytes) != 0) return "frame 1";
      OvMat d, amp, rgb;
      if (GetDstImage(h, &d, &amp, &rgb) != 0) return "images";
      const cv::Mat depth = htest::View(d);
      if (depth.rows != rows || depth.cols != cols) return "depth size";
      int bad = 0, holes = 0;
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
          const int v = depth.at<uint16_t>(r, c);
          if (v == 0) {
            ++holes;
            continue;
          }
          // Measured against b because it has a distance at each pixel. Zero depths were counted
          // as holes above and do not count as deviations here.
          if (std::abs(v - b.distance(r, c)) > 20) ++bad;
        }
      if (holes != 0 || bad != 0)
        return "round " + std::to_string(round) + ": holes " + std::to_string(holes) + " off " + std::to_string(bad);
    }
    ReleaseHandle(&h);
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}

// The half transcription itself, on the CPU: it departs from the float one
// where half's 11 bits lose what float keeps, and stays close elsewhere.
TEST(Rin30MleHalfReference, RoundsWhereHalfLosesAndAgreesElsewhere) {
  // 3x3 division: 27000 is 27008 in half and 0.111 is 0.11102295, so the
  // quotient 2998.5 (2998 in half) against float's 2997.00004.
  {
    std::vector<int16_t> one(68, 0), f32;
    one[5] = 3000;  // a lone pixel sums to nine times itself
    one[6] = 100;   // 900: 99.9 in either
    // The copy is taken before the first call, as binning overwrites its input.
    f32 = one;
    mle_ref::Binning3x3<mle_ref::Half>(one, 1, 1);
    mle_ref::Binning3x3<float>(f32, 1, 1);
    // The quotient is cut, not rounded, on its way back to an integer, which is why 99.9 ends up
    // as 99 below.
    EXPECT_EQ(one[5], 2998);
    EXPECT_EQ(f32[5], 2997);
    EXPECT_EQ(one[6], 99);
    EXPECT_EQ(f32[6], 99);
  }
  // Pile-up: one count in the dead time of 2000 shots. The factor 2000 / 1999
  // is 1 + 2^-10 in half, P = 100.125 and W = 100 / 100.125 = 2045 / 2048.
  {
    int16_t bins[64] = {};
    bins[9] = 1;
    for (int k = 10; k < 18; ++k) bins[k] = 100;
    int S[64], run = 0;
    // S[k] is the sum of the bins before k, as it is stored before bin k is added: S[10] is 1,
    // S[11] is 101 and S[18] is 801. A window's sum is then the difference of two entries.
    for (int k = 0; k < 64; ++k) S[k] = run, run += bins[k];
    int16_t h[16], f[16];
    mle_ref::PileupWindow<mle_ref::Half>(bins, S, 10, 17, 1, 2000, 0, 4, false, h);
    mle_ref::PileupWindow<float>(bins, S, 10, 17, 1, 2000, 0, 4, false, f);
    // Weights are stored times 16384 and cut: 2045 / 2048 gives 2045 x 8 = 16360, and the float
    // value of 16375.8 becomes 16375.
    EXPECT_EQ(h[8], 16360);
    EXPECT_EQ(f[8], 16375);  // 1999 / 2000 x 16384
    EXPECT_EQ(h[0], 100);
    EXPECT_EQ(f[0], 100);
  }
  // A noise-free scene through the chain: positions within 1/32 bin (1/8
  // when the 3x3 division has already rounded the input); an amplitude moves
  // more only where half rounds a weight across the cut of a
  // window's last sample, which a few pixels in a hundred may do.
  syn30::Scene s;
  s.noise = false;
  s.dead_bins = 25;
  s.distance = [](int r, int c) { return 1500.0 + 25.3 * c + 3.1 * r; };
  s.second = [](int r, int) { return r < 120 ? 0.0 : 8000.0; };
  s.second_amplitude = 150;
  const auto raw = syn30::Frame(s);
  const std::vector<int16_t> raw16(raw.begin(), raw.end());
  const auto tmpl = Template8();
  for (const Params& p : {Params{1000, 1000, 0, 0, 20}, Params{1000, 30, 3, 0, 20}}) {
    const auto h = RefPass<mle_ref::Half>(raw16, s.rows, s.cols, p, tmpl);
    const auto f = RefPass<float>(raw16, s.rows, s.cols, p, tmpl);
    ASSERT_EQ(h.size(), f.size());
    int differ = 0, worst_pos = 0, amp_off = 0, peaks = 0;
    for (size_t g = 0; g < h.size(); g += 8) {
      // Exact equality of these words is asked only without binning; with it, the two chains
      // already start from differently rounded bins.
      if (p.enable_binning1 == 0) {  // the windows see the same raw bins
        for (int w : {1, 4, 6, 7}) ASSERT_EQ(h[g + w], f[g + w]) << "pixel " << g / 8 << " word " << w;
      }
      for (int w : {0, 2, 3, 5}) differ += h[g + w] != f[g + w];
      for (int w : {0, 3}) {
        peaks += f[g + w] != 0;
        amp_off += std::abs(h[g + w] - f[g + w]) > 2;
        // Word w + 2 is the position belonging to amplitude w. It is compared only where both
        // chains found a peak, since an empty slot has no position to judge.
        if (h[g + w] != 0 && f[g + w] != 0) worst_pos = std::max(worst_pos, std::abs(h[g + w + 2] - f[g + w + 2]));
      }
    }
    std::printf("binning %d: %d words differ, worst position %d, %d of %d amplitudes off by more than 2\n",
                p.enable_binning1, differ, worst_pos, amp_off, peaks);
    // Some words must differ, or the half type would not be rounding any differently from float
    // and the comparison would show nothing.
    EXPECT_GT(differ, 0);
    // In units of 1/64 bin, 8 is an eighth of a bin and 2 is 1/32.
    EXPECT_LE(worst_pos, p.enable_binning1 ? 8 : 2);
    // Allows at most one amplitude in fifty to be off: 1000 peaks permit 20.
    EXPECT_LE(amp_off * 50, peaks);
  }
}
