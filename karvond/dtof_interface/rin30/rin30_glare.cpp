// Rin30 glare removal: strip histograms that find the distance where glare
// piles up (Rin30Elite), and the point-spread prediction or reflective
// clusters per band of 20 rows (Rin30Apex).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "rin30_module.h"
#include "rin31_module.h"

using nlohmann::json;

namespace {

// Planes 0, 2, 3, 5 of an element as n contiguous 16-bit values each, or
// false after an error line.
bool FourPlanes(PackDataHistogram& e, size_t n, uint16_t* p[4]) {
  // The order is amplitude and distance of the first echo, then of the second; both work methods
  // rely on it.
  const int idx[4] = {0, 2, 3, 5};
  if (e.planes.size() < 6) {
    R30LOG(2, "six peak planes needed, ", e.planes.size(), " present");
    return false;
  }
  for (int k = 0; k < 4; ++k) {
    const cv::Mat& m = e.planes[static_cast<size_t>(idx[k])];
    // Callers index the planes as one flat array, which only holds for matrices without gaps
    // between rows.
    if (m.type() != CV_16UC1 || !m.isContinuous() || m.total() < n) {
      R30LOG(2, "peak plane ", idx[k], " not of ", n, " 16-bit values");
      return false;
    }
    // The pointers lead into the element's own planes, so whatever the callers zero is changed in
    // place.
    p[k] = const_cast<uint16_t*>(m.ptr<uint16_t>());
  }
  return true;
}

int Saturate(int64_t v) { return static_cast<int>(std::min<int64_t>(INT_MAX, std::max<int64_t>(INT_MIN, v))); }

// The bounds are the largest float magnitudes below 2^31, so the cast cannot overflow; a NaN
// becomes 0.
int TruncInt(float v) {
  if (!(v == v)) return 0;
  return static_cast<int>(std::max(-2147483520.0f, std::min(2147483520.0f, std::trunc(v))));
}

}  // namespace

void meanFilter(const std::vector<uint16_t>& img, int width, int height, int k, std::vector<uint16_t>& wide,
                std::vector<uint16_t>& near) {
  const size_t n = width > 0 && height > 0 ? static_cast<size_t>(width) * height : 0;
  wide = meanFilter(img, width, height, k);
  near = meanFilter(img, width, height, 3);
  // Both results are forced to n values, padded with zeros, so callers can index every pixel even
  // if the filter returned fewer.
  wide.resize(n, 0);
  near.resize(n, 0);
}

// ---------------------------------------------------------------------------
// remove_glare_rin30elite

int remove_glare_rin30elite::init(const json&, std::string, const InputInfo& info, void*) {
  strips = 12;
  // Height comes from raw_width and width from raw_height: the planes are handled as a transposed
  // frame.
  height = info.raw_width;
  width = info.raw_height;
  return 0;
}

std::shared_ptr<dtof_operator_param_base> remove_glare_rin30elite::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int remove_glare_rin30elite::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  if (!params.is_object()) return 0;
  // Several keys share a field, and the table is walked in order, so a later entry overrides an
  // earlier one: with both R400 and R418 present, R418 sets amp_floor.
  const struct {
    const char* key;
    int* field;
  } keys[] = {{"R400", &p->amp_floor},
              {"R418", &p->amp_floor},
              {"R404", &p->confirm_count_min},
              {"R41C", &p->confirm_count_min},
              {"R408", &p->confirm_half_window},
              {"R420", &p->confirm_half_window},
              {"R40C", &p->peak_count_min},
              {"R424", &p->peak_count_min},
              {"R434", &p->diff_low},
              {"R450", nullptr},
              {"R438", &p->diff_high},
              {"R454", &p->diff_high},
              {"R44C", &p->remove_amp_max},
              {"R468", &p->remove_amp_max},
              {"R470", &p->remove_dist_min},
              {"R474", &p->remove_dist_min},
              {"dis_array_bin", &p->dis_array_bin},
              {"dis_array_shfit", &p->dis_array_shfit}};
  for (const auto& k : keys) {
    if (k.field != nullptr) {
      dtof::ReadInt(params, k.key, k.field);
    } else if (params.contains(k.key)) {  // R450 is the lower bound negated
      int v = 0;
      dtof::ReadInt(params, k.key, &v);
      // Negated in 64 bits because the negative of INT_MIN does not fit an int; it saturates to
      // INT_MAX.
      p->diff_low = Saturate(-static_cast<int64_t>(v));
    }
  }
  return 0;
}

// Works in two passes over 12 strips. The first finds at most one glare distance per strip from a
// histogram of both echoes and confirms it; the second clears weak echoes near the distances of
// the strip and its two neighbours. Returns -4 on unusable parameters or planes.
int remove_glare_rin30elite::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                                  std::shared_ptr<dtof_operator_param_base> param, void*) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p || pp.nhist < 0 || static_cast<size_t>(pp.nhist) >= packs.size()) return -4;
  // The range keeps 64 / dis_array_bin at 1 or more, so the histogram has between 64 and 4096
  // bins.
  if (p->dis_array_bin < 1 || p->dis_array_bin > 64 || p->dis_array_shfit < 0) {
    R30LOG(2, "dis_array_bin ", p->dis_array_bin, " outside 1..64 or dis_array_shfit ", p->dis_array_shfit,
           " negative");
    return -4;
  }
  const int64_t total = static_cast<int64_t>(width) * height;
  // Strips are equal runs of consecutive pixels; a remainder of the division by 12 stays
  // untouched.
  const size_t n = total > 0 ? static_cast<size_t>(total / 12) : 0;
  uint16_t* pl[4];
  if (!FourPlanes(packs[static_cast<size_t>(pp.nhist)], 12 * n, pl)) return -4;
  uint16_t* amp[2] = {pl[0], pl[2]};
  uint16_t* dist[2] = {pl[1], pl[3]};
  const int bins = 64 * (64 / p->dis_array_bin);
  // Shifting an int by 32 or more is undefined, hence the cap.
  const int shift = std::min(p->dis_array_shfit, 31);
  // Distances are read as signed, so values above 32767 land in negative bins, which the range
  // tests leave out.
  auto bin_of = [&](uint16_t d) { return static_cast<int>(static_cast<int16_t>(d)) >> shift; };
  std::vector<int32_t> count(static_cast<size_t>(bins));
  // Each bin counts fully and its neighbours half: counts 2, 6, 4 give 9. The second result stays
  // 0 when bin 0 wins, while the first still holds its value. The last bin is never a candidate.
  auto smoothed_max = [&](int* at) {
    int best = (4 * count[0] + 2 * count[1]) >> 2, bin = 0, peak = 0;
    for (int j = 1; j <= bins - 2; ++j) {
      const int v = (2 * count[j - 1] + 4 * count[j] + 2 * count[j + 1]) >> 2;
      if (v > best) best = v, bin = j, peak = v;
    }
    if (at) *at = bin;
    return std::make_pair(best, peak);
  };
  // Entry s + 1 belongs to strip s. The extra entry at each end lets the second pass read both
  // neighbours without a bounds test, and -10000 marks a strip without glare.
  float table[14];
  std::fill(table, table + 14, -10000.0f);
  for (int s = 0; s < 12; ++s) {
    const size_t begin = static_cast<size_t>(s) * n, end = begin + n;
    std::fill(count.begin(), count.end(), 0);
    for (size_t i = begin; i < end; ++i)
      for (int k = 0; k < 2; ++k)
        if (static_cast<int>(amp[k][i]) > p->amp_floor) {
          const int b = bin_of(dist[k][i]);
          if (b >= 0 && b < bins) ++count[static_cast<size_t>(b)];
        }
    int I = 0;
    const int J = smoothed_max(&I).second;
    if (J <= p->peak_count_min) continue;
    std::fill(count.begin(), count.end(), 0);
    // This turns the bin back into a distance, which agrees with bin_of only when dis_array_bin
    // equals 1 << dis_array_shfit. A width of 16 and bin 20 give 328 here and 336 in the table.
    const int64_t c = static_cast<int64_t>(p->dis_array_bin) * I + 8;
    for (size_t i = begin; i < end; ++i)
      for (int k = 0; k < 2; ++k) {
        const int d = static_cast<int16_t>(dist[k][i]);
        const int b = bin_of(dist[k][i]);
        // The confirming count ignores the amplitude floor, so weak echoes inside the open window
        // around c count as well.
        if (c - p->confirm_half_window < d && d < c + p->confirm_half_window && b >= 0 && b < bins)
          ++count[static_cast<size_t>(b)];
      }
    const int K = smoothed_max(nullptr).first;
    if (K >= p->confirm_count_min) table[s + 1] = static_cast<float>(p->dis_array_bin * I + 16);
  }
  // Runs only after the table is complete, since each strip also uses the entry of the strip after
  // it.
  for (int s = 0; s < 12; ++s) {
    const int X[3] = {static_cast<int>(table[s]), static_cast<int>(table[s + 1]), static_cast<int>(table[s + 2])};
    if (X[0] < 0 && X[1] < 0 && X[2] < 0) continue;
    const size_t begin = static_cast<size_t>(s) * n, end = begin + n;
    for (size_t i = begin; i < end; ++i)
      for (int k = 0; k < 2; ++k) {
        const int d = static_cast<int16_t>(dist[k][i]);
        bool near = false;
        // A neighbour without glare still takes part as -10000. For a positive d the difference is
        // then above 10000, so it has no effect while diff_high is smaller than that.
        for (const int x : X) near = near || (p->diff_low < d - x && d - x < p->diff_high);
        // Echoes stronger than remove_amp_max survive even at the glare distance.
        if (near && d > p->remove_dist_min && static_cast<int>(amp[k][i]) <= p->remove_amp_max)
          amp[k][i] = dist[k][i] = 0;
      }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// remove_glare_rin30apex

int remove_glare_rin30apex::init(const json&, std::string, const InputInfo& info, void*) {
  height = info.raw_width;
  width = info.raw_height;
  return 0;
}

std::shared_ptr<dtof_operator_param_base> remove_glare_rin30apex::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int remove_glare_rin30apex::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  if (!params.is_object()) return 0;
  auto it = params.find("scale");
  // A boolean is accepted as 1 or 0; a value that is neither boolean nor number, such as a string,
  // makes get throw.
  if (it != params.end()) p->scale = it->is_boolean() ? (it->get<bool>() ? 1.0f : 0.0f) : it->get<float>();
  dtof::ReadInt(params, "highref_thr", &p->highref_thr);
  dtof::ReadInt(params, "highref_amp_thr", &p->highref_amp_thr);
  dtof::ReadInt(params, "highref_cluster_count", &p->highref_cluster_count);
  dtof::ReadInt(params, "ultralowref_remove_thr", &p->ultralowref_remove_thr);
  dtof::ReadInt(params, "highref_remove_thr", &p->highref_remove_thr);
  dtof::ReadInt(params, "remove_glare_scale", &p->remove_glare_scale);
  dtof::ReadInt(params, "is_enable", &p->is_enable);
  dtof::ReadInt(params, "is_ultra", &p->is_ultra);
  // The key is tested first because v starts at 0 and would otherwise overwrite the current value
  // when the key is absent.
  if (params.contains("highlight_scale")) {
    int v = 0;
    dtof::ReadInt(params, "highlight_scale", &v);
    p->highlight_scale = static_cast<float>(v);
  }
  dtof::ReadInt(params, "dep_thr1", &p->dep_thr1);
  dtof::ReadInt(params, "dep_thr2", &p->dep_thr2);
  dtof::ReadInt(params, "highlight_r", &p->highlight_r);
  dtof::ReadInt(params, "is_psf", &p->is_psf);
  return 0;
}

remove_glare_rin30apex::Limits remove_glare_rin30apex::ReflectivityLimits(const custom_param& p) {
  int thr = p.highref_thr, amp = p.highref_amp_thr, count = p.highref_cluster_count, ultra = p.ultralowref_remove_thr,
      near = p.highref_remove_thr;
  // A scale of zero or more replaces all five limits with straight lines: 50 gives 12500, 1750,
  // 25, 30 and 1000. A negative scale keeps the individually set values.
  if (p.remove_glare_scale >= 0) {
    const float g = static_cast<float>(p.remove_glare_scale);
    thr = TruncInt(std::fma(g, -150.0f, 20000.0f));
    amp = TruncInt(std::fma(g, -15.0f, 2500.0f));
    count = TruncInt(std::fma(g, -0.1f, 30.0f));
    ultra = TruncInt(std::fma(g, 0.4f, 10.0f));
    near = TruncInt(std::fma(g, 10.0f, 500.0f));
  }
  // The scale is cut to a whole number, so 1.9 acts as 1 and 0.5 turns every limit but the cluster
  // count into 0. The products are formed in 64 bits and then saturated.
  const int64_t s = TruncInt(p.scale);
  return {Saturate(thr * s), Saturate(amp * s), count, Saturate(ultra * s), Saturate(near * s)};
}

int remove_glare_rin30apex::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                                 std::shared_ptr<dtof_operator_param_base> param, void*) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -4;
  R30LOG(-1, "_custom_param->is_enable ", p->is_enable, "_custom_param->is_psf", p->is_psf);
  if (p->is_enable == 0) return 0;
  // The two methods choose their element differently: the point-spread one takes packs[nhist], the
  // reflectivity one the first pack.
  if (p->is_psf != 0) {
    if (pp.nhist < 0 || static_cast<size_t>(pp.nhist) >= packs.size()) return -4;
    PackDataHistogram& e = packs[static_cast<size_t>(pp.nhist)];
    std::vector<cv::Mat> list;
    // Copying a cv::Mat copies only its header, so the list shares its pixels with the element.
    // With fewer than eight planes the list is passed on empty.
    if (e.planes.size() >= 8) list = {e.planes[0], e.planes[2], e.planes[3], e.planes[5]};
    return remove_glare_psf_rin30_impl(list, p->highlight_scale, p->dep_thr1, p->dep_thr2, 1) != 0 ? -1 : 0;
  }
  if (packs.empty()) return -4;
  return ReflectivityMethod(packs[0], *p);
}

int remove_glare_rin30apex::ReflectivityMethod(PackDataHistogram& e, const custom_param& p) {
  // 240 rows make exactly 12 bands of 20, which keeps the band index below within the vector.
  if (height != 240 || width <= 0) {
    R30LOG(2, "the reflectivity method needs 240 rows, the frame has ", height);
    return -4;
  }
  const size_t n = static_cast<size_t>(width) * height;
  uint16_t* pl[4];
  if (!FourPlanes(e, n, pl)) return -4;
  uint16_t *a1 = pl[0], *d1 = pl[1], *a2 = pl[2], *d2 = pl[3];
  const Limits lim = ReflectivityLimits(p);
  // Amplitude times squared distance over a million: 500 at distance 2000 gives 2000. Results
  // above the 16-bit range are capped rather than wrapped.
  auto reflectivity = [](uint16_t a, uint16_t d) -> uint16_t {
    const float sq = static_cast<float>(d) * static_cast<float>(d);
    const float q = static_cast<float>(static_cast<double>(sq) * 0.000001);
    const float r = static_cast<float>(a) * q;
    return r >= 65535.0f ? 65535 : static_cast<uint16_t>(r);
  };
  std::vector<uint16_t> ref1(n), ref2(n), ref_max(n);
  std::vector<uint8_t> flag(n);
  for (size_t i = 0; i < n; ++i) {
    ref1[i] = reflectivity(a1[i], d1[i]);
    ref2[i] = reflectivity(a2[i], d2[i]);
    ref_max[i] = std::max(ref1[i], ref2[i]);
    // Marks pixels whose second echo is at least as reflective as the first; the last pass keeps
    // only the marked side.
    flag[i] = ref2[i] >= ref1[i] ? 1 : 0;
  }
  std::vector<uint16_t> wide, near;
  meanFilter(ref_max, width, height, 10, wide, near);
  std::vector<float> ratio(n);
  for (size_t i = 0; i < n; ++i) {
    // Compares the small-window mean with 1.5 times the wide one and squares it: 300 against 100
    // gives 4. If both means are 0 the ratio is NaN and fails every comparison below.
    const float r = static_cast<float>(near[i]) / (static_cast<float>(wide[i]) * 1.5f);
    ratio[i] = r * r;
  }
  std::vector<std::vector<float>> bands(12);
  for (size_t i = 0; i < n; ++i) {
    const size_t b = i / static_cast<size_t>(width) / 20;
    // Only bright, reflective echoes that stand out from their surroundings are collected; both
    // echoes of one pixel may enter the band.
    if (ref1[i] > lim.reflective && ratio[i] >= 1.0f && a1[i] > lim.amplitude) bands[b].push_back(d1[i]);
    if (ref2[i] > lim.reflective && ratio[i] >= 1.0f && a2[i] > lim.amplitude) bands[b].push_back(d2[i]);
  }
  for (auto& v : bands) {
    std::sort(v.begin(), v.end());
    std::vector<float> centres;
    if (v.size() >= 2) {
      int start = static_cast<int>(v[0]), run = 0;
      for (size_t i = 1; i < v.size(); ++i) {
        // In the sorted distances a gap above 200 ends a cluster. run counts the steps inside it,
        // one less than its members, and the centre is the middle of its first and last distance
        // plus 100.
        if (v[i] - v[i - 1] > 200.0f) {
          if (run > lim.cluster_count) centres.push_back((v[i - 1] + static_cast<float>(start)) * 0.5f + 100.0f);
          start = static_cast<int>(v[i]);
          run = 0;
        } else {
          ++run;
        }
      }
      if (run > 20) centres.push_back((static_cast<float>(start) + v.back()) * 0.5f + 100.0f);
    }
    // From here on the band holds cluster centres instead of distances. All bands are converted
    // before the next loop, which reads neighbouring bands.
    v = std::move(centres);
  }
  for (int b = 0; b < 12; ++b) {
    const size_t begin = static_cast<size_t>(b) * 20 * width, end = begin + static_cast<size_t>(20) * width;
    for (size_t i = begin; i < end; ++i) {
      // Applies to every band, with or without clusters. Only the planes are cleared; the
      // reflectivities and ratios used below keep their values.
      if (ref1[i] < lim.ultra_low) a1[i] = d1[i] = 0;
      if (ref2[i] < lim.ultra_low) a2[i] = d2[i] = 0;
    }
    std::vector<int> cand;
    if (b >= 2)
      for (float c : bands[static_cast<size_t>(b - 1)]) cand.push_back(static_cast<int>(c));
    for (float c : bands[static_cast<size_t>(b)]) cand.push_back(static_cast<int>(c));
    if (b <= 10)
      for (float c : bands[static_cast<size_t>(b + 1)]) cand.push_back(static_cast<int>(c));
    // Without a centre nearby the band is finished here, so pixels keep both echoes.
    if (cand.empty()) continue;
    for (size_t i = begin; i < end; ++i)
      for (const int c : cand) {
        const double r = ratio[i];
        // Near a centre, a ratio below 0.5 is enough to clear the echo, and one below 0.8 only
        // with low reflectivity. The flag clears the less reflective echo whatever its distance,
        // so a band with a centre keeps at most one echo per pixel.
        if ((std::abs(d1[i] - c) <= 199 && ((r < 0.8 && ref1[i] < lim.near_glare) || r < 0.5)) || flag[i] == 1)
          a1[i] = d1[i] = 0;
        if ((std::abs(d2[i] - c) <= 199 && ((r < 0.8 && ref2[i] < lim.near_glare) || r < 0.5)) || flag[i] == 0)
          a2[i] = d2[i] = 0;
      }
  }
  return 0;
}

// These objects are built during static initialisation and nothing else here refers to them, so a
// linker may drop them if this file sits in a static library.
static AutoRegister reg_remove_glare_rin30elite("remove_glare", "rin30elite",
                                                []() { return std::make_shared<remove_glare_rin30elite>(); });
static AutoRegister reg_remove_glare_rin30apex("remove_glare", "rin30apex",
                                               []() { return std::make_shared<remove_glare_rin30apex>(); });
