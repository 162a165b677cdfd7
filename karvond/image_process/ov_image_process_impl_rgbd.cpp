// Depth-to-colour registration (dense and sparse) and colour-to-depth
// registration, on the CPU and through OpenCL.
#include <cmath>
#include <cstring>

#include "ov_image_process_impl_priv.h"
#include "scaramuzza_model.h"

namespace {

// Atomic minimum on a 16-bit pixel: rows of different stripes may land on one pixel.
inline void AtomicMin16(uint16_t* p, uint16_t v) {
  // A failed exchange reloads cur with the value now in the pixel, so the loop tests v again and
  // ends once v is stored or a value no larger is already there. Spurious failures of the weak
  // exchange just cost another turn.
  uint16_t cur = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (v < cur && !__atomic_compare_exchange_n(p, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {}
}

// A store to a pixel that samples of other stripes may write at the same
// time: any one of them may stay, none is torn.
template <typename T>
inline void SharedStore(T* p, T v) {
  __atomic_store(p, &v, __ATOMIC_RELAXED);
}

// Accepts a row or column of three in any numeric depth. convertTo writes a new continuous matrix,
// which is what lets reshape turn a 1x3 row into the column read below. Any other shape throws, so
// the align methods call this inside their try blocks.
cv::Vec3f ReadTranslation(const cv::Mat& T) {
  CV_Assert(T.total() == 3 && T.channels() == 1 && (T.rows == 1 || T.cols == 1));
  cv::Mat f;
  T.convertTo(f, CV_32F);
  f = f.reshape(1, 3);
  return cv::Vec3f(f.at<float>(0), f.at<float>(1), f.at<float>(2));
}

// K has to be CV_64F, since at<double> does not convert. The output order is fx, fy, cx, cy, and
// every projection in this code indexes the array that way.
void ReadIntrinsics(const cv::Mat& K, float* out) {
  out[0] = static_cast<float>(K.at<double>(0, 0));
  out[1] = static_cast<float>(K.at<double>(1, 1));
  out[2] = static_cast<float>(K.at<double>(0, 2));
  out[3] = static_cast<float>(K.at<double>(1, 2));
}

// A depth sample counts as a measurement: non-zero 16-bit, or a float whose
// truncation is at least 1.
inline bool Valid(uint16_t d) { return d != 0; }
// NaN fails the comparison too, so it is skipped like a zero. A sample of 0.9 truncates to 0 and
// is dropped, while 1.2 counts.
inline bool Valid(float d) { return std::trunc(d) >= 1.0f; }

// Lens models applied to normalised coordinates on the colour side.
struct Lens {
  // Slots that the camera supplies no coefficient for stay zero, which removes their terms from
  // the polynomials.
  float k[14] = {0};
  bool on = false;
};

// Rational radial, tangential and thin-prism model in OpenCV's coefficient order: k[0], k[1], k[4]
// form the numerator, k[5] to k[7] the denominator, k[2] and k[3] are tangential, k[8] to k[11]
// prism. Slots 12 and 13 are not read.
inline void PinholeDistort(const float* k, float& x, float& y) {
  const float r2 = x * x + y * y, r4 = r2 * r2, r6 = r4 * r2;
  const double num =
      1.0 + static_cast<double>(k[0] * r2) + static_cast<double>(k[1] * r4) + static_cast<double>(k[4] * r6);
  const double den =
      1.0 / (1.0 + static_cast<double>(k[5] * r2) + static_cast<double>(k[6] * r4) + static_cast<double>(k[7] * r6));
  const float radial = static_cast<float>(num * den);
  // Both results are computed from the undistorted x and y before either is overwritten; updating
  // x in place first would corrupt yd.
  const float xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x) + k[8] * r2 + k[9] * r4;
  const float yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y + k[10] * r2 + k[11] * r4;
  x = xd;
  y = yd;
}

// Equidistant model: r is the tangent of the angle from the axis, and the point is rescaled so
// that its radius becomes the angle times the polynomial. Zero coefficients still move the point:
// x = 1, y = 0 gives an angle of 0.785, so x becomes 0.785.
inline void FisheyeDistort(const float* k, float& x, float& y) {
  const float r = static_cast<float>(std::hypot(static_cast<double>(x), static_cast<double>(y)));
  const float th = static_cast<float>(std::atan(static_cast<double>(r)));
  // Near the axis the angle and r are practically equal, so the point is left alone and the
  // division by a vanishing r is avoided.
  if (r > 1e-8f) {
    const float t2 = th * th;
    const float poly = std::fma(std::fma(std::fma(std::fma(k[3], t2, k[2]), t2, k[1]), t2, k[0]), t2, 1.0f);
    const float f = poly * th / r;
    x *= f;
    y *= f;
  }
}

// Smallest positive root of the omnidirectional quartic for direction (X, Y, Z),
// as a pixel of the camera (fx, 0, cx; 0, fy, cy).
inline bool OmniProject(const std::vector<double>& a, float X, float Y, float Z, const float* K, float& u, float& v) {
  // Wraps a single point as a batch of one. The caller has already added the translation to X, Y,
  // Z, so the two pose vectors passed below are zero.
  std::vector<cv::Point3f> p = {{X, Y, Z}};
  std::vector<cv::Point2f> out;
  cv::Mat camera = (cv::Mat_<double>(3, 3) << K[0], 0, K[2], 0, K[1], K[3], 0, 0, 1);
  // This header borrows the vector's storage without copying, so a must outlive the call. The
  // const_cast is there because the cv::Mat constructor takes a non-const pointer.
  cv::Mat coeffs(static_cast<int>(a.size()), 1, CV_64F, const_cast<double*>(a.data()));
  projectPoints_scaramuzza(p, cv::Mat::zeros(3, 1, CV_32F), cv::Mat::zeros(3, 1, CV_32F), camera, coeffs, out);
  u = out[0].x;
  v = out[0].y;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dense registration, CPU.

template <typename D, typename A>
void align3d_remap(const cv::Mat& depth, cv::Mat* depth_dst, const cv::Mat& amp, cv::Mat* amp_dst, cv::Mat& rays,
                   cv::Vec3f t, const float* intr, float scale, bool block_mode) {
  // Each sample becomes a 3-D point (depth / scale times its ray, plus t), is projected with the
  // pinhole intrinsics, and the nearest depth per target pixel is kept. The caller must first fill
  // depth_dst with 65535: the minimum could never replace a zero.
  const float fx = intr[0], fy = intr[1], cx = intr[2], cy = intr[3];
  const int W = depth_dst->cols, H = depth_dst->rows;
  const bool with_amp = !amp.empty();
  qv::ParallelRows(depth.rows, [&](cv::Range range) {
    for (int i = range.start; i < range.end; ++i) {
      const D* dp = depth.ptr<D>(i);
      const cv::Vec3f* rp = rays.ptr<cv::Vec3f>(i);
      const A* ap = with_amp ? amp.ptr<A>(i) : nullptr;
      for (int j = 0; j < depth.cols; ++j) {
        const D d = dp[j];
        if (d == 0) continue;
        const float h = static_cast<float>(d) / scale;
        const cv::Vec3f& r = rp[j];
        const float Z = std::fma(h, r[2], t[2]);
        // Written as a negation so that a NaN is rejected as well; the same form is used for the
        // range tests below.
        if (!(Z > 0.f)) continue;  // at or behind the colour camera
        const float x = std::fma(h, r[0], t[0]) / Z;
        const float y = std::fma(h, r[1], t[1]) / Z;
        const float u = std::fma(x, fx, cx), v = std::fma(y, fy, cy);
        // Block mode floors and writes a 2x2 patch, the other mode rounds and writes one pixel.
        // For u = 10.6 the first covers columns 10 and 11, the second only column 11.
        const float fu = block_mode ? std::floor(u) : std::round(u);
        const float fv = block_mode ? std::floor(v) : std::round(v);
        // The one-pixel margin keeps the patch inside the image: with W = 640, fu is at most 638,
        // so col + 1 reaches 639, the last column.
        if (!(fv >= 1.f && fv <= H - 2 && fu >= 1.f && fu <= W - 2)) continue;
        // Multiplying by scale returns to the units of the input, but the stored depth is now
        // measured along the colour camera's axis, not the depth camera's.
        const float value = scale * Z;
        // Converting a float outside the range of uint16_t is undefined in C++, so such points are
        // dropped before the cast.
        if (!(value < 65536.f)) continue;  // no 16-bit result
        const uint16_t val = static_cast<uint16_t>(value);
        const int row = static_cast<int>(fv), col = static_cast<int>(fu);
        const int n = block_mode ? 2 : 1;
        for (int dr = 0; dr < n; ++dr)
          for (int dc = 0; dc < n; ++dc) {
            // The cast ties this template to 16-bit depth, whatever D is. The minimum makes the
            // depth result independent of how rows are split between workers.
            AtomicMin16(reinterpret_cast<uint16_t*>(depth_dst->ptr<D>(row + dr) + col + dc), val);
            if (with_amp) SharedStore(amp_dst->ptr<A>(row + dr) + col + dc, ap[j]);
          }
      }
    }
  });
}

// The body lives in this source file, so each type pair in use has to be instantiated here.
// alignTOFtoRGB turns away other types before it calls.
template void align3d_remap<unsigned short, unsigned short>(const cv::Mat&, cv::Mat*, const cv::Mat&, cv::Mat*,
                                                            cv::Mat&, cv::Vec3f, const float*, float, bool);

// Fills gaps one pixel wide within a row, in place. In a wider gap each hole has a zero neighbour
// and stays. Only the pixel's own row is read, so stripes do not affect each other.
void FillHole(cv::Mat& image) {
  if (image.type() != CV_16UC1) return;
  LOGD("");
  const int rows = image.rows, cols = image.cols;
  qv::ParallelRows(rows, [&](cv::Range range) {
    // Border rows and columns are left as they are; for columns this also keeps c - 1 and c + 1 in
    // range.
    for (int r = std::max(range.start, 1); r < std::min(range.end, rows - 1); ++r) {
      uint16_t* p = image.ptr<uint16_t>(r);
      for (int c = 1; c < cols - 1; ++c) {
        if (p[c] != 0) continue;
        const uint16_t L = p[c - 1], R = p[c + 1];
        // The tolerance grows with the left depth, so a gap across a depth edge is not bridged.
        // With L = 1000 the limit is 70: R = 1060 fills the hole with 1030, while R = 1080 leaves
        // it empty.
        if (L != 0 && R != 0 && std::fabs(double(L) - double(R)) < 0.05 * L + 20)
          p[c] = static_cast<uint16_t>((unsigned(L) + unsigned(R)) / 2);
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Sparse registration, CPU.

template <typename D, typename A>
void align3d_sparse(const cv::Mat& depth, cv::Mat* out_depth, const cv::Mat& amp, cv::Mat* out_amplitude, cv::Mat& rays,
                    cv::Vec3f t, const float* intrinsics, cv::Mat& coefficients, int model, float depth_ratio) {
  // Each valid sample is projected into the colour image and written to at most one pixel. Unlike
  // align3d_remap, it stores the original depth value, not the one recomputed for the colour
  // camera. Pixels that no sample reaches keep what the caller put there.
  const float fx = intrinsics[0], fy = intrinsics[1], cx = intrinsics[2], cy = intrinsics[3];
  const int W = out_depth->cols, H = out_depth->rows;
  Lens lens;
  if (!coefficients.empty()) {
    // The coefficients are read as a flat float array, so a matrix with row gaps is cloned first.
    // They must already be CV_32F, which alignTOFtoRGBSparse ensures. With none given the lens
    // stays off and every accepted model projects as a plain pinhole.
    cv::Mat c = coefficients.isContinuous() ? coefficients : coefficients.clone();
    const size_t n = std::min<size_t>(c.total(), 14);
    for (size_t i = 0; i < n; ++i) lens.k[i] = c.ptr<float>()[i];
    lens.on = true;
  }
  const bool with_amp = !amp.empty();
  const float inv_ratio = 1.0f / depth_ratio;
  // The omnidirectional model takes a separate, single-threaded path: gather all points, project
  // them in one call, then scatter the samples.
  if (model == 16 && lens.on) {
    std::vector<cv::Point3f> pts;
    std::vector<int> index;
    for (int i = 0; i < depth.rows; ++i) {
      const D* dp = depth.ptr<D>(i);
      const cv::Vec3f* rp = rays.ptr<cv::Vec3f>(i);
      for (int j = 0; j < depth.cols; ++j) {
        const D d = dp[j];
        if (!Valid(d)) continue;
        const float X = std::fma(static_cast<float>(d) * rp[j][0], inv_ratio, t[0]);
        const float Y = std::fma(static_cast<float>(d) * rp[j][1], inv_ratio, t[1]);
        const float Z = std::fma(static_cast<float>(d) * rp[j][2], inv_ratio, t[2]);
        pts.emplace_back(X, Y, Z);
        // Remembers the source pixel as one number, because invalid samples are skipped and
        // positions in pts no longer match the image. With 640 columns, row 2, column 5 becomes
        // 1285, and 1285 / 640 and 1285 % 640 give 2 and 5 back.
        index.push_back(i * depth.cols + j);
      }
    }
    if (pts.empty()) return;
    cv::Mat camera = (cv::Mat_<double>(3, 3) << fx, 0, cx, 0, fy, cy, 0, 0, 1);
    cv::Mat coeffs;
    coefficients.convertTo(coeffs, CV_64F);
    // Flattens the coefficients to a single column, whichever way they were stored.
    coeffs = coeffs.reshape(1, static_cast<int>(coeffs.total()));
    std::vector<cv::Point2f> img;
    projectPoints_scaramuzza(pts, cv::Mat::zeros(3, 1, CV_32F), cv::Mat::zeros(3, 1, CV_32F), camera, coeffs, img);
    // Points are visited in row order, so when several land on one pixel the last of them stays.
    for (size_t n = 0; n < img.size(); ++n) {
      // The cast below truncates toward zero, so anything above -1 lands in column or row 0: -0.4
      // becomes 0. At the other end 639.9 becomes 639, still inside a width of 640.
      if (!(img[n].x > -1.f && img[n].x < W && img[n].y > -1.f && img[n].y < H)) continue;
      const int col = static_cast<int>(img[n].x), row = static_cast<int>(img[n].y);
      const int i = index[n] / depth.cols, j = index[n] % depth.cols;
      out_depth->ptr<D>(row)[col] = depth.ptr<D>(i)[j];
      if (with_amp) out_amplitude->ptr<A>(row)[col] = amp.ptr<A>(i)[j];
    }
    return;
  }
  // Model 16 without coefficients (colour already undistorted) projects as a pinhole.
  const bool fisheye = model == 15;
  // For a model number outside 1 to 16 nothing is projected and the outputs stay as the caller
  // filled them.
  if (!(model >= 1 && model <= 16)) return;
  qv::ParallelRows(depth.rows, [&](cv::Range range) {
    for (int i = range.start; i < range.end; ++i) {
      const D* dp = depth.ptr<D>(i);
      const cv::Vec3f* rp = rays.ptr<cv::Vec3f>(i);
      const A* ap = with_amp ? amp.ptr<A>(i) : nullptr;
      for (int j = 0; j < depth.cols; ++j) {
        const D d = dp[j];
        if (!Valid(d)) continue;
        const float df = static_cast<float>(d);
        const float Z = std::fma(df * rp[j][2], inv_ratio, t[2]);
        if (!(Z > 0.f)) continue;  // at or behind the colour camera
        float x = std::fma(df * rp[j][0], inv_ratio, t[0]) / Z;
        float y = std::fma(df * rp[j][1], inv_ratio, t[1]) / Z;
        // Distortion acts on the normalised coordinates, so it has to come after the division by Z
        // and before focal length and centre are applied.
        if (lens.on) {
          if (fisheye)
            FisheyeDistort(lens.k, x, y);
          else
            PinholeDistort(lens.k, x, y);
        }
        const float u = std::fma(fx, x, cx), v = std::fma(fy, y, cy);
        if (!(u > -1.f && u < W && v > -1.f && v < H)) continue;
        const int col = static_cast<int>(u), row = static_cast<int>(v);
        // There is no depth test here: when samples of different stripes meet on one pixel, which
        // one remains depends on timing.
        SharedStore(out_depth->ptr<D>(row) + col, d);
        if (with_amp) SharedStore(out_amplitude->ptr<A>(row) + col, ap[j]);
      }
    }
  });
}

#define OVG_SPARSE(D, A)                                                                                      \
  template void align3d_sparse<D, A>(const cv::Mat&, cv::Mat*, const cv::Mat&, cv::Mat*, cv::Mat&, cv::Vec3f, \
                                     const float*, cv::Mat&, int, float);
// These pairs must match the dispatch in alignTOFtoRGBSparse. A call without amplitude uses the
// unsigned char versions.
OVG_SPARSE(unsigned short, unsigned char)
OVG_SPARSE(unsigned short, unsigned short)
OVG_SPARSE(float, unsigned char)

// ---------------------------------------------------------------------------
// Colour onto the depth grid, CPU.

namespace {

// Chroma of planar colour sampled at the positions the luma pass recorded
// (row x colour width + column, -1 for none). A chroma byte of the output is
// shared by the pixels of four rows, and for a height that is not a multiple
// of four by rows of both chroma planes: one pass in row order, so the last
// of them decides it whatever the worker count of the luma pass.
void CopyPlanarChroma(const cv::Mat& colour, const cv::Mat& sampled, int Hc, cv::Mat& out) {
  const int Hd = sampled.rows, Wd = sampled.cols, Wc = colour.cols;
  for (int i = 0; i < Hd; ++i) {
    const int* sp = sampled.ptr<int>(i);
    // Each chroma plane takes a quarter of the luma height at full width, with two half-width
    // chroma rows side by side. For Hd = 480 and i = 10, a is 482 and b is 480 + 120 + 2 = 602.
    const int a = Hd + i / 4, b = Hd + Hd / 4 + i / 4;
    for (int j = 0; j < Wd; ++j) {
      if (sp[j] < 0) continue;
      // Undoes the packing from align2d: with Wc = 1280, a value of 3847 is row 3, column 7.
      const int row = sp[j] / Wc, col = sp[j] % Wc;
      const int c = Hc + row / 4, e = Hc + Hc / 4 + row / 4;
      // Chroma rows exist only for luma heights that fill them.
      if (b >= out.rows || e >= colour.rows) continue;
      // b and e are the larger of each pair of rows, so the test above also covers a and c.
      uint8_t* oa = out.ptr<uint8_t>(a);
      uint8_t* ob = out.ptr<uint8_t>(b);
      const uint8_t* cc = colour.ptr<uint8_t>(c);
      const uint8_t* ce = colour.ptr<uint8_t>(e);
      // Both halves of the chroma row are copied for every luma row, so both are filled even if
      // only one of the four rows sharing them has a valid sample.
      oa[j / 2] = cc[col / 2];
      oa[Wd / 2 + j / 2] = cc[Wc / 2 + col / 2];
      ob[j / 2] = ce[col / 2];
      ob[Wd / 2 + j / 2] = ce[Wc / 2 + col / 2];
    }
  }
}

}  // namespace

template <typename D, typename C>
void align2d(const cv::Mat& colour, const cv::Mat& depth, cv::Mat* out, cv::Mat& rays, cv::Vec3f T, const float* K,
             cv::Mat& dist, int model, bool yuv, float depth_ratio) {
  // For planar colour the matrix holds luma plus half as many chroma rows, so two thirds of it is
  // luma: 720 rows give 480.
  const int Hc = yuv ? static_cast<int>(colour.rows * 0.6666666666666666) : colour.rows;
  const int Wc = colour.cols;
  const int Hd = depth.rows, Wd = depth.cols;
  const int out_rows = yuv ? static_cast<int>(Hd * 1.5) : Hd;
  // A buffer of the right shape is cleared and reused, so the caller's memory stays in place;
  // otherwise out gets a new matrix.
  if (out->cols == Wd && out->rows == out_rows && out->type() == colour.type())
    out->setTo(0);
  else
    *out = cv::Mat::zeros(out_rows, Wd, colour.type());
  // 128 is neutral chroma, so pixels without a colour sample come out black instead of tinted.
  if (yuv && out_rows > Hd) out->rowRange(Hd, out_rows).setTo(128);
  float k[14] = {0};
  if (!dist.empty()) {
    cv::Mat d;
    dist.convertTo(d, CV_32F);
    if (!d.isContinuous()) d = d.clone();
    // Twelve values are enough: PinholeDistort reads no further than k[11] and FisheyeDistort no
    // further than k[3].
    const size_t n = std::min<size_t>(d.total(), 12);
    for (size_t i = 0; i < n; ++i) k[i] = d.ptr<float>()[i];
  }
  std::vector<double> omni;
  // The omnidirectional model gets all its coefficients in double precision, not the shortened
  // float copy.
  if (model == 16) dist.convertTo(omni, CV_64F);
  const float fx = K[0], fy = K[1], cx = K[2], cy = K[3];
  const float s = 1.0f / depth_ratio;
  // Where each pixel sampled the colour, for the chroma pass.
  cv::Mat sampled;
  if (yuv) sampled = cv::Mat(Hd, Wd, CV_32SC1, cv::Scalar(-1));
  // Here each depth pixel fetches its colour, so a stripe writes only its own rows of out and
  // sampled, and plain stores are enough. The forward registrations above scatter instead and need
  // atomic ones.
  qv::ParallelRows(Hd, [&](cv::Range range) {
    for (int i = range.start; i < range.end; ++i) {
      const D* dp = depth.ptr<D>(i);
      const cv::Vec3f* rp = rays.ptr<cv::Vec3f>(i);
      C* op = out->ptr<C>(i);
      for (int j = 0; j < Wd; ++j) {
        const D d = dp[j];
        if (!Valid(d)) continue;
        const float df = static_cast<float>(d);
        const float Z = std::fma(s, df * rp[j][2], T[2]);
        if (!(Z > 0.f)) continue;  // at or behind the colour camera
        const float X = std::fma(s, df * rp[j][0], T[0]);
        const float Y = std::fma(s, df * rp[j][1], T[1]);
        float u, v;
        if (model == 16) {
          OmniProject(omni, X, Y, Z, K, u, v);
        } else {
          float x = X / Z, y = Y / Z;
          // Model 0 means the colour is already undistorted and no lens is applied; alignRgbToTof
          // passes it in that case.
          if (model == 15)
            FisheyeDistort(k, x, y);
          else if (model != 0)
            PinholeDistort(k, x, y);
          u = std::fma(fx, x, cx);
          v = std::fma(fy, y, cy);
        }
        // Hc counts luma rows only, so a projection never picks a chroma byte as luma.
        if (!(u > -1.f && u < Wc && v > -1.f && v < Hc)) continue;
        const int col = static_cast<int>(u), row = static_cast<int>(v);
        // Takes the single pixel the projection falls in, without interpolation. Several depth
        // pixels may pick the same colour pixel, as occlusion is not tested.
        op[j] = colour.ptr<C>(row)[col];
        if (yuv) sampled.ptr<int>(i)[j] = row * Wc + col;
      }
    }
  });
  // Has to wait for the parallel pass to finish, since it reads the positions of all rows.
  if (yuv) CopyPlanarChroma(colour, sampled, Hc, *out);
}

#define OVG_ALIGN2D(D, C)                                                                                            \
  template void align2d<D, C>(const cv::Mat&, const cv::Mat&, cv::Mat*, cv::Mat&, cv::Vec3f, const float*, cv::Mat&, \
                              int, bool, float);
// These four pairs are the ones alignRgbToTof dispatches to.
OVG_ALIGN2D(unsigned short, cv::Vec3b)
OVG_ALIGN2D(unsigned short, unsigned char)
OVG_ALIGN2D(float, cv::Vec3b)
OVG_ALIGN2D(float, unsigned char)

namespace qv {

// ---------------------------------------------------------------------------

int IntrInfo::alignTOFtoRGB(cv::Mat& depth, cv::Mat* depth_out, cv::Mat& amp, cv::Mat* amp_out, bool depth_undistorted,
                            float scale) {
  depth_ratio = scale;
  // The rays must suit the depth image: one set for undistorted depth, one for raw. One ray is
  // read per pixel, hence the size check that follows.
  cv::Mat& ray_img = depth_undistorted ? rays_undist_rot : rays_rot;
  if (depth.rows != ray_img.rows || depth.cols != ray_img.cols) {
    LOGE("size not match. image:", geom::SizeText(depth), " rays:", geom::SizeText(ray_img));
    // The output then shares the input's pixels, so after -11 the caller holds the unregistered
    // depth.
    if (depth_out != &depth) *depth_out = depth;
    return -11;
  }
  // The projection reads the amplitude at each depth pixel.
  if (!amp.empty() && amp.size() != depth.size()) {
    LOGE("size not match. image:", geom::SizeText(depth), " amp:", geom::SizeText(amp));
    return -11;
  }
  const bool with_amp = !amp.empty();
  try {
    // The remap tables set the output size on both routes, whatever the size of the depth image.
    const cv::Size out_size = map_tof_to_rgb_x.size();
    if (depth_out->size() != out_size || depth_out->type() != depth.type()) {
      LOGD("new memory");
      *depth_out = cv::Mat(out_size, depth.type(), cv::Scalar::all(65535));
    }
    if (amp_out->size() != out_size || amp_out->type() != amp.type()) {
      LOGD("new memory");
      *amp_out = cv::Mat::zeros(out_size, amp.type());
    }
    const cv::Vec3f t = ReadTranslation(trans_tof_to_rgb);
    float intr[4];
    // Two routes: raw depth is projected straight into the output, while undistorted depth goes
    // first to an intermediate image of its own size and is then resampled through the maps.
    ReadIntrinsics(depth_undistorted ? intr_tof_undist_roi : intr_rgb_undist_roi, intr);
    if (!depth_undistorted) {
      // These assignments share pixels, so on the direct route whatever is written to the buffers
      // lands in the caller's output images.
      rgbd_depth_buf = *depth_out;
      rgbd_amp_buf = *amp_out;
    } else {
      if (rgbd_depth_buf.size() != depth.size() || rgbd_depth_buf.type() != depth.type()) {
        LOGD("new memory ", geom::SizeText(rgbd_depth_buf), " ", geom::SizeText(depth));
        rgbd_depth_buf = cv::Mat::zeros(depth.size(), depth.type());
      }
      if (with_amp && (rgbd_amp_buf.size() != amp.size() || rgbd_amp_buf.type() != amp.type())) {
        LOGD("new memory ", geom::SizeText(rgbd_amp_buf), " ", geom::SizeText(amp));
        rgbd_amp_buf = cv::Mat::zeros(amp.size(), amp.type());
      }
    }
    ALGO_PARAMS* state = State();
    // Created on first use and kept in the shared state, so later calls reuse it.
    if (!state->rgbd_cl) state->rgbd_cl = std::make_shared<rgbd_CL>();
    // Only a result of 0 counts as done; any other value falls through to the CPU code below.
    if (state->rgbd_cl->rgbd(depth, &rgbd_depth_buf, amp, &rgbd_amp_buf, ray_img, t, intr, scale,
                             depth_undistorted ? 0 : 1) == 0) {
      LOGI("OPENCL");
      if (depth_undistorted) {
        int ret = ov_remap(rgbd_depth_buf, *depth_out, map_tof_to_rgb_x, map_tof_to_rgb_y, 1);
        if (ret == 0 && with_amp) ret = ov_remap(rgbd_amp_buf, *amp_out, map_tof_to_rgb_x, map_tof_to_rgb_y, 0);
        // Once the OpenCL projection has succeeded, a failing remap is returned as an error; the
        // CPU path is not tried.
        if (ret != 0) {
          LOGE("ERROR:", ret);
          return ret;
        }
      }
      return 0;
    }
    if (IsGpuEnable()) {
      // The CPU loops read the pixels directly, so with the GPU enabled the inputs are mapped to
      // host memory first.
      if (geom::MapToHost(depth) != 0) return -27;
      if (with_amp && geom::MapToHost(amp) != 0) return -27;
    }
    // 65535 marks an untouched pixel and is the largest 16-bit value, so any smaller projected
    // depth replaces it in AtomicMin16.
    rgbd_depth_buf.setTo(65535);
    if (with_amp) rgbd_amp_buf.setTo(0);
    if (depth.type() != CV_16UC1 || (with_amp && amp.type() != CV_16UC1)) {
      LOGE("");
      return -4;
    }
    // The direct route uses block mode, the intermediate one writes single pixels and relies on
    // FillHole for the gaps.
    align3d_remap<unsigned short, unsigned short>(depth, &rgbd_depth_buf, amp, &rgbd_amp_buf, ray_img, t, intr, scale,
                                                  !depth_undistorted);
    if (!depth_undistorted) {
      // Pixels no sample reached go from the marker back to 0, the value for no measurement.
      // rgbd_depth_buf shares this memory, so the output already holds the result.
      depth_out->setTo(0, *depth_out == 65535);
    } else {
      // Must run before FillHole, which recognises holes by 0 and would otherwise take 65535 for a
      // measured neighbour.
      rgbd_depth_buf.setTo(0, rgbd_depth_buf == 65535);
      FillHole(rgbd_depth_buf);
      int ret = ov_remap(rgbd_depth_buf, *depth_out, map_tof_to_rgb_x, map_tof_to_rgb_y, 0);
      if (ret == 0 && with_amp) ret = ov_remap(rgbd_amp_buf, *amp_out, map_tof_to_rgb_x, map_tof_to_rgb_y, 0);
      if (ret != 0) {
        LOGE("ERROR:", ret);
        return ret;
      }
    }
    LOGI("cpu");
    return 0;
  }
  OV_CATCH_AS_RESULT
}

int IntrInfo::alignTOFtoRGBSparse(cv::Mat& depth, cv::Mat* depth_out, cv::Mat& amp, cv::Mat* amp_out,
                                  bool tof_undistort_done, bool rgb_undistort_done, float ratio) {
  depth_ratio = ratio;
  cv::Mat& ray_img = tof_undistort_done ? rays_undist_rot : rays_rot;
  if (depth.rows != ray_img.rows || depth.cols != ray_img.cols) {
    LOGE("size not match. image:", geom::SizeText(depth), " rays:", geom::SizeText(ray_img));
    if (depth_out != &depth) *depth_out = depth;
    return -11;
  }
  if (!amp.empty() && amp.size() != depth.size()) {
    LOGE("size not match. image:", geom::SizeText(depth), " amp:", geom::SizeText(amp));
    return -11;
  }
  const bool with_amp = !amp.empty();
  try {
    const cv::Size out_size = map_tof_to_rgb_x.size();
    if (depth_out->size() != out_size || depth_out->type() != depth.type()) {
      LOGD("new memory");
      *depth_out = cv::Mat(out_size, depth.type(), cv::Scalar::all(65535));
    }
    if (amp_out->size() != out_size || amp_out->type() != amp.type()) {
      LOGD("new memory");
      *amp_out = cv::Mat::zeros(out_size, amp.type());
    }
    const cv::Vec3f t = ReadTranslation(trans_tof_to_rgb);
    float intr[4];
    ReadIntrinsics(rgb_undistort_done ? intr_rgb_undist_roi : intr_rgb_roi, intr);
    cv::Mat coeffs;
    // The coefficients stay empty when the colour is already undistorted, and that is what
    // switches the lens off in align3d_sparse; the model number is passed on unchanged.
    if (!rgb_undistort_done && !dist_rgb.empty()) dist_rgb.convertTo(coeffs, CV_32F);
    const int model = rgb_dist_model;
    ALGO_PARAMS* state = State();
    if (!state->rgbd_sparse_cl) state->rgbd_sparse_cl = std::make_shared<rgbd_sparse_CL>();
    if (state->rgbd_sparse_cl->rgbd(depth, depth_out, amp, amp_out, ray_img, t, intr, coeffs, model, ratio) == 0) {
      LOGI(" OPENCL");
      return 0;
    }
    if (IsGpuEnable()) {
      if (geom::MapToHost(depth) != 0) return -27;
      if (with_amp && geom::MapToHost(amp) != 0) return -27;
    }
    // Cleared to 0 and not to 65535 as in the dense case, because the sparse loop overwrites
    // pixels instead of taking a minimum.
    depth_out->setTo(0);
    if (with_amp) {
      LOGI("align ampt");
      amp_out->setTo(0);
    }
    // Without amplitude any type would do, as the loop then never reads it; CV_8UC1 selects an
    // instantiation that exists for both 16-bit and float depth.
    const int at = with_amp ? amp.type() : CV_8UC1;
    if (depth.type() == CV_16UC1 && at == CV_16UC1)
      align3d_sparse<unsigned short, unsigned short>(depth, depth_out, amp, amp_out, ray_img, t, intr, coeffs, model,
                                                     ratio);
    else if (depth.type() == CV_16UC1 && at == CV_8UC1)
      align3d_sparse<unsigned short, unsigned char>(depth, depth_out, amp, amp_out, ray_img, t, intr, coeffs, model,
                                                    ratio);
    else if (depth.type() == CV_32FC1 && at == CV_8UC1)
      align3d_sparse<float, unsigned char>(depth, depth_out, amp, amp_out, ray_img, t, intr, coeffs, model, ratio);
    else {
      // Reached for pairs such as float depth with 16-bit amplitude. The outputs have already been
      // cleared by then.
      LOGE("");
      return -4;
    }
    LOGI(" cpu");
    return 0;
  }
  OV_CATCH_AS_RESULT
}

int IntrInfo::alignRgbToTof(const cv::Mat& rgb, const cv::Mat& depth, cv::Mat* out, bool tof_undistort_done,
                            bool rgb_undistort_done, int rgb_type, float ratio) {
  depth_ratio = ratio;
  if (geom::IsEmptyImage(depth) || geom::IsEmptyImage(rgb)) {
    LOGE("intput image empty");
    return -4;
  }
  if (map_rgb_x.empty()) {
    LOGE("map empty");
    return -1;
  }
  if (rgb.size() == map_rgb_x.size() && rgb_type != 3) {
    LOGE("image size not match, maybe yuv");
    return -4;
  }
  cv::Mat& ray_img = tof_undistort_done ? rays_undist_rot : rays_rot;
  // One ray is read per depth pixel.
  if (depth.rows != ray_img.rows || depth.cols != ray_img.cols) {
    LOGE("size not match. image:", geom::SizeText(depth), " rays:", geom::SizeText(ray_img));
    return -11;
  }
  try {
    // Keeps a header that shares the caller's pixels, not a copy. It also gives MapToHost a
    // non-const matrix to work on, as d does for the depth.
    if (&rgb != &rgb_on_tof_buf) rgb_on_tof_buf = rgb;
    const cv::Vec3f T = ReadTranslation(trans_tof_to_rgb);
    float K[4];
    ReadIntrinsics(rgb_undistort_done ? intr_rgb_undist_roi : intr_rgb_roi, K);
    const int model = rgb_undistort_done ? 0 : rgb_dist_model;
    LOGI("tof_undistort_done:", tof_undistort_done, " rgb_undistort_done:", rgb_undistort_done, " dist_model:", model);
    cv::Mat d = depth;
    if (IsGpuEnable()) {
      if (geom::MapToHost(rgb_on_tof_buf) != 0) return -27;
      if (geom::MapToHost(d) != 0) return -27;
    }
    // Type 3 is planar 4:2:0 in one 8-bit channel, so it runs through the unsigned char versions,
    // which then add the chroma pass.
    const bool yuv = rgb_type == 3;
    const int ct = rgb_on_tof_buf.type();
    if (d.type() == CV_16UC1 && ct == CV_8UC3)
      align2d<unsigned short, cv::Vec3b>(rgb_on_tof_buf, d, out, ray_img, T, K, dist_rgb, model, yuv, ratio);
    else if (d.type() == CV_16UC1 && ct == CV_8UC1)
      align2d<unsigned short, unsigned char>(rgb_on_tof_buf, d, out, ray_img, T, K, dist_rgb, model, yuv, ratio);
    else if (d.type() == CV_32FC1 && ct == CV_8UC3)
      align2d<float, cv::Vec3b>(rgb_on_tof_buf, d, out, ray_img, T, K, dist_rgb, model, yuv, ratio);
    else if (d.type() == CV_32FC1 && ct == CV_8UC1)
      align2d<float, unsigned char>(rgb_on_tof_buf, d, out, ray_img, T, K, dist_rgb, model, yuv, ratio);
    return 0;
  }
  OV_CATCH_AS_RESULT
}

}  // namespace qv
