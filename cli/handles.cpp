/*
 * Implements the client handle functions: registry lookup, registration that logs a failed add,
 * and the finalizer.
 */
#include "cli/handles.h"

#include "core/tcp.h"

namespace zelk::cli {

HandleRegistry* handles() { return processRegistry(); }

jint addHandle(void* rec, int kind, Finalizer fin, core::FailStep step, const char* message) {
  HandleRegistry* reg = handles();
  // A missing registry and a refused add both end in the same logged failure.
  const jint h = reg ? reg->add(rec, kind, fin) : 0;
  if (h == 0) core::tcpFail(nullptr, step, message, reg ? reg->liveCount() : -1, 0);
  return h;
}

void finishClient(void* rec) {
  core::releaseTcp(static_cast<core::TcpConn*>(rec));
  plat::sockCleanup();
}

}  // namespace zelk::cli
