/*
 * Registers records in the process's handle table and gives each kind its finalizer; a failed
 * registration writes a line and keeps its cause for the calling thread.
 */
#include "svr/handles.h"

#include "core/tcp.h"
#include "svr/readyset.h"

namespace zelk::svr {

HandleRegistry* handles() { return processRegistry(); }

jint addHandle(void* rec, int kind, Finalizer fin, core::FailStep step, const char* message) {
  HandleRegistry* reg = handles();
  // A null table yields handle 0, logged with -1 in place of the live count.
  const jint h = reg ? reg->add(rec, kind, fin) : 0;
  if (h == 0) core::tcpFail(nullptr, step, message, reg ? reg->liveCount() : -1, 0);
  return h;
}

void finishListener(void* rec) {
  core::releaseTcp(static_cast<core::TcpConn*>(rec));
  plat::sockCleanup();
}

void finishConnection(void* rec) {
  auto* conn = static_cast<core::TcpConn*>(rec);
  core::closeSvTcp(conn);
  core::releaseTcp(conn);
}

void finishReadySet(void* set) { delete static_cast<ReadySet*>(set); }

}  // namespace zelk::svr
