// Exported functions of the camera library (plain linkage). Every function
// on a device handle returns an OV_STATE: 0 success, negative errors,
// positive warnings. Records handed out stay owned by the library.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "OvCameraTypes.h"
#include "OvDeviceInfo.h"
#include "OvFeatureIds.h"
#include "OvImuData.h"
#include "ov_state.h"

#if defined(__GNUC__)
#define ZT_EXPORT __attribute__((visibility("default")))
#else
#define ZT_EXPORT
#endif

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

/* Key of a camera's open device: what ZtOpenDevice hands back. */
typedef uint64_t OV_DEVICE_HANDLE;
typedef int32_t OV_ATTRIBUTE;
typedef int32_t OV_UPLOAD_FILE_TYPE;
typedef void (*OvImuCallback)(OvImuData* data, void* user);
typedef void (*OvMsopCallback)(MsopData* data, void* user);
/* Clock of the PTP master: whole seconds and nanoseconds. */
typedef void (*OvPtpClockCallback)(long long* seconds, long* nanoseconds);

/* Result texts and last errors. */
ZT_EXPORT const char* ZtGetErrorStateString(int code);
ZT_EXPORT const char* ZtGetErrorString(int code);
ZT_EXPORT OV_STATE ZtGetLastError(char* err, int max_size, OV_DEVICE_HANDLE handle);
ZT_EXPORT OV_STATE ZtGetLastErrorCode(OV_DEVICE_HANDLE handle, int* code);
ZT_EXPORT OV_STATE ZtGetDeviceErrorCodeRegister(OV_DEVICE_HANDLE handle, int* value);

ZT_EXPORT const char* GetFeatureString(int32_t id);

/* Log. */
ZT_EXPORT OV_STATE ZtSetInfoOutput(int print_level, bool enable_screen_print, const char* log_path);
ZT_EXPORT OV_STATE ZtLog(const char* text);
ZT_EXPORT OV_STATE ZtLogEx(const char* text, int level);
ZT_EXPORT OV_STATE ZtSetMaxLogFile(int count);
ZT_EXPORT OV_STATE ZtGetMaxLogFile(int* count);
ZT_EXPORT OV_STATE ZtSetMaxLogFileSize(int bytes);
ZT_EXPORT OV_STATE ZtGetMaxLogFileSize(int* bytes);

/* Library-wide switches. */
ZT_EXPORT const char* ZtGetApiVersion(void);
ZT_EXPORT OV_STATE ZtSetPtpEnable(bool enable);
ZT_EXPORT OV_STATE ZtGetPtpEnable(bool* enable);
ZT_EXPORT OV_STATE ZtSetPtpClockCallback(OvPtpClockCallback clock);
ZT_EXPORT OV_STATE ZtSetGpuEnable(bool enable);
ZT_EXPORT OV_STATE ZtGetGpuEnable(bool* enable);
ZT_EXPORT OV_STATE ZtSetParallelThread(int count);
ZT_EXPORT OV_STATE ZtSetLoadCv(bool load);
ZT_EXPORT OV_STATE ZtSetJpegDecodeMethod(int method);

/* Discovery and opening. Open modes: 0 index into this thread's list (as a
 * decimal text), 1 address, 2 serial number, 3 camera id.
 * The device list shows serial numbers and camera ids upper-cased, and a
 * 16-character camera id by its characters 1 to 8 and 13 to 16 (12
 * characters). Opening by serial number takes it as listed or as the camera
 * was given it, without regard to case; opening by camera id takes the 12
 * characters listed or the whole id, without regard to case either.
 * A GigE camera is controlled by one host at a time: ZtOpenDevice answers
 * OV_E_CTRL_PERMISS_ERROR (-9) while another host, or an earlier process of
 * this host that ended without ZtCloseDevice (a crash, a kill), holds its
 * control. The camera keeps that control until the holder's heartbeats have
 * stopped for its heartbeat time-out (OV_INT_HEART_TIME, milliseconds; 3000
 * on the emulated camera), so a host restarted after a crash gets -9 for
 * about that long: retry the open (every few hundred milliseconds) until the
 * time-out has passed. A -9 that lasts longer means another host uses it. */
ZT_EXPORT OV_STATE ZtGetDeviceList(OvDeviceInfo** list, int* count, int search_mode);
ZT_EXPORT OV_STATE ZtOpenDevice(int open_mode, const char* param, OV_DEVICE_HANDLE* handle, OvDeviceInfo* info);
ZT_EXPORT OV_STATE ZtOpenDeviceFixedEth(int open_mode, const char* param, const char* local_ip,
                                        OV_DEVICE_HANDLE* handle, OvDeviceInfo* info);
ZT_EXPORT OV_STATE ZtOpenDevice_(const char* address, int device_type, OV_DEVICE_HANDLE* handle, OvDeviceInfo* info);
ZT_EXPORT OV_STATE ZtOpenDeviceFixedEth_(const char* address, int device_type, const char* local_ip,
                                         OV_DEVICE_HANDLE* handle, OvDeviceInfo* info);
/* ZtCloseDevice answers 0 once it has closed the camera. A handle that is
 * not open (never opened, closed, or being closed by another call) answers
 * OV_E_DEVICE_NOT_FOUND (-15): of two closes at once one answers 0 and the
 * other -15, and both return once the camera is closed. From inside one of
 * the camera's own callbacks a close is refused (-26, see the streams
 * section); inside a callback of another camera it does not wait for a close
 * of this one that another call began (-15 at once). While a close runs,
 * calls on its handle answer -15, except the getters (ZtGetPtrValue,
 * ZtGet*Value) a callback of that camera calls while the close waits for
 * it: they answer as before the close, reading the callback's own frame.
 * A call made just before the close, still waiting for the camera (another
 * call of its holds it) when the close begins, answers -15 too, once the
 * close lets it go: it may return just after ZtCloseDevice has. */
ZT_EXPORT OV_STATE ZtCloseDevice(OV_DEVICE_HANDLE handle);
/* ZtSetCameraIp moves a camera to another address. `handle` is the handle
 * of a camera a ZtGetDeviceList found (OvDeviceInfo's handle) that is not
 * open: the library broadcasts a GigE Vision FORCEIP from every local
 * address to the camera's MAC address (a Brisel camera: its own
 * set-address broadcast) and answers 0 once the camera acknowledged one
 * of this call's requests (two moves of one camera at once each wait for
 * their own), OV_E_NETWORK_ERROR (-3)
 * when none did (it listens about a second per local address),
 * OV_E_DEVICE_NOT_FOUND (-15) for a handle that is not in the list (a
 * search never found it), OV_E_INPUT_ILLEGAL (-4) for an address or mask
 * that is not one, or for an address of this host itself (nothing is sent
 * then). An empty netmask is sent as 255.255.0.0, an empty gateway as the
 * address with its last number 1. The device list keeps the camera's old
 * address until the next ZtGetDeviceList. The handle of an open GigE
 * camera writes the settings through its connection instead; the camera
 * takes them when it next starts. */
ZT_EXPORT OV_STATE ZtSetCameraIp(OV_DEVICE_HANDLE handle, const char* ip, const char* netmask, const char* gateway);
ZT_EXPORT OV_STATE ZtSetCameraProp(OV_DEVICE_HANDLE handle, OvDeviceInfo* info, const char* text, bool flag);

/* Typed features; the id's range gives the type. A feature the camera does
 * not describe (for a GigE camera: absent from its capability text and from
 * the host's defaults) answers OV_W_NOT_SUPPORT (2), a positive warning, and
 * changes nothing, stopped or streaming: the emulated camera (the program
 * ov_gige_emulator) describes no 3-D binning, so OV_INT_3D_BINNING_MODE
 * answers 2 there. Binning a camera describes (OV_INT_3D_BINNING_MODE,
 * OV_INT_2D_BINNING_MODE), the 2-D encoding and the other settings that
 * change what a frame is are refused with OV_E_FUNCTION_CALL_LOGIC_ERROR
 * (-26) while the stream runs: stop it first. */
ZT_EXPORT OV_STATE ZtSetIntValue(OV_DEVICE_HANDLE handle, int id, int value);
ZT_EXPORT OV_STATE ZtGetIntValue(OV_DEVICE_HANDLE handle, int id, OvIntValueInfo* value);
ZT_EXPORT OV_STATE ZtSetFloatValue(OV_DEVICE_HANDLE handle, int id, float value);
ZT_EXPORT OV_STATE ZtGetFloatValue(OV_DEVICE_HANDLE handle, int id, OvFloatValueInfo* value);
ZT_EXPORT OV_STATE ZtSetBoolValue(OV_DEVICE_HANDLE handle, int id, bool value);
/* OV_BOOL_CONNECT_STATE of a GigE camera: true while it is connected and
 * its stream runs, false while a reconnection runs. It answers at once,
 * also while the reconnection re-reads the camera (which holds the camera's
 * other calls back for up to about ten seconds). */
ZT_EXPORT OV_STATE ZtGetBoolValue(OV_DEVICE_HANDLE handle, int id, bool* value);
ZT_EXPORT OV_STATE ZtSetStringValue(OV_DEVICE_HANDLE handle, int id, const char* value);
ZT_EXPORT OV_STATE ZtGetStringValue(OV_DEVICE_HANDLE handle, int id, char** value);
/* The pointer features of a GigE camera: memory the library owns (never
 * freed or written by the host). W x H is the depth size, that of FrameInfo's
 * depth_data (OV_INT_3D_IMAGE_WIDTH/HEIGHT of the processed image), Wc x Hc
 * with C channels the 2-D size and channels of rgb_data; images row after row.
 *  OV_PTR_3D_DEPTH_DATA, OV_PTR_3D_AMP_DATA: uint16_t[W x H].
 *  OV_PTR_2D_IMAGE_DATA: Wc x Hc x C values of one byte (two, uint16_t, when
 *    rgb_data.data_type is 2); planar 4:2:0 kept as it came (output format 5):
 *    Wc x Hc x 3 / 2 bytes, the Hc luma rows then the chroma rows; of an odd
 *    Hc, whole rows: Wc x (Hc + (Hc + 1) / 2) bytes, the camera's
 *    Wc x Hc x 3 / 2 (12 bits a pixel) followed by 128 for the rest of the
 *    last chroma row. With JPEG output (4): OV_E_INPUT_ILLEGAL (-4),
 *    the JPEG is in OV_PTR_FRAME_DATA's rgb_data.
 *  OV_PTR_XYZ_DATA: float[W x H x 3], x, y, z of each depth pixel (0, 0, 0
 *    without depth), in millimetres (OV_INT_XYZ_UNIT 0) or metres, as x, y, z
 *    of the camera (OV_INT_XYZ_COORDINATE 0) or z, -x, -y. The first
 *    call for a frame (this getter, OV_PTR_XYZIRT_DATA or ZtSaveXYZ)
 *    computes the frame's points, which takes long: tens of milliseconds
 *    for 640 x 480 on an idle host, several hundred under load (74 to 860
 *    ms seen); later calls for the same frame hand out those points at
 *    once. Always the frame's own: OV_ERROR (-1) for a frame without
 *    depth, and, where the host processes depth, for a frame whose points
 *    were first asked for after a later frame's processing failed (the
 *    library then holds that frame's depth).
 *  OV_PTR_XYZIRT_DATA: an OvXYZIRTData whose points are `count`
 *    OvPointXYZIRT, one per pixel with depth; OV_ERROR (-1) with the depth
 *    stream off.
 *  OV_PTR_FRAME_DATA: a FrameInfo, its frame_id a FrameIdRecord.
 *  OV_PTR_ALGORITHM_OUTPUT: by OV_INT_ALGORITHM_MODE: 4 an
 *    OvAvoidanceOutputN; 5 an int32_t length, then that many bytes; 2 and 3
 *    the algorithm block as the camera sent it; 1 nothing (OV_ERROR).
 *  OV_PTR_RAW_DATA, OV_PTR_DTOF_DATA: the bytes of the block that came with
 *    the frame, as the camera sent them (raw: OV_INT_RAW_WIDTH x
 *    OV_INT_RAW_HEIGHT pixels of the format OV_INT_RAW_DATA_TYPE says; dToF:
 *    the camera's dToF block); OV_ERROR (-1) when none came with it;
 *    OV_E_FUNCTION_CALL_LOGIC_ERROR (-26) while OV_BOOL_ENABLE_GRAY_DATA,
 *    respectively OV_BOOL_ENABLE_DTOF_STREAM, is off.
 *  OV_PTR_2D_INTRIC_PARAM, OV_PTR_3D_INTRIC_PARAM, OV_PTR_2D_NEW_INTRIC_PARAM,
 *    OV_PTR_3D_NEW_INTRIC_PARAM: float[18]: fx, fy, cx, cy, then 14
 *    distortion coefficients (k1, k2, p1, p2, k3, k4, k5, k6, four thin-prism
 *    terms, two tilt terms; unused ones 0). The first two answer
 *    OV_E_NOT_SUPPORT (-2) unless the model is the five-coefficient pinhole.
 *  OV_PTR_3D_EXTRIC_PARAM, OV_PTR_IMU_EXTRIC_PARAM: float[12]: the 3 x 3
 *    rotation row by row, then the translation.
 *  OV_PTR_2D_INTRINSIC_PARAMETERS, OV_PTR_3D_INTRINSIC_PARAMETERS: a record
 *    of int32_t width, height; float[9] camera matrix row by row; int32_t
 *    distortion model (5 or 14 pinhole, 15 fisheye); float* coefficients;
 *    uint8_t their count.
 *  The other OV_PTR_ ids answer OV_W_NOT_SUPPORT (2).
 * The frame's data (images, points, record, algorithm output, raw and dToF
 * blocks) lasts as the streams section below says: in a frame callback until
 * it returns, elsewhere until the next frame is taken. The calibration
 * records live as long as the camera is open and are rewritten by a write
 * that changes the image size or processing (the NEW_INTRIC arrays by each
 * call); a frame callback gets a copy kept with its frame. The images, the
 * record, the algorithm output and the raw and dToF blocks answer
 * OV_E_INPUT_ILLEGAL (-4) before a frame was taken; the points
 * (OV_PTR_XYZ_DATA, OV_PTR_XYZIRT_DATA) answer OV_ERROR (-1) then. Each
 * answers OV_ERROR (-1) for a part the frame lacks.
 * A frame lacks a part whose stream is on when the part's block was lost or
 * refused on the way (under load, one of several parts may miss the frame
 * interval), or a host step on it failed; a failed 2-D step loses the 2-D
 * image alone and logs the step. The frame still comes with its other parts:
 * check each part's data pointer before use. A missing part's block in
 * FrameInfo has data NULL and width, height and channels 0 (its data_type
 * stays; its timestamps and id are those of a block that came but was
 * refused or failed a step, else 0), and
 * the frame's frame_state says why the first missing part (depth,
 * amplitude, then 2-D) is missing: OV_E_FRAME_LOSS (-19) its block did not
 * come, OV_E_IMAGE_PARTITION_ERROR (-12) it was refused, OV_E_IMAGE_SIZE_ERROR
 * (-11) or OV_E_PROCESS_IMAGE_FAILED (-23) a host step failed; frame_state 0
 * means every part whose stream is on is there.
 * A depth or amplitude block that lost at most
 * OV_INT_MAX_TOLERANT_LOST_PACKETS packets (5 unless set) still makes its
 * part: the lost packets' bytes are zero, the frame_state stays 0 and the
 * log says "fill lost package N"; a block that lost more is missing (-19).
 * A pull without a time-out (OV_CMD_GET_NEW_FRAME and the like) in
 * free-running mode waits for the depth block 1000 / (f - 1) + 50 ms, f
 * being the depth stream's measured frame rate rounded down (a second while
 * f is below 2), then briefly for the other parts, and answers
 * OV_E_TIME_OUT (-18) when no part came meanwhile: pull again. A pull that
 * answers without a new frame leaves the getters on the frame taken last.
 * The measured rate falls as depth blocks stop coming: with every depth
 * block lost (the depth stream on), each frame waits out that wait, so pulls
 * and a frame callback get about one frame a second, each without depth
 * (frame_state -19).
 * The parts of one frame are collected by the camera's frame id: the
 * amplitude, 2-D and algorithm blocks with the id of the depth block (of
 * the first block taken). A part whose block of that id has not come
 * within the collector's wait (50 ms; up to 100 ms by the frame rate with
 * OV_BOOL_ENABLE_SYNC_FRAME) is taken from the newest complete block of
 * its stream, of another camera frame, and frame_state stays 0 (the log
 * says "found no matched frame_id"): under load or packet loss the depth
 * and amplitude of one frame can come from different camera frames, with
 * OV_BOOL_ENABLE_SYNC_FRAME on too. A host that needs them of one camera
 * frame compares the ids in FrameInfo's frame_id (a FrameIdRecord:
 * depth_id, amp_id, rgb_id, app_id) and drops a frame whose ids differ.
 * OV_BOOL_ENABLE_SYNC_FRAME (off unless set) also makes OV_CMD_GET_NEW_FRAME
 * answer OV_E_TIME_OUT (-18) when the depth block did not come (without it
 * the frame comes without depth), and OV_E_FRAME_ID_NOT_MATCH (-28) for a
 * frame that lacks a part of a stream that is on: that frame is taken (the
 * getters hand it out), but a frame callback is not called with it. */
ZT_EXPORT OV_STATE ZtGetPtrValue(OV_DEVICE_HANDLE handle, int id, void** value);
/* A GigE camera's pull (OV_CMD_GET_NEW_FRAME, OV_CMD_GET_NEW_FRAME_3D,
 * OV_CMD_GET_NEW_FRAME_2D) waits for its frame (in trigger mode, until one
 * comes) without holding the camera back: other threads' calls on the
 * camera return meanwhile, their getters handing out the frame taken
 * before, and pulls from several threads wait one after another.
 * ZtStopStream ends a waiting pull (it answers
 * OV_E_FUNCTION_CALL_LOGIC_ERROR, -26), and a pull on a stopped camera
 * answers -26 too; ZtCloseDevice ends it (OV_E_DEVICE_NOT_CONNECTED, -13)
 * before it returns. While a reconnection runs (the connection lost, or
 * the camera being re-read once it is back), pulls and size reads
 * (OV_INT_3D_IMAGE_WIDTH and the like) answer OV_E_RECONNECTING (-5). A write that changes
 * the image size while the stream runs, on a camera that cannot read its
 * size while it streams, waits the same way up to five seconds for a frame
 * of the new size; a close ends that wait too, the write answering -13. */
ZT_EXPORT OV_STATE ZtSetCmd(OV_DEVICE_HANDLE handle, int id);

/* Retired: always OV_ERROR. */
ZT_EXPORT OV_STATE ZtGetMDepthAmp(OV_DEVICE_HANDLE handle, void* depth, void* amplitude);
ZT_EXPORT OV_STATE ZtSetRegister(OV_DEVICE_HANDLE handle, unsigned address, unsigned value);
ZT_EXPORT OV_STATE ZtGetFrequency(OV_DEVICE_HANDLE handle, void* frequency);
ZT_EXPORT OV_STATE ZtGetRays(OV_DEVICE_HANDLE handle, void* rays);

/* Streams and callbacks.
 * Callbacks (frame, camera status, IMU, laser packets) run on library
 * threads with no library lock held: a callback may call any export, and a
 * host may hold a lock of its own that its callbacks take while it calls
 * exports from another thread. A callback may also throw: the exception
 * ends that call (the library logs it), later calls come as before, and
 * every export still returns.
 * A frame callback is called with the newest frame each time: frames that
 * arrive while it runs are not queued but replaced by newer ones, so a
 * callback slower than the camera gets fewer frames than the camera sends.
 * The record a callback receives, the images, points and side data it
 * points into, and what the getters the callback calls hand out (they read
 * the callback's own frame) stay valid and unchanged until it returns,
 * whatever other threads call meanwhile (ZtStopStream, writes that change
 * the image size or processing, ZtCloseDevice).
 * Outside a callback the getters read the current frame, the one taken
 * last: what they hand out stays valid and unchanged until the next frame
 * is taken or a write changes the image size or processing, and may be
 * rewritten after that; the record of OV_PTR_FRAME_DATA and the points of
 * OV_PTR_XYZ_DATA are written again by the next call of their getter.
 * With a frame callback registered its thread takes the frames, so that
 * moment can come at any time: copy what is kept, or read it in the
 * callback.
 * A camera keeps a few frames (four for GigE cameras), the current frame
 * among them: while the current frame and callbacks that have not returned
 * hold all of them (callbacks holding three frames besides the current one,
 * for GigE cameras), new frames are dropped and counted as lost (the
 * stream's error becomes OV_E_FRAME_LOSS and the loss report counts them)
 * rather than taking more memory.
 * GigE cameras: registering the frame callback while the stream runs (from
 * the moment a start has set the camera streaming, while it waits for its
 * first frame and while a reconnection restores the stream, until a stop or
 * a failed start has stopped it) is refused with OV_E_NOT_SUPPORT (-2), so
 * register it before ZtStartStream.
 * While it is registered its thread alone takes frames: OV_CMD_GET_NEW_FRAME,
 * OV_CMD_GET_NEW_FRAME_3D and OV_CMD_GET_NEW_FRAME_2D from any other thread
 * are refused with OV_E_FUNCTION_CALL_LOGIC_ERROR (-26). Outside the
 * callback, the image getters (OV_PTR_3D_DEPTH_DATA, OV_PTR_2D_IMAGE_DATA
 * and the like) and OV_PTR_FRAME_DATA answer by what that thread does:
 *  - while it waits for the next frame (it starts waiting as soon as the
 *    callback returns): OV_E_INPUT_ILLEGAL (-4);
 *  - from the moment it has taken a frame until the callback's call with
 *    that frame returns: 0, with the current frame: the callback's own frame
 *    (the same images, and a record of the same frame ids), or, while the
 *    frame just taken is still being processed, the one before it.
 * So a host that polls between two frames gets 0 for as long as a frame is
 * processed and its callback runs, and -4 for the rest of the time; what a 0
 * hands out stays valid and unchanged as said above. OV_PTR_XYZ_DATA
 * answers 0 with the points of the current frame throughout, once there is
 * one: OV_ERROR (-1) before the first frame, for a frame without depth, and
 * after a write that changed the depth size until a frame of the new size.
 * Registering a callback (it waits for the one it replaces, and for one
 * unregistered from inside a callback that still runs), unregistering one,
 * ZtStopStream and ZtCloseDevice may wait for a call in progress on another
 * thread to return, so the host's lock must not be held over them. Called
 * from inside any of the device's callbacks, neither registering,
 * unregistering nor ZtStopStream waits for a callback of that device (one
 * running on another thread may still be running when they return);
 * no further call of an unregistered callback starts after the unregistering
 * returns. No frame callback begins once ZtStopStream has returned (a call
 * the frame thread decided on before the stream stopped is begun before
 * the stop returns: the stop waits for those few steps of the library,
 * never for the callback); one already running may still run: the stop
 * does not wait for frame callbacks, so a host may hold a lock of its own
 * that its frame callback takes around the stop.
 * Registrations from several threads at once leave one of them
 * registered. ZtCloseDevice from inside one of the device's own callbacks is
 * refused with OV_E_FUNCTION_CALL_LOGIC_ERROR.
 * A GigE camera has one frame-callback thread: the first
 * ZtRegisterFrameCallback starts it; ZtCloseDevice, or
 * ZtUnregisterFrameCallback called outside the camera's callbacks, ends it.
 * While a frame callback runs, no further frame reaches any callback of
 * that camera. A registration still waiting when ZtCloseDevice is called
 * returns OV_E_NOT_SUPPORT (-2) and leaves no thread behind.
 * A GigE camera's status callback is the log of the camera's state
 * (CameraStatus camera_state; timestamp: when the change was made): one call
 * for every change, in the order the changes were made, none merged or left
 * out, one call at a time on the camera's status thread. It reports the
 * changes made from its registration on, not the state at registration
 * (on an open, stopped camera its first call comes with the next start's
 * outcome, or a lost connection). The states:
 *  - 2 streaming: a start's first frame came (at once in trigger mode);
 *  - 1 open, not streaming: a ZtStopStream stopped the stream, or a start
 *    that had set the stream starting failed (-21) or was overtaken by a
 *    stop (-26): such a start reports 1 even when the camera was stopped
 *    before it; a start refused before it set the stream starting (-1 with
 *    the camera gone, -3 when its sockets cannot be set up, -13 on a
 *    closing camera) changes nothing and reports nothing. Also after a 4
 *    when the connection came back with the stream stopped;
 *  - 3 the connection is lost: the library reconnects and restores a
 *    stream that ran (or was starting);
 *  - 4 the connection is back: the reconnection has re-read the camera. A
 *    4 tells of the connection, not of the stream: a stream that ran (and
 *    was not stopped meanwhile) streams again, and on a stopped stream 1
 *    follows at once, so a host that takes 4 for 2 must look at the state
 *    that follows;
 *  - 5 over temperature: with a frame callback registered, a failed pull
 *    of its thread read a temperature at or above the camera's limit (40
 *    degrees or more) while the camera was reported 2 or 4; no frame reaches
 *    the callback from then on until a stop and a start;
 *  - 0 closed: the last call. ZtCloseDevice returns once every state has
 *    been handed to the callback, 0 included (it waits for the callback).
 * So a 3 is followed by 4, by 1 (a stop meanwhile: at once, the stream
 * stopped; the 4 and another 1 come once the connection is back, so a stop
 * during a reconnection reads 3 1 4 1), by 3 (a start meanwhile, taken
 * over by the reconnection: 3 4 when the camera is back) or by 0. A 3
 * (with the 1s of stops) not yet followed by a 4 means the reconnection has
 * not ended: the camera does not answer, or it answers but its restarted
 * stream sends no frames, which the reconnection checks (as a start does)
 * and tries again, until frames come (4), the host stops (1) or closes (0);
 * or the camera answers and the reconnection still re-reads it (for up to
 * some ten seconds, longer while the host's calls hold the camera). While
 * the stream runs or is being restored, ZtStartStream answers 0 at once
 * (the stream is the reconnection's to restore) and a pull answers
 * OV_E_RECONNECTING (-5). A stream stopped during a reconnection is the
 * host's: a ZtStartStream then answers -1 while the camera does not
 * answer; once it answers again the start sets the stream starting, and
 * either its first frame comes first (it reports 2 before the
 * reconnection's 4, 3 1 2 4: the camera streams, and the 4 then tells only
 * that the reconnection ended) or the reconnection's next attempt takes
 * the stream over (3, the start answers 0; 4 once the camera is back). A
 * stopped camera is never reported streaming.
 * While 1024 states wait for the callback (it does not return), a
 * ZtStartStream from outside the camera's callbacks waits for it to catch
 * up. A Brisel camera's status callback is also called once at
 * registration with the state of that moment.
 * The 2-D image of a GigE camera (FrameInfo's rgb_data, OV_PTR_2D_IMAGE_DATA)
 * by what the camera sends: raw Mono8 and Mono16 (one channel; data_type 2
 * for 16-bit values), RGB8 (three channels) and RGBa8 (four) as they came;
 * packed 4:2:2 (UYVY, OV_INT_2D_ENCODE_TYPE 6) and planar 4:2:0 (YV12, 5)
 * as BGR of three channels while OV_INT_2D_IMAGE_OUTPUT_FORMAT is 8 (the
 * default), as they came with the output format that keeps them (6 for
 * UYVY: two channels; 5 for YV12: one channel, the chroma planes after the
 * height's rows; another value answers OV_W_NOT_SUPPORT, 2); JPEG
 * frames with output format 4 stay JPEG (width = its length in bytes,
 * height 1). A conversion that fails leaves the frame without a 2-D image
 * (its other images still come, as said with ZtGetPtrValue) and logs
 * "ApplyConvertColor". An uncompressed 2-D block whose pixel format
 * is not one its encoding sends (encoding 6: UYVY; 5: none, 0; the others:
 * a mono or RGB format of whole 1- or 2-byte values) is refused, its pixels
 * never read: the frame has no 2-D image (rgb_data.data NULL,
 * OV_PTR_2D_IMAGE_DATA answers OV_ERROR, -1), a pull with no other stream
 * on answers OV_E_TIME_OUT (-18), and the log says "2-D block of pixel
 * format 0x... refused: 2-D encoding N takes ...".
 * A GigE camera's ZtStartStream in free-running mode (OV_INT_TRIGGER_MODE 0)
 * returns once a first frame came (0), or after nine tries without one,
 * six to eleven seconds (a hundred tries for some camera types), the stream
 * stopped again (OV_E_NOT_RECEIVE_STREAM, -21); meanwhile other
 * threads' calls return as they would on a streaming camera. A second
 * ZtStartStream, and a size read (OV_INT_3D_IMAGE_WIDTH and the like) on a
 * camera that learns its size from frames, wait for that first frame and
 * answer as the start does; ZtStopStream ends the wait (the start answers
 * OV_E_FUNCTION_CALL_LOGIC_ERROR, -26), and so does ZtCloseDevice (-13),
 * which returns once the start has. A pull (OV_CMD_GET_NEW_FRAME,
 * OV_CMD_GET_NEW_FRAME_3D, OV_CMD_GET_NEW_FRAME_2D) made meanwhile also
 * waits for the start's outcome: once the first frame came it waits for a
 * frame of its own, as on a streaming camera; when the start fails it
 * answers the start's code (-21, -26 or -13). A start answers by what ended
 * its wait first: stopped, it answers -26 even when another ZtStartStream
 * follows at once, and that start waits for a first frame of its own; once
 * its first frame came (its 2 reported) it answers 0, also when a stop
 * (from another thread, or from the status callback told 2) stops the
 * stream before the start returns, and so do the starts and size reads
 * that waited for it. A
 * lost connection ends the wait with 0: the reconnection restarts the
 * stream and checks its frames itself; a ZtStartStream while it does
 * answers 0, and ZtStopStream then leaves the stream stopped. A
 * ZtStartStream on a stopped camera while the camera is gone answers
 * OV_ERROR (-1) and reports nothing. With every stream off (no depth,
 * amplitude, 2-D, raw, dToF or algorithm output) there is no frame to wait for: ZtStartStream
 * answers 0 at once and the stream counts as started, and pulls answer
 * OV_E_NOT_RECEIVE_STREAM (-21). */
ZT_EXPORT OV_STATE ZtStartStream(OV_DEVICE_HANDLE handle);
ZT_EXPORT OV_STATE ZtStopStream(OV_DEVICE_HANDLE handle);
ZT_EXPORT OV_STATE ZtRegisterFrameCallback(OV_DEVICE_HANDLE handle, OvFrameCallback callback, void* user);
ZT_EXPORT OV_STATE ZtUnregisterFrameCallback(OV_DEVICE_HANDLE handle);
ZT_EXPORT OV_STATE ZtRegisterCameraStatusCallback(OV_DEVICE_HANDLE handle, OvStatusCallback callback, void* user);
ZT_EXPORT OV_STATE ZtUnregisterCameraStatusCallback(OV_DEVICE_HANDLE handle);
ZT_EXPORT OV_STATE ZtRegisterImuDataCallback(OV_DEVICE_HANDLE handle, OvImuCallback callback, void* user);
ZT_EXPORT OV_STATE ZtUnregisterImuDataCallback(OV_DEVICE_HANDLE handle);
ZT_EXPORT OV_STATE ZtRegisterMsopDataCallback(OV_DEVICE_HANDLE handle, OvMsopCallback callback, void* user);
ZT_EXPORT OV_STATE ZtUnregisterMsopDataCallback(OV_DEVICE_HANDLE handle);
ZT_EXPORT OV_STATE ZtStartMsop(OV_DEVICE_HANDLE handle);
ZT_EXPORT OV_STATE ZtStopMsop(OV_DEVICE_HANDLE handle);

/* Registers, device memory and user data (operation 0 read, other write). */
ZT_EXPORT OV_STATE ZtOperCustomReg(OV_DEVICE_HANDLE handle, int sensor_type, int operation, unsigned* address,
                                   unsigned* value);
ZT_EXPORT OV_STATE ZtOperCustomMem(OV_DEVICE_HANDLE handle, int operation, unsigned start, unsigned char** data,
                                   unsigned* size);
ZT_EXPORT OV_STATE ZtSetRegValue(OV_DEVICE_HANDLE handle, unsigned* address, unsigned* value);
ZT_EXPORT OV_STATE ZtWriteUserData(OV_DEVICE_HANDLE handle, unsigned start, unsigned char* data, int size);
ZT_EXPORT OV_STATE ZtReadUserData(OV_DEVICE_HANDLE handle, unsigned start, unsigned char* buffer, int* size);

/* Settings, commands and files. */
ZT_EXPORT OV_STATE ZtSpecialControl(OV_DEVICE_HANDLE handle, const char* command, void* value);
ZT_EXPORT OV_STATE ZtSpecialControlExtend(OV_DEVICE_HANDLE handle, const char* command, void* value, int timeout_ms);
/* image: 0 depth image, 1 2-D image (another value answers
 * OV_W_NOT_SUPPORT, 2). Refused with OV_E_FUNCTION_CALL_LOGIC_ERROR (-26)
 * while the stream runs: stop it first. */
ZT_EXPORT OV_STATE ZtSetROI(OV_DEVICE_HANDLE handle, int offset_x, int offset_y, int width, int height, int image);
ZT_EXPORT OV_STATE ZtSetAttribute(OV_DEVICE_HANDLE handle, OV_ATTRIBUTE key, int value);
/* Text, PLY or PCD by the extension of the path. */
ZT_EXPORT OV_STATE ZtSaveXYZ(OV_DEVICE_HANDLE handle, const char* path);
ZT_EXPORT OV_STATE ZtSaveJsonConf(OV_DEVICE_HANDLE handle);
ZT_EXPORT OV_STATE ZtSetParamPath(OV_DEVICE_HANDLE handle, const char* directory);

#ifdef __cplusplus
/* Exports whose lists are C++ vectors (still plain names). */
ZT_EXPORT OV_STATE ZtSetCapability(OV_DEVICE_HANDLE handle, std::vector<FunctionAttribute> functions,
                                   std::vector<CapbilityAttribute> params, std::vector<CapbilityAttribute> filters);
ZT_EXPORT OV_STATE ZtCaptureOnce(OV_DEVICE_HANDLE handle, int image_type, std::vector<uint8_t>& bytes);
ZT_EXPORT OV_STATE ZtUpLoadFiles(OV_DEVICE_HANDLE handle, std::vector<std::string> files, OV_UPLOAD_FILE_TYPE type);
}
#endif
