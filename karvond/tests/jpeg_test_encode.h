// libjpeg encoder of the JPEG decoder tests, with every coding choice open.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include <opencv2/core.hpp>

namespace ovjpeg {

struct Coding {
  int h = 1, v = 1;  // luma sampling; chroma 1 x 1
  bool progressive = false;
  int restart_rows = 0, restart_mcus = 0;
  int space = -1;  // J_COLOR_SPACE of the stream; -1: libjpeg's choice for the input
  int quality = 90;
  bool optimize = false;  // Huffman tables of the image's own statistics
};

// m: one channel grey, three blue-green-red, four CMYK.
inline std::vector<uchar> Encode(const cv::Mat& m, const Coding& c) {
  jpeg_compress_struct ci;
  jpeg_error_mgr err;
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&ci, &buf, &len);
  ci.image_width = static_cast<JDIMENSION>(m.cols);
  ci.image_height = static_cast<JDIMENSION>(m.rows);
  ci.input_components = m.channels();
  ci.in_color_space = m.channels() == 1 ? JCS_GRAYSCALE : m.channels() == 4 ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_set_defaults(&ci);
  if (c.space >= 0) jpeg_set_colorspace(&ci, static_cast<J_COLOR_SPACE>(c.space));
  jpeg_set_quality(&ci, c.quality, TRUE);
  if (ci.num_components > 1) {
    ci.comp_info[0].h_samp_factor = c.h;
    ci.comp_info[0].v_samp_factor = c.v;
  }
  if (c.progressive) jpeg_simple_progression(&ci);
  ci.optimize_coding = c.optimize ? TRUE : FALSE;
  ci.restart_in_rows = c.restart_rows;
  ci.restart_interval = static_cast<unsigned int>(c.restart_mcus);
  jpeg_start_compress(&ci, TRUE);
  while (ci.next_scanline < ci.image_height) {
    JSAMPROW row = const_cast<uchar*>(m.ptr<uchar>(static_cast<int>(ci.next_scanline)));
    jpeg_write_scanlines(&ci, &row, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  std::vector<uchar> s(buf, buf + len);
  free(buf);
  return s;
}

}  // namespace ovjpeg
