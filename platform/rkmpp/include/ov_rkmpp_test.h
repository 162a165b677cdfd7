// Test hooks of the MPP stand-in (not part of the decoder interface): the
// calls made so far, comma-separated, and the number of live objects.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
const char* ov_rkmpp_calls(void);
void ov_rkmpp_clear_calls(void);
int ov_rkmpp_live_objects(void);
#ifdef __cplusplus
}
#endif
