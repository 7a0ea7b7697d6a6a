// KOLVIGetDHCPTestNetInfo: pending.
#include <cerrno>

#include "kolv_sys.h"
#include "util.h"

extern "C" int KOLVIGetDHCPTestNetInfo(NetCardInfo*) { return kolvsys::ErrorResult(ENOSYS); }
