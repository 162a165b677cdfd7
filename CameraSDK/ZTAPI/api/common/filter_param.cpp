/*
 * Copies whole filter records member by member, since atomics have no copy assignment of their
 * own. The family records copy their own settings and then hand the shared ones to
 * CameraFilterParam through common. Each load and store is atomic but the sequence is not, so a
 * concurrent reader can meet a mix of old and new settings. The copy constructors run these same
 * operators on a default-built object, so a member left out here silently keeps its default in the
 * copy.
 */
#include "filter_param.h"

namespace ZTAPI {

using filter_detail::copy;

CameraFilterParam& CameraFilterParam::operator=(const CameraFilterParam& o) {
  // Self-assignment would change nothing, so it leaves before touching the texts and lists.
  if (this == &o) return *this;
  // Texts, lists and file_status are plain members, so unlike the atomics they need both records
  // kept from other threads during the copy.
  caminfoid = o.caminfoid;
  file_path = o.file_path;
  register_cmd = o.register_cmd;
  file_status = o.file_status;
  rm_area = o.rm_area;
  det_area = o.det_area;
  copy(ampfilter_enable, o.ampfilter_enable);
  copy(overexposure_enable, o.overexposure_enable);
  copy(median_enable, o.median_enable);
  copy(rmflypix_enable, o.rmflypix_enable);
  copy(l1smooth_enable, o.l1smooth_enable);
  // A new setting needs its own line here: without this one, a copy of a record with min_amp 80
  // would be built with the default 50.
  copy(min_amp, o.min_amp);
  copy(max_amp, o.max_amp);
  copy(suit_amp, o.suit_amp);
  copy(min_hdr_amp, o.min_hdr_amp);
  copy(max_hdr_amp, o.max_hdr_amp);
  copy(overexposure_r, o.overexposure_r);
  copy(overexposure_thr, o.overexposure_thr);
  copy(median_k, o.median_k);
  copy(rmflypix_r, o.rmflypix_r);
  copy(image_width, o.image_width);
  copy(image_height, o.image_height);
  copy(rmflypix_k1, o.rmflypix_k1);
  copy(rmflypix_k0, o.rmflypix_k0);
  // The changed mark and the save flag travel with the record, so a copy inherits any pending
  // state of its source.
  copy(register_cmd_changed, o.register_cmd_changed);
  copy(enable_save, o.enable_save);
  return *this;
}

PavRin_CameraFilterParam& PavRin_CameraFilterParam::operator=(const PavRin_CameraFilterParam& o) {
  if (this == &o) return *this;
  copy(calculated_on_device, o.calculated_on_device);
  copy(global_enable, o.global_enable);
  copy(binning_enable, o.binning_enable);
  copy(binning_canny_output, o.binning_canny_output);
  copy(mode_enable, o.mode_enable);
  copy(floodfill_enable, o.floodfill_enable);
  copy(smoothdepth_enable, o.smoothdepth_enable);
  copy(global_value, o.global_value);
  copy(low_thr, o.low_thr);
  copy(high_thr, o.high_thr);
  copy(depth_scale, o.depth_scale);
  copy(mode_interval, o.mode_interval);
  copy(mode_threshold, o.mode_threshold);
  copy(distance_k, o.distance_k);
  copy(distance_b, o.distance_b);
  copy(floodfill_threshold, o.floodfill_threshold);
  copy(iter_times, o.iter_times);
  copy(beta, o.beta);
  copy(enhence, o.enhence);
  // Runs the shared operator, which also brings over the area lists, register_cmd and file_status.
  common = o.common;
  return *this;
}

Nok_CameraFilterParam& Nok_CameraFilterParam::operator=(const Nok_CameraFilterParam& o) {
  if (this == &o) return *this;
  copy(gauss_enable, o.gauss_enable);
  copy(median_rgb_enable, o.median_rgb_enable);
  copy(rmflypix_rgb_enable, o.rmflypix_rgb_enable);
  copy(linergbamp_enable, o.linergbamp_enable);
  copy(is_showyaxis, o.is_showyaxis);
  copy(gauss_ksize, o.gauss_ksize);
  copy(gauss_threshold, o.gauss_threshold);
  copy(gauss_sigma, o.gauss_sigma);
  copy(input_x, o.input_x);
  copy(median_rgb_k, o.median_rgb_k);
  copy(rmflypix_rgb_r, o.rmflypix_rgb_r);
  copy(max_linergb_rows, o.max_linergb_rows);
  copy(max_linergb_amp, o.max_linergb_amp);
  copy(index_sum_val, o.index_sum_val);
  copy(extra_float, o.extra_float);
  common = o.common;
  return *this;
}

// Through the copy constructor, the members left out start at their defaults: matrix slots with
// null data and no owner, and empty ip_addr and service_info.
Rin5_CameraFilterParam& Rin5_CameraFilterParam::operator=(const Rin5_CameraFilterParam& o) {
  if (this == &o) return *this;
  copy(mean_enable, o.mean_enable);
  copy(mode_enable, o.mode_enable);
  copy(floodfill_enable, o.floodfill_enable);
  copy(set_temp_ca, o.set_temp_ca);
  copy(set_mask, o.set_mask);
  copy(set_little_signal, o.set_little_signal);
  copy(set_integral, o.set_integral);
  copy(set_pclm, o.set_pclm);
  copy(set_depth_cal, o.set_depth_cal);
  copy(select_table, o.select_table);
  copy(mean_r, o.mean_r);
  copy(mode_interval, o.mode_interval);
  copy(mode_threshold, o.mode_threshold);
  copy(distance_k, o.distance_k);
  copy(distance_b, o.distance_b);
  copy(floodfill_threshold, o.floodfill_threshold);
  common = o.common;
  return *this;
}

}  // namespace ZTAPI
