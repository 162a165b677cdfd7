/* Three MPP entry points, enough to show which names a loader binds. */
__attribute__((visibility("default"))) int mpp_create(void** ctx, void** api) {
  (void)ctx;
  (void)api;
  return 0;
}
__attribute__((visibility("default"))) int mpp_init(void* ctx, int type, int coding) {
  (void)ctx;
  (void)type;
  (void)coding;
  return 0;
}
__attribute__((visibility("default"))) int mpp_destroy(void* ctx) {
  (void)ctx;
  return 0;
}
