// Rin30 peak selection (Rin30, Rin30Elite, Rin30Apex), the Rin30Apex peak
// merge, and the rotation and distance/amplitude split of the images.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "rin30_module.h"

using nlohmann::json;

namespace {

// One peak set of an element: amplitude and distance planes of its two peaks.
struct PeakSet {
  // The pointers alias the pixel data of an element's planes and own nothing, so a write through
  // them changes the planes, and they hold only while those planes keep their buffers.
  uint16_t *a1 = nullptr, *d1 = nullptr, *a2 = nullptr, *d2 = nullptr;
};

// Set s of element k as rows x cols planes, or false after an error line.
bool GetSet(std::vector<PackDataHistogram>& packs, size_t k, int s, int rows, int cols, PeakSet* out) {
  if (k >= packs.size()) {
    R30LOG(2, "element ", k, " missing");
    return false;
  }
  std::vector<cv::Mat>& planes = packs[k].planes;
  uint16_t** slots[4] = {&out->a1, &out->d1, &out->a2, &out->d2};
  // Plane offsets of a1, d1, a2 and d2 within a group of eight: set 0 uses planes 0, 2, 3 and 5,
  // set 1 uses planes 8, 10, 11 and 13.
  const int words[4] = {0, 2, 3, 5};
  for (int i = 0; i < 4; ++i) {
    const size_t idx = static_cast<size_t>(8 * s + words[i]);
    // Callers walk each plane with one flat index, which needs unbroken memory and exactly rows *
    // cols values; the shape itself isn't compared. A failure part way leaves earlier pointers
    // filled in, so out counts only when the result is true.
    if (idx >= planes.size() || planes[idx].type() != CV_16UC1 || !planes[idx].isContinuous() ||
        planes[idx].total() != static_cast<size_t>(rows) * cols || planes[idx].data == nullptr) {
      R30LOG(2, "element ", k, " plane ", idx, " missing or not of ", rows, " x ", cols, " 16-bit values");
      return false;
    }
    *slots[i] = planes[idx].ptr<uint16_t>();
  }
  return true;
}

// Element 0's depth and amplitude as rows x cols 16-bit images; images of
// another size are made anew (zero-filled, so no pixel is ever read unset).
void PrepareOutput(PackDataHistogram& e, int rows, int cols) {
  const size_t n = static_cast<size_t>(rows) * cols;
  auto ready = [&](const cv::Mat& m) {
    return m.data != nullptr && m.type() == CV_16UC1 && m.isContinuous() && m.total() == n;
  };
  // One unfit image replaces both, so depth and amplitude stay a matching pair. Images that
  // already fit keep their pixels, which select_peak_rin30apex relies on when it fills holes.
  if (!ready(e.depth) || !ready(e.amplitude)) {
    e.depth = cv::Mat::zeros(rows, cols, CV_16UC1);
    e.amplitude = cv::Mat::zeros(rows, cols, CV_16UC1);
  }
  // Reshape changes only the header: a 1 x n image becomes rows x cols over the same buffer.
  e.depth = e.depth.reshape(1, rows);
  e.amplitude = e.amplitude.reshape(1, rows);
}

// Blend weight of d between d0 and d1; with d1 equal to d0 the weight is 1
// from d0 on.
float Weight(int d, int d0, int d1) {
  // This case also avoids a division by zero below. Otherwise the weight is linear, so d = 300
  // between 200 and 400 gives 0.5. It isn't clamped: d outside the two bounds gives a value below
  // 0 or above 1.
  if (d1 == d0) return 1.0f;
  return static_cast<float>(d - d0) / static_cast<float>(d1 - d0);
}

template <class P>
std::shared_ptr<P> Param(const std::shared_ptr<dtof_operator_param_base>& p) {
  // The cast gives null for a null record or one of another operator's type; callers turn that
  // into an error code instead of reading foreign fields.
  return std::dynamic_pointer_cast<P>(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// select_peak_rin30

int select_peak_rin30::init(const json&, std::string, const InputInfo&, void*) { return 0; }

std::shared_ptr<dtof_operator_param_base> select_peak_rin30::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int select_peak_rin30::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = Param<custom_param>(param);
  if (!p) return -1;
  dtof::ReadInt(params, "interp_d0", &p->interp_d0);
  dtof::ReadInt(params, "interp_d1", &p->interp_d1);
  dtof::ReadInt(params, "select_second_peak_dist", &p->select_second_peak_dist);
  dtof::ReadInt(params, "ultra_low_ref", &p->ultra_low_ref);
  return 0;
}

int select_peak_rin30::work(std::vector<PackDataHistogram>& packs, const ProcessParams&,
                            std::shared_ptr<dtof_operator_param_base> param, void*) {
  auto p = Param<custom_param>(param);
  if (!p || packs.empty() || packs[0].planes.empty()) return -4;
  // The size comes from the first plane of the frame, not from init, so it may change between
  // calls.
  const int rows = packs[0].planes[0].rows, cols = packs[0].planes[0].cols;
  PeakSet s0, s1;
  if (!GetSet(packs, 0, 0, rows, cols, &s0) || !GetSet(packs, 0, 1, rows, cols, &s1)) return -4;
  PackDataHistogram& e = packs[0];
  PrepareOutput(e, rows, cols);
  const long n = static_cast<long>(rows) * cols;
  uint16_t* A = e.amplitude.ptr<uint16_t>();
  uint16_t* D = e.depth.ptr<uint16_t>();
  const float floor = static_cast<float>(p->ultra_low_ref);
  for (long i = 0; i < n; ++i) {
    uint16_t a, d;
    // Set 1 proposes the stronger of its two peaks; equal amplitudes go to the second.
    if (s1.a2[i] < s1.a1[i])
      a = s1.a1[i], d = s1.d1[i];
    else
      a = s1.a2[i], d = s1.d2[i];
    // Distance 0 means set 1 found nothing, so set 0 decides alone. Its stronger peak is taken
    // first, then overruled by a non-empty second peak when the first lies nearer than
    // select_second_peak_dist.
    if (d == 0) {
      if (s0.a2[i] < s0.a1[i])
        a = s0.a1[i], d = s0.d1[i];
      else
        a = s0.a2[i], d = s0.d2[i];
      if (s0.a2[i] != 0 && s0.d1[i] < p->select_second_peak_dist) a = s0.a2[i], d = s0.d2[i];
    } else {
      // Look for the set 0 peak that confirms the candidate. An empty peak gets the difference
      // 500, the same value that counts as no match, so it can't be chosen over a real match.
      const int e1 = s0.d1[i] != 0 ? std::abs(s0.d1[i] - d) : 500;
      const int e2 = s0.d2[i] != 0 ? std::abs(s0.d2[i] - d) : 500;
      if (std::min(e1, e2) >= 500) {
        // An unconfirmed candidate survives only from distance 1000 on.
        if (d < 1000) a = d = 0;
      } else {
        // The closer set 0 peak supplies the amplitude, and its distance moves towards set 1's as
        // the weight grows. With bounds 1000 and 2000, pd = 1500 and d = 1540 give a weight of 0.5
        // and 1520 before PeakWord. Below interp_d0 the set 0 distance stands unchanged.
        const uint16_t pa = e1 < e2 ? s0.a1[i] : s0.a2[i];
        const uint16_t pd = e1 < e2 ? s0.d1[i] : s0.d2[i];
        const float w = pd < p->interp_d0 ? 0.0f : Weight(pd, p->interp_d0, p->interp_d1);
        d = PeakWord(static_cast<float>(pd) + w * static_cast<float>(d - pd));
        a = pa;
      }
    }
    // Amplitude is scaled by the squared distance before the floor test, so a far peak may be
    // weaker than a near one: d = 2000 with a = 50 gives 200. The unsigned cast is needed because
    // the square of a 16-bit value can exceed a signed int, while 65535 squared still fits 32
    // unsigned bits.
    const float r = static_cast<float>(static_cast<double>(static_cast<uint32_t>(d) * d) * 1e-6 * a);
    if (r < floor) a = d = 0;
    A[i] = a;
    D[i] = d;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// select_peak_rin30elite

int select_peak_rin30elite::init(const json&, std::string, const InputInfo& info, void*) {
  // The images are handled with raw_width rows and raw_height columns; a quarter turn, as in
  // rotate_image_rin30, gives them raw_height rows.
  rows = info.raw_width;
  cols = info.raw_height;
  return 0;
}

std::shared_ptr<dtof_operator_param_base> select_peak_rin30elite::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int select_peak_rin30elite::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = Param<custom_param>(param);
  if (!p) return -1;
  dtof::ReadInt(params, "use_energy_dist", &p->use_energy_dist);
  dtof::ReadInt(params, "hist1_hist2_dist_diff_thr", &p->hist1_hist2_dist_diff_thr);
  dtof::ReadInt(params, "interp_d0", &p->interp_d0);
  dtof::ReadInt(params, "interp_d1", &p->interp_d1);
  dtof::ReadInt(params, "lowexpo_min_amp", &p->lowexpo_min_amp);
  dtof::ReadInt(params, "remove_highexpo_dist", &p->remove_highexpo_dist);
  return 0;
}

int select_peak_rin30elite::work(std::vector<PackDataHistogram>& packs, const ProcessParams&,
                                 std::shared_ptr<dtof_operator_param_base> param, void*) {
  auto p = Param<custom_param>(param);
  if (!p || packs.empty() || packs[0].processed == 0) return -4;
  PeakSet L, H;
  if (!GetSet(packs, 0, 0, rows, cols, &L) || !GetSet(packs, 1, 0, rows, cols, &H)) return -4;
  PackDataHistogram& e = packs[0];
  PrepareOutput(e, rows, cols);
  const long n = static_cast<long>(rows) * cols;
  uint16_t* A = e.amplitude.ptr<uint16_t>();
  uint16_t* D = e.depth.ptr<uint16_t>();
  const int thr = p->hist1_hist2_dist_diff_thr;
  for (long i = 0; i < n; ++i) {
    // The lowest amplitude bit marks the origin: even for element 0, odd for element 1. The planes
    // themselves are changed, and an empty amplitude in element 1 becomes 1.
    L.a1[i] &= 0xFFFE;
    L.a2[i] &= 0xFFFE;
    H.a1[i] |= 1;
    H.a2[i] |= 1;
    uint64_t e1 = H.a1[i], e2 = H.a2[i];
    // If either peak is near, the two compete by amplitude times distance instead of amplitude.
    // Then 100 at 3000 scores 300000 and beats 200 at 1000, which scores 200000. The 64-bit cast
    // keeps the product from overflowing an int.
    if (H.d1[i] <= p->use_energy_dist || H.d2[i] <= p->use_energy_dist) {
      e1 = static_cast<uint64_t>(H.a1[i]) * H.d1[i];
      e2 = static_cast<uint64_t>(H.a2[i]) * H.d2[i];
    }
    uint16_t a = e2 < e1 ? H.a1[i] : H.a2[i];
    uint16_t d = e2 < e1 ? H.d1[i] : H.d2[i];
    auto finish = [&]() {
      A[i] = a;
      D[i] = d;
    };
    // A near candidate weaker than 20 is dropped. With no distance left, element 0's stronger peak
    // is used directly, and the checks further down are skipped.
    if (d < 1000) {
      if (a < 20) a = d = 0;
      if (d == 0) {
        if (L.a2[i] < L.a1[i])
          a = L.a1[i], d = L.d1[i];
        else
          a = L.a2[i], d = L.d2[i];
        finish();
        continue;
      }
    }
    // An empty element 0 peak gets the difference thr, which fails the strict comparison below and
    // so never counts as a match.
    const int q1 = L.d1[i] != 0 ? std::abs(L.d1[i] - d) : thr;
    const int q2 = L.d2[i] != 0 ? std::abs(L.d2[i] - d) : thr;
    const bool low_exists = L.d1[i] != 0 || L.d2[i] != 0;
    if (!(low_exists && std::min(q1, q2) < thr)) {
      // A near peak of element 1 is rejected when element 0 has peaks but none agrees. If element
      // 0 is empty, the candidate goes on to the last filter.
      if (d < 1000 && low_exists) {
        a = d = 0;
        finish();
        continue;
      }
    } else {
      const uint16_t ca = q1 < q2 ? L.a1[i] : L.a2[i];
      const uint16_t cd = q1 < q2 ? L.d1[i] : L.d2[i];
      // A strong enough match is used by distance: below interp_d0 element 0's peak replaces the
      // candidate, and from there up to interp_d1 the distances are blended. From interp_d1 on, or
      // with a weaker match, element 1's peak stays. The two range checks keep the weight from 0
      // to below 1.
      if (ca >= p->lowexpo_min_amp) {
        if (cd < p->interp_d0) {
          a = ca, d = cd;
          finish();
          continue;
        }
        if (cd < p->interp_d1) {
          d = PeakWord(static_cast<float>(cd) + Weight(cd, p->interp_d0, p->interp_d1) * static_cast<float>(d - cd));
          a = ca;
          finish();
          continue;
        }
      }
    }
    // Only pixels still holding element 1's peak get here, as the branches that take element 0's
    // values have already continued.
    if ((a & 1) != 0 && d < p->remove_highexpo_dist) a = d = 0;
    finish();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// select_peak_rin30apex

int select_peak_rin30apex::init(const json&, std::string, const InputInfo& info, void*) {
  rows = info.raw_width;
  cols = info.raw_height;
  return 0;
}

std::shared_ptr<dtof_operator_param_base> select_peak_rin30apex::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int select_peak_rin30apex::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = Param<custom_param>(param);
  if (!p) return -1;
  dtof::ReadInt(params, "min_dep_thr", &p->min_dep_thr);
  dtof::ReadInt(params, "merge", &p->merge);
  return 0;
}

int select_peak_rin30apex::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                                std::shared_ptr<dtof_operator_param_base> param, void*) {
  if (!Param<custom_param>(param) || packs.empty()) return -4;
  // With nhist 0 every pixel is written from element 0; otherwise element 1 fills just the pixels
  // whose depth is still 0. Both write to element 0's images, so the element 0 pass has to come
  // first.
  const size_t k = pp.nhist == 0 ? 0 : 1;
  PeakSet s;
  if (!GetSet(packs, k, 0, rows, cols, &s)) return -4;
  PackDataHistogram& e = packs[0];
  PrepareOutput(e, rows, cols);
  const long n = static_cast<long>(rows) * cols;
  uint16_t* A = e.amplitude.ptr<uint16_t>();
  uint16_t* D = e.depth.ptr<uint16_t>();
  for (long i = 0; i < n; ++i) {
    if (k != 0 && D[i] != 0) continue;  // holes only
    // A tie goes to the first peak here, unlike in the other two selectors.
    const bool second = s.a2[i] > s.a1[i];
    A[i] = second ? s.a2[i] : s.a1[i];
    D[i] = second ? s.d2[i] : s.d1[i];
  }
  return 0;
}

// ---------------------------------------------------------------------------
// merge_peak_rin30apex

int merge_peak_rin30apex::init(const json&, std::string, const InputInfo& info, void*) {
  rows = info.raw_width;
  cols = info.raw_height;
  return 0;
}

std::shared_ptr<dtof_operator_param_base> merge_peak_rin30apex::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int merge_peak_rin30apex::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = Param<custom_param>(param);
  if (!p) return -1;
  dtof::ReadInt(params, "interp_d0_32", &p->interp_d0_32);
  dtof::ReadInt(params, "interp_d1_32", &p->interp_d1_32);
  dtof::ReadInt(params, "thr", &p->thr);
  return 0;
}

int merge_peak_rin30apex::work(std::vector<PackDataHistogram>& packs, const ProcessParams&,
                               std::shared_ptr<dtof_operator_param_base> param, void*) {
  auto p = Param<custom_param>(param);
  if (!p) return -4;
  PeakSet s0, s1;
  if (!GetSet(packs, 0, 0, rows, cols, &s0) || !GetSet(packs, 0, 1, rows, cols, &s1)) return -4;
  const int D0 = p->interp_d0_32, D1 = p->interp_d1_32;
  // Distance d from set 0 moves towards e from set 1: it stays d up to D0, becomes e beyond D1,
  // and is blended between. With D0 = 1000 and D1 = 3000, d = 2000 and e = 2040 give 2020 before
  // PeakWord. The strict bounds also keep Weight off its equal-bounds case.
  auto merge = [&](int d, int e) -> int {
    if (D0 < d && d < D1) return PeakWord(static_cast<float>(d) + static_cast<float>(e - d) * Weight(d, D0, D1));
    return d > D1 ? e : d;
  };
  // Distance 0 marks an empty peak, so two empty peaks don't match although their difference is 0.
  auto match = [&](int d, int e) { return d != 0 && e != 0 && std::fabs(static_cast<double>(d - e)) < p->thr; };
  struct Return {
    int a, d;
  };
  const long n = static_cast<long>(rows) * cols;
  for (long i = 0; i < n; ++i) {
    // Set 0 amplitudes are divided by four before they are ranked against set 1's, so 400 competes
    // as 100. The results go back into set 0 on this scale, so a second run on the same planes
    // would divide again.
    Return P1{s0.a1[i] >> 2, s0.d1[i]}, P2{s0.a2[i] >> 2, s0.d2[i]};
    Return Q1{s1.a1[i], s1.d1[i]}, Q2{s1.a2[i], s1.d2[i]};
    bool p1_gone = false, p2_gone = false;
    // A matched pair becomes one peak in the set 1 slot, with set 0's amplitude and the merged
    // distance. The set 0 slot is cleared so the same peak can't take both final places. Order
    // matters: P2 is tested against Q1 as already merged with P1.
    if (match(P1.d, Q1.d)) {
      Q1 = {P1.a, merge(P1.d, Q1.d)};
      P1 = {0, 0};
      p1_gone = true;
    }
    if (match(P2.d, Q1.d)) {
      Q1 = {P2.a, merge(P2.d, Q1.d)};
      P2 = {0, 0};
      p2_gone = true;
    }
    if (!p1_gone && match(P1.d, Q2.d)) {
      Q2 = {P1.a, merge(P1.d, Q2.d)};
      P1 = {0, 0};
    }
    if (!p2_gone && match(P2.d, Q2.d)) {
      Q2 = {P2.a, merge(P2.d, Q2.d)};
      P2 = {0, 0};
    }
    // Keep the two strongest of the four. P1 ends as the maximum, and R1 and R2 hold what it
    // displaced or passed over. Amplitudes 50 and 20 against 80 and 60 make P1 80, then lift P2
    // from 20 to 50 to 60.
    if (P1.a < P2.a) std::swap(P1, P2);
    Return R1 = Q1, R2 = Q2;
    if (P1.a < Q1.a) R1 = P1, P1 = Q1;
    if (P1.a < Q2.a) R2 = P1, P1 = Q2;
    if (P2.a < R1.a) P2 = R1;
    if (P2.a < R2.a) P2 = R2;
    // The output is ordered by distance, nearer peak first, not by strength; an empty second peak
    // stays second.
    if (P2.a != 0 && P2.d < P1.d) std::swap(P1, P2);
    s0.a1[i] = static_cast<uint16_t>(P1.a);
    s0.d1[i] = static_cast<uint16_t>(P1.d);
    s0.a2[i] = static_cast<uint16_t>(P2.a);
    s0.d2[i] = static_cast<uint16_t>(P2.d);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// rotate_image_rin30

int rotate_image_rin30::init(const json&, std::string, const InputInfo&, void*) { return 0; }
int rotate_image_rin30::update_param(const json&, std::shared_ptr<dtof_operator_param_base>) { return 0; }

int rotate_image_rin30::work(std::vector<PackDataHistogram>& packs, const ProcessParams&,
                             std::shared_ptr<dtof_operator_param_base>, void*) {
  if (packs.empty() || packs[0].depth.empty() || packs[0].amplitude.empty()) {
    R30LOG(2, "depth or amplitude empty");
    return -4;
  }
  PackDataHistogram& e = packs[0];
  if (rotated_depth.empty()) {
    rotated_depth.create(e.depth.cols, e.amplitude.rows, CV_16UC1);
    rotated_amplitude.create(e.depth.cols, e.amplitude.rows, CV_16UC1);
  }
  // cv::rotate sizes its destination itself, so a buffer left in the old shape by the swap below
  // is reallocated if it doesn't fit. Hole filling must come before this step: PrepareOutput
  // checks just the pixel count and would not turn a rotated image back.
  cv::rotate(e.amplitude, rotated_amplitude, cv::ROTATE_90_COUNTERCLOCKWISE);
  cv::rotate(e.depth, rotated_depth, cv::ROTATE_90_COUNTERCLOCKWISE);
  // Only the headers are exchanged. Element 0 now refers to the rotated pixels, and the old
  // buffers stay in the members for the next call; data pointers taken earlier still show the
  // unrotated image.
  std::swap(rotated_amplitude, e.amplitude);
  std::swap(rotated_depth, e.depth);
  return 0;
}

// ---------------------------------------------------------------------------
// split_amp_dep_rin30

int split_amp_dep_rin30::init(const json&, std::string, const InputInfo& info, void*) {
  rows = info.raw_width;
  cols = info.raw_height;
  return 0;
}
int split_amp_dep_rin30::update_param(const json&, std::shared_ptr<dtof_operator_param_base>) { return 0; }

int split_amp_dep_rin30::work(std::vector<PackDataHistogram>& packs, const ProcessParams&,
                              std::shared_ptr<dtof_operator_param_base>, void*) {
  if (packs.empty()) return -4;
  PackDataHistogram& e = packs[0];
  // Each pixel holds two interleaved 16-bit words, hence four bytes. An empty size is a success
  // with nothing to do.
  const size_t need = rows > 0 && cols > 0 ? static_cast<size_t>(rows) * cols * 4 : 0;
  if (need == 0) return 0;
  if (e.depth_amp_data == nullptr || e.depth_amp_bytes < need) {
    R30LOG(2, "depth_amp_data missing or too short: ", e.depth_amp_bytes, " bytes, ", need, " needed");
    return -4;
  }
  // The view wraps the caller's buffer without copying or owning it.
  const cv::Mat view(rows, cols, CV_16UC2, e.depth_amp_data);
  PrepareOutput(e, rows, cols);
  // These headers share element 0's buffers. As PrepareOutput has already given them the right
  // size and type, cv::split writes in place; otherwise it would allocate new memory and element 0
  // would not see the result. The first word goes to depth, the second to amplitude.
  cv::Mat out[2] = {e.depth, e.amplitude};
  cv::split(view, out);
  return 0;
}

// These objects are built during static initialisation and hand over a factory for each operator.
// Every factory call makes a new object, so members such as the rotation buffers aren't shared
// between instances.
static AutoRegister reg_select_peak_rin30("select_peak", "rin30",
                                          []() { return std::make_shared<select_peak_rin30>(); });
static AutoRegister reg_select_peak_rin30elite("select_peak", "rin30elite",
                                               []() { return std::make_shared<select_peak_rin30elite>(); });
static AutoRegister reg_select_peak_rin30apex("select_peak", "rin30apex",
                                              []() { return std::make_shared<select_peak_rin30apex>(); });
static AutoRegister reg_merge_peak_rin30apex("merge_peak", "rin30apex",
                                             []() { return std::make_shared<merge_peak_rin30apex>(); });
static AutoRegister reg_rotate_image_rin30("rotate_image", "rin30",
                                           []() { return std::make_shared<rotate_image_rin30>(); });
static AutoRegister reg_split_amp_dep_rin30("split_amp_dep", "rin30",
                                            []() { return std::make_shared<split_amp_dep_rin30>(); });
