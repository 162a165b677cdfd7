// Operators every dToF pipeline may use whatever the camera family: removal
// of weak isolated returns, and the spreading of per-pixel peak records into
// one image per word.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ov_dtof_common.h"

class remove_minamp_neibor3x3 : public dtof_operator_base {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int nhist = 0;
    float minamp_radio = 1.0f;
    int dep_thr = 200;
  };
  DTOF_OPERATOR_OVERRIDES();

  std::vector<uint8_t> mask;
  int rows = 0;
  int cols = 0;
};

class reorder_peak_default : public dtof_operator_base {
 public:
  int init(const nlohmann::json& params, std::string dir, const InputInfo& info, void* handle) override;
  int update_param(const nlohmann::json& params, std::shared_ptr<dtof_operator_param_base> param) override;
  int work(std::vector<PackDataHistogram>& packs, const ProcessParams& params,
           std::shared_ptr<dtof_operator_param_base> param, void* handle) override;

  int hist0_words16 = 0;
  int hist1_words16 = 0;
  int plane_rows = 0;
  int plane_cols = 0;
};

// Keep test of every pixel of rows x cols depth and amplitude images: the
// amplitudes of the neighbours within dep_thr of the pixel's depth, less its
// own, against threshold. Columns up to the last multiple of 8 use clamped
// borders and saturating 16-bit sums, eight pixels at a time; the others look
// only inside the image, skip pixels without depth (their mask entries carry
// over) and sum in int. Then depth and amplitude are cleared wherever mask
// (rows x cols entries; a shorter mask is first extended with 0 entries) is 0.
// Returns 0.
int minamp_process_fast(int rows, int cols, uint16_t* depth, uint16_t* amplitude, int threshold,
                        std::vector<uint8_t>& mask, int dep_thr);
