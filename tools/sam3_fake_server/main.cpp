// A SAM3 segmentation service for tests: answers ping, getStatus and detect
// from a 16-bit label image (one result per label: full-image mask, box),
// with switchable faults.
//
//   sam3_fake_server --labels L.png [--port 9090] [--ready-file F]
//     [--refuse-pings N]      answer "not ready" to the first N pings
//     [--half-masks FRAC]     each label as two side strips of FRAC of its width
//     [--merge-labels A,B]    labels A and B as one mask
//     [--skip-labels A,B,..]  no result for these labels
//     [--low-score-labels ..] score 0.3 instead of 0.9 for these labels
//     [--short-data]          every mask one byte short
//     [--exception CODE:MSG]  detect throws SAM3Exception
//     [--hangup]              detect drops the connection (process exits)
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SAM3Service.h"
#include "sam3_transport.h"

namespace {

std::set<int> intList(const std::string& s) {
  std::set<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.insert(std::stoi(item));
  return out;
}

struct Options {
  int port = 9090;
  std::string labels;
  std::string ready_file;
  int refuse_pings = 0;
  double half = 0;
  std::set<int> merge, skip, low;
  bool short_data = false;
  bool hangup = false;
  bool throw_exc = false;
  int exc_code = 0;
  std::string exc_msg;
};

class Handler : public SAM3ServiceIf {
 public:
  explicit Handler(const Options& o) : opt_(o) {
    if (!o.labels.empty()) {
      labels_ = cv::imread(o.labels, cv::IMREAD_UNCHANGED);
      if (labels_.empty() || labels_.type() != CV_16UC1) throw std::runtime_error("labels must be a 16-bit image");
    }
  }

  void ping(std::string& out) override {
    std::lock_guard<std::mutex> lock(m_);
    out = pings_++ < opt_.refuse_pings ? "not ready" : "pong";
  }
  void getStatus(std::string& out) override { out = "fake SAM3 service"; }

  void detect(std::vector<SAM3Result>& out, const ImageData& image, const std::string& key_word, bool nms) override {
    std::cerr << "detect " << image.width << "x" << image.height << "x" << image.channels << " '" << key_word
              << "' nms=" << nms << std::endl;
    if (opt_.hangup) _exit(3);
    if (opt_.throw_exc) {
      SAM3Exception e;
      e.error_code = opt_.exc_code;
      e.error_message = opt_.exc_msg;
      throw e;
    }
    if (labels_.empty()) return;
    if (image.width != labels_.cols || image.height != labels_.rows) {
      SAM3Exception e;
      e.error_code = 2;
      e.error_message = "image size differs from the scene";
      throw e;
    }
    std::map<int, cv::Mat> masks;
    for (int y = 0; y < labels_.rows; ++y)
      for (int x = 0; x < labels_.cols; ++x) {
        int l = labels_.at<uint16_t>(y, x);
        if (l == 0 || opt_.skip.count(l)) continue;
        if (opt_.merge.count(l)) l = *opt_.merge.begin();
        auto& m = masks[l];
        if (m.empty()) m = cv::Mat::zeros(labels_.size(), CV_8UC1);
        m.at<uchar>(y, x) = 255;
      }
    for (auto& [label, mask] : masks) {
      const double score = opt_.low.count(label) ? 0.3 : 0.9;
      if (opt_.half > 0) {
        cv::Mat a, b;
        split(mask, a, b);
        add(out, a, score);
        add(out, b, score);
      } else {
        add(out, mask, score);
      }
    }
  }

 private:
  // Two strips along the long side of the mask's rectangle, each half of
  // `half` of its width, with the middle left out.
  void split(const cv::Mat& mask, cv::Mat& a, cv::Mat& b) {
    std::vector<cv::Point> pts;
    cv::findNonZero(mask, pts);
    const cv::RotatedRect r = cv::minAreaRect(pts);
    cv::Point2f corner[4];
    r.points(corner);
    // Unit vector across the short side.
    cv::Point2f e1 = corner[1] - corner[0], e2 = corner[2] - corner[1];
    cv::Point2f across = cv::norm(e1) < cv::norm(e2) ? e1 : e2;
    const float w = static_cast<float>(cv::norm(across));
    across *= 1.f / w;
    a = cv::Mat::zeros(mask.size(), CV_8UC1);
    b = a.clone();
    for (const auto& p : pts) {
      const float s = (cv::Point2f(p) - r.center).dot(across);
      if (s < -w / 2 + opt_.half * w) a.at<uchar>(p) = 255;
      if (s > w / 2 - opt_.half * w) b.at<uchar>(p) = 255;
    }
  }

  void add(std::vector<SAM3Result>& out, const cv::Mat& mask, double score) {
    const cv::Rect box = cv::boundingRect(mask);
    SAM3Result r;
    r.score = score;
    r.cx = box.x + box.width / 2.0;
    r.cy = box.y + box.height / 2.0;
    r.w = box.width;
    r.h = box.height;
    r.mask.width = mask.cols;
    r.mask.height = mask.rows;
    r.mask.channels = 1;
    r.mask.data.assign(reinterpret_cast<const char*>(mask.data), mask.total());
    if (opt_.short_data) r.mask.data.pop_back();
    out.push_back(std::move(r));
  }

  Options opt_;
  cv::Mat labels_;
  std::mutex m_;
  int pings_ = 0;
};

// Writes the ready file once the server listens.
class ReadyFile : public apache::thrift::server::TServerEventHandler {
 public:
  explicit ReadyFile(std::string path) : path_(std::move(path)) {}
  void preServe() override {
    if (!path_.empty()) std::ofstream(path_) << getpid() << "\n";
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--port")
        o.port = std::stoi(next());
      else if (a == "--labels")
        o.labels = next();
      else if (a == "--ready-file")
        o.ready_file = next();
      else if (a == "--refuse-pings")
        o.refuse_pings = std::stoi(next());
      else if (a == "--half-masks")
        o.half = std::stod(next());
      else if (a == "--merge-labels")
        o.merge = intList(next());
      else if (a == "--skip-labels")
        o.skip = intList(next());
      else if (a == "--low-score-labels")
        o.low = intList(next());
      else if (a == "--short-data")
        o.short_data = true;
      else if (a == "--hangup")
        o.hangup = true;
      else if (a == "--exception") {
        const std::string v = next();
        const auto colon = v.find(':');
        o.throw_exc = true;
        o.exc_code = std::stoi(v.substr(0, colon));
        o.exc_msg = colon == std::string::npos ? "" : v.substr(colon + 1);
      } else
        throw std::invalid_argument("unknown option " + a);
    }
    using namespace apache::thrift;
    auto handler = std::make_shared<Handler>(o);
    auto processor = std::make_shared<SAM3ServiceProcessor>(handler);
    auto socket = std::make_shared<transport::TServerSocket>(o.port);
    server::TThreadedServer server(processor, socket, std::make_shared<sorbanet::MessageBufferedTransportFactory>(),
                                   std::make_shared<sorbanet::ProtocolFactory>());
    server.setServerEventHandler(std::make_shared<ReadyFile>(o.ready_file));
    server.serve();
  } catch (const std::exception& e) {
    std::cerr << "sam3_fake_server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
