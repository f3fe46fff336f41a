/* The driver library's header compiled as C, as a client written in C includes it; the
 * assertions hold each function to the type the host calls it through. */
#include "driver/vel_dll.h"

#define HAS_TYPE(function, type) _Generic(&(function), type : 1, default : 0)

_Static_assert(HAS_TYPE(VelOpen, int32_t (*)(void*)), "VelOpen");
_Static_assert(HAS_TYPE(VelGetNumAvailAdapters, int32_t (*)(uint32_t*)), "VelGetNumAvailAdapters");
_Static_assert(HAS_TYPE(VelAdapterGetHandle, int32_t (*)(int32_t, int32_t*)), "VelAdapterGetHandle");
_Static_assert(HAS_TYPE(VelAdapterGetUsbRequest, int32_t (*)(int32_t, void*, uint32_t)), "VelAdapterGetUsbRequest");
_Static_assert(HAS_TYPE(SysDriverHwRegisterSet, int32_t (*)(int32_t, void*, uint32_t)), "SysDriverHwRegisterSet");
_Static_assert(HAS_TYPE(VelClose, int32_t (*)(void)), "VelClose");
