// Interface of the SAM3 segmentation service. The C++ types (sam3_types) and
// stubs (SAM3Service) are generated from this file at build time.

struct ImageData {
  1: required i32 width = 960,
  2: required i32 height = 540,
  3: required i32 channels = 3,
  4: required binary data,
}

struct SAM3Result {
  1: required double score,
  2: required double cx,
  3: required double cy,
  4: required double w,
  5: required double h,
  6: required ImageData mask,
}

exception SAM3Exception {
  1: required i32 error_code,
  2: required string error_message,
}

service SAM3Service {
  list<SAM3Result> detect(1: ImageData image, 2: string key_word, 3: bool nms = false)
      throws (1: SAM3Exception error),
  string getStatus(),
  string ping(),
}
