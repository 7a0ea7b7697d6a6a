// Service calls: pending.
#include <cerrno>

#include "kolv_sys.h"
#include "util.h"

extern "C" int ORVAServiceStopBeforeIPChange(void) { return kolvsys::ErrorResult(ENOSYS); }
extern "C" int KOLVNetSetCard1(const NetCardInfo*, int) { return kolvsys::ErrorResult(ENOSYS); }
extern "C" int ORVANetService(uint32_t, int, NetServiceOptions*) { return kolvsys::ErrorResult(ENOSYS); }
